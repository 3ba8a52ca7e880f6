"""Every path of the run that another user could steer: each one that the upgrader or a command it
runs creates, opens, executes, moves or removes below a directory that a user other than root can
write (/tmp and the ramdisk, 1777, and any such directory of a device root), taken from the
system-call watch (intercept.Watch) with the caller stopped in the call, and so as the path
stood then. For each: how it was reached, whether a link at its last component was followed
(no O_NOFOLLOW, a call that follows) and whether it was created exclusively (O_CREAT with O_EXCL,
or a call that fails on an existing name), and who: the upgrader itself or the command, by its
process name. The list is what a reviewer reads: every entry is a place where a link, a fifo or
a name planted first would be met.
"""

import ctypes
import os
import stat
import threading

from sandboxlib import intercept, seccomp
from sandboxlib.common import resolve

O_CREAT = 0o100
O_EXCL = 0o200
O_NOFOLLOW = 0o400000
AT_SYMLINK_FOLLOW = 0x400
AT_REMOVEDIR = 0x200
RENAME_NOREPLACE = 1

# Per call: what it does, and where its paths are among the arguments: (directory argument or
# None, path argument) for each path it names.
CALLS = {
    "open": ("open", [(None, 0)]),
    "openat": ("open", [(0, 1)]),
    "creat": ("create", [(None, 0)]),
    "execve": ("execute", [(None, 0)]),
    "mkdir": ("create", [(None, 0)]),
    "mkdirat": ("create", [(0, 1)]),
    "mknod": ("create", [(None, 0)]),
    "mknodat": ("create", [(0, 1)]),
    "symlink": ("create", [(None, 1)]),
    "symlinkat": ("create", [(1, 2)]),
    "link": ("create", [(None, 1)]),
    "linkat": ("create", [(2, 3)]),
    "rename": ("move", [(None, 0), (None, 1)]),
    "renameat": ("move", [(0, 1), (2, 3)]),
    "renameat2": ("move", [(0, 1), (2, 3)]),
    "unlink": ("remove", [(None, 0)]),
    "unlinkat": ("remove", [(0, 1)]),
    "rmdir": ("remove", [(None, 0)]),
}
UPGRADER = "upgrader"


def signed(value):
    return intercept.signed(value)


def others_can_write(st):
    """Whether a user other than root can write into the directory of this stat."""
    mode = st.st_mode
    return (st.st_uid != 0 or mode & stat.S_IWOTH != 0 or
            (mode & stat.S_IWGRP != 0 and st.st_gid != 0))


class Observer:
    def __init__(self, root):
        self.root = root
        self.proc = root + "/proc"
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.calls = intercept.call_numbers(tuple(CALLS))  # {audit: {number: name}}
        self.lock = threading.Lock()
        self.found = []  # each entry once, in the order first met
        self.counts = {}

    def numbers(self):
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def observe(self, notif, listener, upgrader):
        name = self.calls.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        if name is None:
            return
        action, places = CALLS[name]
        args, pid = notif.data.args, notif.pid
        for index, (directory, path_arg) in enumerate(places):
            path = intercept.read_string(self.proc, pid, args[path_arg])
            if path is None:
                continue
            full = intercept.path_on_root(self.root, pid, None if directory is None
                                          else signed(args[directory]), path)
            if full is None or not self.steerable(full):
                continue
            follows, exclusive = self.reached(name, args, index)
            # A move's second path is where the first goes.
            entry = {"path": full, "call": name,
                     "action": "move to" if action == "move" and index == 1 else action,
                     "by": UPGRADER if pid == upgrader else self.process_name(pid),
                     "follows_link": follows, "exclusive": exclusive}
            if not seccomp.still_waiting(self.libc, listener, notif):
                return
            self.note(entry)

    def reached(self, name, args, index):
        """(a link at the last component followed, created exclusively or None when the call
        creates nothing) for the index-th path of the call."""
        if name in ("open", "openat"):
            flags = args[1 if name == "open" else 2] & 0xFFFFFFFF
            creates = flags & O_CREAT != 0
            exclusive = creates and flags & O_EXCL != 0
            # O_CREAT with O_EXCL fails on a link as on any other name.
            return (flags & O_NOFOLLOW == 0 and not exclusive), (exclusive if creates else None)
        if name == "creat":
            return True, False
        if name == "execve":
            return True, None
        if name in ("mkdir", "mkdirat", "mknod", "mknodat", "symlink", "symlinkat"):
            return False, True
        if name in ("link", "linkat"):
            return False, True
        if name in ("rename", "renameat", "renameat2"):
            if index == 0:
                return False, None
            return False, name == "renameat2" and args[4] & RENAME_NOREPLACE != 0
        return False, None  # the removals act on the name itself

    def steerable(self, path):
        """Whether another user can decide what path names: its last component lies in a
        directory they can write, or a directory on its way does and the component in it is
        not root's own in a sticky directory (which no other user can move or remove)."""
        parts = [p for p in path.split("/") if p]
        directory = "/"
        for i, part in enumerate(parts):
            child = directory.rstrip("/") + "/" + part
            try:
                st = os.stat(resolve(self.root, directory))
            except OSError:
                return False
            if others_can_write(st):
                if i == len(parts) - 1 or not st.st_mode & stat.S_ISVTX:
                    return True
                try:
                    if os.lstat(resolve(self.root, child, follow_last=False)).st_uid != 0:
                        return True
                except OSError:
                    return True  # absent: anyone may make it first
            directory = child
        return False

    def process_name(self, pid):
        try:
            with open("%s/%d/comm" % (self.proc, pid)) as f:
                return f.read().rstrip("\n")
        except OSError:
            return "?"

    def note(self, entry):
        key = tuple(sorted(entry.items()))
        with self.lock:
            if key not in self.counts:
                self.counts[key] = 0
                self.found.append(entry)
            self.counts[key] += 1

    def record(self):
        """The entries in the order first met, each with the times it was met."""
        with self.lock:
            return [dict(e, times=self.counts[tuple(sorted(e.items()))]) for e in self.found]
