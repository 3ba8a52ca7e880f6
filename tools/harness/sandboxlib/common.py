"""What every part of the sandbox shares: its error, the layout of the simulated root, and the
few host helpers (a descriptor closed once, a command that must succeed, a file written whole,
free space, ELF linking)."""

import os
import subprocess

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.dirname(HARNESS)
REPO = os.path.dirname(TOOLS)
# The command itself: the outer part starts it again, as the inner part, inside the namespaces.
COMMAND = os.path.join(TOOLS, "sandbox")

RECORDS = "/.sandbox"  # inside the simulated root: what the stand-ins write
# An emulated upgrader and its emulator are bound read-only below this directory, so that they
# take no space on the simulated root. The emulator's file carries the upgrader's name: the
# process then has the name that it has on the device, which is what pkill matches.
EMULATED = RECORDS + "/emulated"
EMULATOR_IN_ROOT = EMULATED + "/upgrader"
PROGRAM_IN_ROOT = EMULATED + "/program"
# qemu's system-call trace under --kernel-floor: a filesystem of its own, apart from the
# program's standard error and from the stand-ins' records.
TRACE_DIR = RECORDS + "/trace"
TRACE_IN_ROOT = TRACE_DIR + "/qemu-strace.log"
# --gcov-dir: the build tree of an upgrader built with gcc --coverage, bound here read-write, so
# that the counters it writes at its exit reach their object files there and take no room on "/".
GCOV_DIR = RECORDS + "/gcov"
# --emulator-plugin: the plugin, bound read-only, and its result's directory, bound read-write:
# the plugin is given out=PLUGIN_RESULT.
PLUGIN_IN_ROOT = EMULATED + "/plugin.so"
PLUGIN_DIR = RECORDS + "/plugin"
PLUGIN_RESULT = PLUGIN_DIR + "/result"
RAMDISK = "/tmp/ramdisk"
# The upgrader's marker: a run that was cut or failed keeps it, success removes it.
MARKER = "/etc/upgrade_started"

DEBIAN_SHELL = "/bin/dash"
ERA_SHELL = "/bin/ash"

PATH_ENV = "/usr/sbin:/usr/bin:/sbin:/bin"


# The options that run power cuts, by the attribute each gives the parsed options, in the order
# a refusal names them.
CUT_OPTIONS = (("--list-cuts", "list_cuts"), ("--cut", "cut"), ("--cuts", "cuts"))


def cut_options(args):
    """The cut options given (CUT_OPTIONS' names), the old names counted as their new ones."""
    return [option for option, name in CUT_OPTIONS if getattr(args, name)]


class SandboxError(Exception):
    pass


class SandboxFault(SandboxError):
    """A fault of the sandbox's own code (an exception where none was foreseen): the run it
    met says nothing about the upgrader. traceback: where it was met."""

    def __init__(self, message, traceback=""):
        super().__init__(message)
        self.traceback = traceback


class Descriptor:
    """A descriptor that is closed once: by its user as soon as it is done with it, else on the
    way out of the ExitStack (or with block) it was entered in."""

    def __init__(self, fd):
        self.fd = fd

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)


def run(*command):
    result = subprocess.run(command, capture_output=True)
    if result.returncode != 0:
        raise SandboxError("%s failed: %s" % (" ".join(command),
                                              result.stderr.decode(errors="replace").strip()))


def write_file(path, data, mode):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def free_space(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_bsize


def is_dynamic(path):
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2):
        return False
    little = data[5] == 1
    order = "little" if little else "big"
    if data[4] == 2:  # 64-bit
        phoff = int.from_bytes(data[32:40], order)
        phentsize = int.from_bytes(data[54:56], order)
        phnum = int.from_bytes(data[56:58], order)
    else:  # 32-bit, as the device's build
        phoff = int.from_bytes(data[28:32], order)
        phentsize = int.from_bytes(data[42:44], order)
        phnum = int.from_bytes(data[44:46], order)
    for i in range(phnum):
        start = phoff + i * phentsize
        if int.from_bytes(data[start:start + 4], order) == 3:  # PT_INTERP
            return True
    return False


# As many symbolic links as the kernel follows in one path before it answers ELOOP.
MAX_LINKS = 40


def resolve(root, path, follow_last=True):
    """The host path of path on the simulated root, with its symbolic links followed as a
    process chrooted there follows them: an absolute target means the simulated root, and '..'
    stops at its top. The host's own resolution of root + path would take a device's
    "/lib -> /usr/lib" to the host's /usr/lib. Without follow_last, the last component stays
    as it is, to be created or replaced."""
    pending = [part for part in path.split("/") if part]
    done, links = [], 0
    while pending:
        part = pending.pop(0)
        if part == ".":
            continue
        if part == "..":
            if done:
                done.pop()
            continue
        candidate = root + "".join("/" + p for p in done + [part])
        if (pending or follow_last) and os.path.islink(candidate):
            links += 1
            if links > MAX_LINKS:
                raise SandboxError("%s on the simulated root: too many levels of symbolic links"
                                   % path)
            target = os.readlink(candidate)
            if target.startswith("/"):
                done = []
            pending = [p for p in target.split("/") if p] + pending
            continue
        done.append(part)
    return root + "".join("/" + p for p in done)


def on_root(root, path):
    """The host path at which path itself (a link not followed) lies on the simulated root."""
    return resolve(root, path, follow_last=False)
