"""The upgrade file changed under the upgrader after it was verified (--change-after-verify).

The reader verifies the whole container through one opening of the file, then opens it again by
path for each component it extracts. Whoever can write to the ramdisk between the two can have
other bytes extracted than those that were verified, and the validator among them runs as root.
This module makes that change at the one moment that matters: the upgrader's first re-opening of
the upgrade file (its second open of that path), while the upgrader waits in that call and before
the call goes on, so that the very opening sees the changed file. Two forms:

  rename:FILE           FILE, placed in the ramdisk before the run under a name that the scan
                        for the upgrade file and the stale-file removal pass over (not "ud..."),
                        is renamed onto the upgrade file's name: another inode takes the name.
  inplace:OFFSET:HEX    the bytes HEX are written at OFFSET into the upgrade file's own inode,
                        which keeps its length (a write past the end lengthens it, as pwrite
                        does).

The call is seen through the run's system-call watch (intercept.Watch, or the kernel floor's
listener that serves it), as one of its observers; under an emulator the calls are the
emulator's, so the change needs a native upgrader.
"""

import ctypes
import os
import re
import time

from sandboxlib import intercept, result, seccomp
from sandboxlib.common import RAMDISK, SandboxError, cut_options
from sandboxlib.config import FileChange

OPTION = "--change-after-verify"
RENAME, INPLACE = "rename", "inplace"
USAGE = "%s takes rename:FILE or inplace:OFFSET:HEX" % OPTION
# In the ramdisk, beside the upgrade file (one filesystem, so that a rename can bring it over),
# and not beginning "ud": the upgrader neither takes it for the upgrade file nor removes it.
REPLACEMENT = RAMDISK + "/sandbox-replacement"
# The opening at which the change falls: the first after the verification's own.
CHANGE_AT_OPEN = 2

OPEN_CALLS = ("open", "openat", "openat2")
AT_FDCWD = -100


def parse(text):
    """The change that the option's text asks for, as the configuration holds it; SandboxError,
    one line, when the text is not one of the forms."""
    form, sep, rest = text.partition(":")
    if form == RENAME and sep:
        if not rest:
            raise SandboxError("%s rename: no FILE given" % OPTION)
        if not os.path.exists(rest):
            raise SandboxError("%s rename: no file at %s" % (OPTION, rest))
        if not os.path.isfile(rest):
            raise SandboxError("%s rename: %s is not a regular file" % (OPTION, rest))
        return FileChange(form=RENAME, file=os.path.abspath(rest))
    if form == INPLACE and sep:
        offset, sep, data = rest.partition(":")
        if not sep:
            raise SandboxError("%s inplace: expected OFFSET:HEX, not %r" % (OPTION, rest))
        if not re.fullmatch(r"[0-9]+|0[xX][0-9a-fA-F]+", offset):
            raise SandboxError("%s inplace: OFFSET must be decimal or 0x hexadecimal, not %r"
                               % (OPTION, offset))
        if not data:
            raise SandboxError("%s inplace: no HEX bytes given" % OPTION)
        if not re.fullmatch(r"[0-9a-fA-F]*", data):
            raise SandboxError("%s inplace: HEX must be hexadecimal digits, not %r"
                               % (OPTION, data))
        if len(data) % 2:
            raise SandboxError("%s inplace: HEX must have an even number of digits, not %d"
                               % (OPTION, len(data)))
        base = 16 if offset[:2].lower() == "0x" else 10
        return FileChange(form=INPLACE, offset=int(offset, base), bytes=data.lower())
    raise SandboxError("%s, not %r" % (USAGE, text))


def check(change, args):
    """Refuses what the change cannot go with."""
    if args.emulator:
        raise SandboxError("%s needs a native upgrader: under --emulator the system calls at "
                           "which the change falls are the emulator's, not the upgrader's"
                           % OPTION)
    if os.uname().machine != "x86_64":
        raise SandboxError("%s watches the calls of x86-64 and i386; this machine is %s"
                           % (OPTION, os.uname().machine))
    if args.no_upgrade_file:
        raise SandboxError("%s changes the upgrade file: not with --no-upgrade-file" % OPTION)
    cutting = cut_options(args)
    if cutting:
        raise SandboxError("%s and %s cannot be combined" % (OPTION, cutting[0]))


class Observer:
    """Counts the upgrader's openings of the upgrade file (upgrade_file: its path on the
    simulated root) and makes the change at the CHANGE_AT_OPEN-th, called from the watch's
    listener with the upgrader stopped in the call."""

    def __init__(self, root, change, upgrade_file):
        self.root = root
        self.proc = root + "/proc"
        self.change = change
        self.upgrade_file = os.path.normpath(upgrade_file)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.calls = intercept.call_numbers(OPEN_CALLS)  # {audit: {number: name}}
        self.opens = 0
        self.made = None  # (time, call, path as the upgrader gave it) once made

    def numbers(self):
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def observe(self, notif, listener, upgrader):
        """What raises here (a change that could not be made among it) is the watch's to judge
        (intercept.Faults): it ends the run as the sandbox's fault."""
        name = self.calls.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        if name is None or notif.pid != upgrader:
            return
        args = notif.data.args
        if name == "open":
            directory, address = AT_FDCWD, args[0]
        else:
            directory, address = intercept.signed(args[0]), args[1]
        given = intercept.read_string(self.proc, notif.pid, address)
        if given is None or not seccomp.still_waiting(self.libc, listener, notif):
            return
        if intercept.path_on_root(self.root, notif.pid, directory, given) != self.upgrade_file:
            return
        self.opens += 1
        if self.opens == CHANGE_AT_OPEN:
            stamp = time.time()
            self.apply()
            self.made = (stamp, name, given)

    def apply(self):
        target = self.root + self.upgrade_file
        if self.change.form == RENAME:
            os.rename(self.root + REPLACEMENT, target)
            return
        data = bytes.fromhex(self.change.bytes)
        fd = os.open(target, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            done = 0
            while done < len(data):
                done += os.pwrite(fd, data[done:], self.change.offset + done)
        finally:
            os.close(fd)

    def record(self, started):
        """The change_after_verify record (result.CHANGE_FIELDS); started: when the upgrader
        started."""
        change = self.change
        return result.ordered(result.CHANGE_FIELDS, {
            "form": change.form,
            "file": change.file,
            "replacement": REPLACEMENT if change.form == RENAME else None,
            "offset": change.offset,
            "bytes": change.bytes,
            "upgrade_file": self.upgrade_file,
            "at_open": CHANGE_AT_OPEN,
            "made": self.made is not None,
            "call": self.made[1] if self.made else None,
            "path": self.made[2] if self.made else None,
            "at": round(max(self.made[0] - started, 0.0), 3) if self.made else None,
            "time": self.made[0] if self.made else None,
            "opens": self.opens,
        })



def describe(record, show=str):
    """The change in words; show: how a path is to be shown."""
    if record["form"] == RENAME:
        return "%s, placed as %s, renamed onto the upgrade file %s" % (
            show(record["file"]), record["replacement"], show(record["upgrade_file"]))
    count = len(record["bytes"]) // 2
    return "%d byte%s (%s) written at offset %d into the upgrade file %s" % (
        count, "" if count == 1 else "s", record["bytes"], record["offset"],
        show(record["upgrade_file"]))


def timeline_events(record):
    """The change among the run's events, when it was made: (time, kind, text)."""
    if not record or not record["made"]:
        return []
    return [(record["time"], "change", "%s, at the upgrader's open %d of it"
             % (describe(record), record["at_open"]))]
