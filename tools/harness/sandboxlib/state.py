"""What the simulated root holds: its files described with their digests, its trees, the
ramdisk's mounts, and which utilities and shell it was given."""

import hashlib
import os
import shutil
import stat
import subprocess

from sandboxlib.common import DEBIAN_SHELL, ERA_SHELL, RAMDISK

def utilities(config):
    """Which busybox and shell the run had: the first line busybox prints of itself."""
    busybox = config.busybox or os.path.realpath(shutil.which("busybox"))
    banner = subprocess.run([busybox], capture_output=True, text=True)
    version = (banner.stdout + banner.stderr).strip().splitlines()
    return {"busybox": busybox, "version": version[0] if version else "",
            "shell": ERA_SHELL if config.busybox else DEBIAN_SHELL}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def describe(root, path):
    full = root + path
    try:
        st = os.lstat(full)
    except FileNotFoundError:
        return None
    info = {"path": path, "mtime": int(st.st_mtime)}
    if stat.S_ISLNK(st.st_mode):
        info.update(kind="symlink", target=os.readlink(full))
    elif stat.S_ISDIR(st.st_mode):
        info.update(kind="dir")
    elif stat.S_ISREG(st.st_mode):
        info.update(kind="file", size=st.st_size, mode="%04o" % (st.st_mode & 0o7777),
                    sha256=sha256(full))
    else:
        info.update(kind="other")
    return info


def tree(root, top, skip=()):
    found = []
    base = root + top
    if not os.path.isdir(base):
        return found
    for dirpath, dirnames, filenames in os.walk(base):
        rel = dirpath[len(root):] or "/"
        dirnames[:] = sorted(d for d in dirnames if os.path.join(rel, d) not in skip)
        for name in dirnames + sorted(filenames):
            info = describe(root, os.path.join(rel, name))
            if info:
                found.append(info)
    return found


def ramdisk_mounts(root):
    mounts = []
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].encode().decode("unicode_escape")
            if point == root + RAMDISK:
                mounts.append({"type": fields[2], "options": fields[3]})
    return mounts
