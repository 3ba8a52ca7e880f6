"""The initramfs: a newc cpio archive (uncompressed: unpacking costs the emulated processor
nothing then) written here from a list of entries."""

import os
import stat

from vmlib.common import temporary_beside

TRAILER = "TRAILER!!!"


class Archive:
    """Entries in the order added; parents must come before their children."""

    def __init__(self):
        self.entries = []  # (path, mode, data)
        self.paths = set()

    def directory(self, path, mode=0o755):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            p = "/".join(parts[:i])
            if p not in self.paths:
                self.paths.add(p)
                self.entries.append((p, stat.S_IFDIR | mode, b""))

    def file(self, path, data, mode=0o644):
        self.directory(os.path.dirname(path.strip("/")) or ".")
        self.entries.append((path.strip("/"), stat.S_IFREG | mode, data))
        self.paths.add(path.strip("/"))

    def copy(self, path, source, mode=None):
        with open(source, "rb") as f:
            data = f.read()
        self.file(path, data, mode if mode is not None else os.stat(source).st_mode & 0o7777)

    def symlink(self, path, target):
        self.directory(os.path.dirname(path.strip("/")) or ".")
        self.entries.append((path.strip("/"), stat.S_IFLNK | 0o777, target.encode()))
        self.paths.add(path.strip("/"))

    def write(self, out):
        """The archive's bytes to the open file out."""
        for ino, (path, mode, data) in enumerate(self.entries + [(TRAILER, 0, b"")], 1):
            if path == ".":
                continue
            name = path.encode() + b"\0"
            fields = (ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data), 0, 0, 0, 0,
                      len(name), 0)
            header = b"070701" + b"".join(b"%08X" % f for f in fields)
            out.write(header + name + b"\0" * (-(len(header) + len(name)) % 4))
            out.write(data + b"\0" * (-len(data) % 4))


# What the machine starts from: its init and busybox, the machine's own files below /vm (which
# init.sh binds onto the disk's /vm: its programs, the stand-ins, the upgrade's files, the rest of
# the boot, the device's /proc/version), and the modules. The device's own files are the disk's.
VMLIB = os.path.dirname(os.path.abspath(__file__))
INIT = os.path.join(VMLIB, "init.sh")
BOOT = os.path.join(VMLIB, "boot.sh")
GUEST_NAMES = ("vm-logd", "vm-insmod", "vm-watch", "vm-stamp", "vm-poweroff", "vm-fill",
               "vm-switch-root")
MOUNT_POINTS = ("dev", "proc", "sys", "disk")


def assemble(path, kernel, programs, busybox, applets, container, watchdog, proc_version,
             settings):
    """Writes the initramfs to path. watchdog: the program to place as the watchdog command;
    proc_version: the text of the device's /proc/version; settings: the shell variables of
    /vm/config."""
    archive = Archive()
    for d in MOUNT_POINTS:
        archive.directory(d)
    archive.copy("init", INIT, 0o755)
    archive.copy("bin/busybox", busybox, 0o755)
    for applet in applets:
        archive.symlink("bin/" + applet, "busybox")
    archive.copy("vm/boot.sh", BOOT, 0o755)
    archive.copy("vm/bin/service-manager", programs["service-manager"], 0o755)
    archive.copy("vm/bin/vm-guest", programs["guest"], 0o755)
    for name in GUEST_NAMES:
        archive.symlink("vm/bin/" + name, "vm-guest")
    archive.copy("vm/bin/watchdog", watchdog, 0o755)
    archive.copy("vm/wd-feeder", programs["guest"], 0o755)
    archive.copy("vm/upgrade.img", container, 0o644)
    archive.file("vm/proc-version", proc_version.encode())
    archive.file("vm/config", "".join("%s=%s\n" % (k, v) for k, v in settings.items()).encode())
    archive.file("lib/modules/order",
                 "".join(os.path.basename(m) + "\n" for m in kernel.modules).encode())
    for m in kernel.modules:
        archive.copy("lib/modules/" + os.path.basename(m), m, 0o644)
    temporary = temporary_beside(path)
    with open(temporary, "wb") as out:
        archive.write(out)
    os.replace(temporary, path)
