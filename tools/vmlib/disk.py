"""The persistent root disk: a raw ext4 image holding /etc and /tmp (the machine binds them over
its own), made with mkfs.ext4 -d from a directory, and read by the host after each boot without
mounting it: a copy has its journal replayed, as the next mount would, then is checked with
e2fsck -fn and listed with debugfs."""

import os
import shutil
import subprocess
import tempfile

from vmlib.common import Unavailable, VmError

SIZE = "64M"
FSTAB = "tmpfs /tmp/ramdisk tmpfs defaults 0 0\n"


def make(path, validator_status=None):
    with tempfile.TemporaryDirectory() as top:
        os.makedirs(os.path.join(top, "etc"))
        os.makedirs(os.path.join(top, "tmp", "ramdisk"))
        os.chmod(os.path.join(top, "tmp"), 0o1777)
        with open(os.path.join(top, "etc", "fstab"), "w") as f:
            f.write(FSTAB)
        with open(os.path.join(top, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        if validator_status is not None:
            with open(os.path.join(top, "etc", "vm-validator-status"), "w") as f:
                f.write("%d\n" % validator_status)
        try:
            result = subprocess.run(["mkfs.ext4", "-F", "-q", "-L", "root", "-d", top, path, SIZE],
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
    status), the marker ("present" or "absent") and the files under /tmp. kept: where the copy
    stays when it is not clean (--keep), else it goes."""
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
        clean = replay.returncode in (0, 1) and check.returncode == 0
        if not clean and kept is not None:
            os.replace(copy, kept)
    # e2fsck's 1: errors corrected, which a journal's replay is.
    return {"e2fsck": {"status": check.returncode, "clean": clean, "output": tail(check),
                       "replay_status": replay.returncode},
            "marker": marker, "tmp": held,
            "kept": kept if not clean and kept is not None else None}
