"""The persistent root disk: a raw ext4 image that the machine's init moves onto "/", as the
device's root, made with mkfs.ext4 -d from a directory that holds what the device's root holds
(see root), and read by the host after each boot without mounting it: a copy has its journal
replayed, as the next mount would, then is checked with e2fsck -fn and listed with debugfs."""

import collections
import os
import shutil
import subprocess
import tempfile

from vmlib.common import Unavailable, VmError

SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shell.sh")
MIB = 1 << 20
SIZE = 64 * MIB
# Room for the root's own files, the journal and the inode tables beside a --free-space.
ROOM = 32 * MIB
# 4 KiB blocks, a page each as on the sandbox's tmpfs root; no blocks reserved for root, whose
# upgrader would otherwise extract into room that statfs does not count as free.
MKFS = ("mkfs.ext4", "-F", "-q", "-L", "root", "-b", "4096", "-m", "0")
FSTAB = "tmpfs /tmp/ramdisk tmpfs defaults 0 0\n"
PASSWD = "root:x:0:0:root:/root:/bin/sh\n"
# Where the device's modules lie, a tree per kernel release.
MODULES = "/lib/modules"
# Where the machine's init mounts what is not the device's: the kernel's interfaces, the
# machine's own files (a bind of the initramfs's /vm), and the stand-ins' records.
MOUNT_POINTS = ("dev", "proc", "sys", "vm", ".sandbox")
# The root's disk and the tree it is made from (root()).
Layout = collections.namedtuple("Layout", "root size")


def size_for(free_space):
    """The disk's size in bytes: SIZE, or more when free_space bytes are to stay free."""
    if free_space is None:
        return SIZE
    return max(SIZE, -(-(free_space + ROOM) // MIB) * MIB)


def root(top, busybox, applets, upgrader, release):
    """Writes the device's root into the new directory top: busybox with a link for each applet
    in /bin, the machine's /bin/sh (SHELL, which notes the upgrader's commands on the console,
    as the sandbox's does), the upgrader as /usr/sbin/upgrader, /etc, /tmp with the ramdisk's
    mount point, the modules tree of release (the one the machine's /proc/version names, which
    the clean-up keeps: the tree is there for the host to see that it stayed), root's home and
    the mount points."""
    for d in MOUNT_POINTS + ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "tmp/ramdisk", "root",
                             MODULES.strip("/") + "/" + release):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    os.chmod(os.path.join(top, "tmp"), 0o1777)
    shutil.copyfile(busybox, os.path.join(top, "bin", "busybox"))
    os.chmod(os.path.join(top, "bin", "busybox"), 0o755)
    for applet in applets:
        if applet != "sh":
            os.symlink("busybox", os.path.join(top, "bin", applet))
    shutil.copyfile(SHELL, os.path.join(top, "bin", "sh"))
    os.chmod(os.path.join(top, "bin", "sh"), 0o755)
    shutil.copyfile(upgrader, os.path.join(top, "usr", "sbin", "upgrader"))
    os.chmod(os.path.join(top, "usr", "sbin", "upgrader"), 0o755)
    with open(os.path.join(top, "etc", "fstab"), "w") as f:
        f.write(FSTAB)
    with open(os.path.join(top, "etc", "passwd"), "w") as f:
        f.write(PASSWD)
    with open(os.path.join(top, MODULES.strip("/"), release, "modules.dep"), "w"):
        pass


def make(path, layout):
    """A fresh disk at path from layout (Layout: the tree of root() and the size in bytes)."""
    try:
        result = subprocess.run(MKFS + ("-d", layout.root, path, "%dk" % (layout.size // 1024)),
                                capture_output=True, text=True)
    except FileNotFoundError:
        raise Unavailable("mkfs.ext4 is missing (e2fsprogs; tools/install-deps installs it)")
    if result.returncode != 0:
        raise VmError("mkfs.ext4 failed: %s" % result.stderr.strip())


MARKER = "/etc/upgrade_started"
TMP = "/tmp"
# The journal replayed alone, as a mount does; -n on the unreplayed disk reports bitmaps and
# checksums that the journal's own blocks were about to set right.
REPLAY = ("e2fsck", "-E", "journal_only", "-fy")
CHECK = ("e2fsck", "-fn")
OUTPUT_LINES = 6


def tail(result):
    return (result.stdout + result.stderr).strip().splitlines()[-OUTPUT_LINES:]


def listing(image, directory):
    """debugfs's entries of directory: (name, is a directory, size), without . and .."""
    result = subprocess.run(["debugfs", "-R", "ls -p %s" % directory, image],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise VmError("debugfs failed on %s: %s" % (image, result.stderr.strip()))
    entries = []
    # "/INODE/MODE/UID/GID/NAME/SIZE/" a line; a name holding "/" is not one the machine writes.
    for line in result.stdout.splitlines():
        fields = line.split("/")
        if len(fields) != 8 or fields[5] in (".", ".."):
            continue
        entries.append((fields[5], fields[2].startswith("04"), fields[6]))
    return entries


def files(image, directory):
    """The regular files under directory, [path, size] each, as init.sh's console lists them."""
    out = []
    for name, is_directory, size in listing(image, directory):
        path = directory.rstrip("/") + "/" + name
        if is_directory:
            out += files(image, path)
        else:
            out.append([path, size])
    return out


def inspect(path, kept=None):
    """What the disk at path holds as the next mount would see it, read from a copy whose
    journal is replayed: e2fsck -fn's verdict on it (status, clean, output, and the replay's
    status), the marker ("present" or "absent"), the files under /tmp and the names under
    /lib/modules. kept: where the copy stays when it is not clean (--keep), else it goes."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(path))) as top:
        copy = os.path.join(top, "disk.img")
        try:
            shutil.copyfile(path, copy)
            replay = subprocess.run(REPLAY + (copy,), capture_output=True, text=True)
            check = subprocess.run(CHECK + (copy,), capture_output=True, text=True)
        except FileNotFoundError as e:
            raise Unavailable("%s is missing (e2fsprogs; tools/install-deps installs it)"
                              % e.filename)
        except OSError as e:
            raise VmError("cannot check the disk %s: %s" % (path, e.strerror))
        etc = listing(copy, os.path.dirname(MARKER))
        marker = "present" if any(name == os.path.basename(MARKER) for name, _, _ in etc) \
            else "absent"
        held = files(copy, TMP)
        modules = sorted(name for name, _, _ in listing(copy, MODULES))
        clean = replay.returncode in (0, 1) and check.returncode == 0
        if not clean and kept is not None:
            os.replace(copy, kept)
    # e2fsck's 1: errors corrected, which a journal's replay is.
    return {"e2fsck": {"status": check.returncode, "clean": clean, "output": tail(check),
                       "replay_status": replay.returncode},
            "marker": marker, "tmp": held, "modules": modules,
            "kept": kept if not clean and kept is not None else None}
