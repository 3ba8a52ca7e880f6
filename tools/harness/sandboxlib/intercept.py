"""The upgrader's system calls, watched one at a time, for the power cuts (cuts.py).

A seccomp filter, installed just before the upgrader is executed and inherited by everything it
starts, hands every call that can change a file, start a process or flush to a listener thread
in the sandbox's PID 1 (SECCOMP_RET_USER_NOTIF). The caller waits there until the listener lets
the call go on. Calls of the upgrader's children are let go at once; the upgrader's own are the
points at which a cut can fall:

  command:N      before the N-th shell command: the upgrader's fork, at the entry of its clone
  sync:N         after the N-th sync
  first-piece:P  after the first piece written to P (a regular file on the simulated root)
  last-piece:P   after the last piece written to P: at the close of that descriptor, when more
                 than one piece was written
  removed:N      after the N-th file that the upgrader removed itself (unlink of a path that
                 existed)

A point "after" a call is taken at the entry of the upgrader's next watched call. Between the two
the upgrader makes only calls that change nothing on the device (reads, seeks, statfs, the log's
socket), so the device's state is the one right after the call. Points that fall at the same
entry are one moment, the unit a cut is made at: "after sync 1" and "before command 3" are the
same state of the device. A cut at a moment sends SIGKILL to every process of the namespace
before the waiting call goes on.

A task can have only one such listener. Under the kernel floor the floor's filter takes this
filter's code on, in place of allowing what the floor allows, and its listener hands those calls
here (kernel_floor.NativeFloor): a call the floor refuses stays refused and is not seen here, so
that the fallback the C library then makes is what counts.
"""

import ctypes
import os
import signal
import stat
import threading

from sandboxlib import kernel_floor, seccomp
from sandboxlib.common import RECORDS, on_root
from sandboxlib.seccomp import SECCOMP_RET_USER_NOTIF, Faults

# The calls numbers come from the floor's table, which names every call of both architectures
# of this machine (those of the release and those after it).
TABLE_RELEASE = "2.6.35"
ARCHES = ("x86_64", "i386")

PROCESS_CALLS = ("fork", "vfork", "clone", "clone3")
WRITE_CALLS = ("write", "writev", "pwrite64", "pwritev", "pwritev2")
REMOVE_CALLS = ("unlink", "unlinkat")
SYNC_CALLS = ("sync",)
CLOSE_CALLS = ("close",)
EXIT_CALLS = ("exit", "exit_group")
# Everything else that changes a file or the mounts: seen only so that a pending "after" point
# is taken before it.
OTHER_CALLS = (
    "open", "openat", "openat2", "creat", "truncate", "truncate64", "ftruncate", "ftruncate64",
    "fallocate", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link",
    "linkat", "symlink", "symlinkat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown",
    "fchown", "lchown", "chown32", "fchown32", "lchown32", "fchownat", "utime", "utimes",
    "utimensat", "futimesat", "mount", "umount", "umount2", "syncfs", "fsync", "fdatasync",
    "sendfile", "sendfile64", "copy_file_range", "splice", "kill", "tkill", "tgkill") + EXIT_CALLS
WATCHED = PROCESS_CALLS + WRITE_CALLS + REMOVE_CALLS + SYNC_CALLS + CLOSE_CALLS + OTHER_CALLS

AT_FDCWD = -100
AT_REMOVEDIR = 0x200


WORD_SIZES = {"x86_64": 8, "i386": 4}


def call_numbers(watched=WATCHED):
    """{audit arch: {number: name}} of the calls named in watched that the architecture has."""
    table = kernel_floor.Table(TABLE_RELEASE)
    numbers = {}
    for arch in ARCHES:
        audit = table.arches[arch]["audit_arch"]
        names = table.names[arch]
        numbers[audit] = {names[n]: n for n in watched if n in names}
    return numbers


def word_sizes():
    """{audit arch: bytes of a pointer} of the watched architectures."""
    table = kernel_floor.Table(TABLE_RELEASE)
    return {table.arches[arch]["audit_arch"]: WORD_SIZES[arch] for arch in ARCHES}


# Reading the memory of a process stopped in a watched call (proc: the namespace's /proc).

def read_memory(proc, pid, address, length):
    """Up to length bytes from address; fewer where a mapping ends, none when it is unmapped
    there (OSError when the process is gone)."""
    if length <= 0:
        return b""
    fd = os.open("%s/%d/mem" % (proc, pid), os.O_RDONLY | os.O_CLOEXEC)
    try:
        return os.pread(fd, length, address)
    except OSError:
        return b""
    finally:
        os.close(fd)


def read_string(proc, pid, address, limit=4096):
    """The NUL-terminated text at address, or None when it cannot be read whole within limit.
    Page by page: a text near the end of a mapping must not make the read fail."""
    data = b""
    try:
        while len(data) < limit:
            piece = read_memory(proc, pid, address + len(data),
                                4096 - (address + len(data)) % 4096)
            if not piece:
                return None
            end = piece.find(b"\0")
            if end >= 0:
                return (data + piece[:end]).decode("utf-8", "surrogateescape")
            data += piece
    except OSError:
        return None
    return None


def stat_fields(proc, pid):
    """The fields of /proc/PID/stat after the process name (the 3rd field first), the name's
    parentheses and whatever they hold left out (OSError when the process is gone)."""
    with open("%s/%d/stat" % (proc, pid)) as f:
        return f.read().rsplit(")", 1)[1].split()


def path_on_root(root, pid, directory, path):
    """The path on the simulated root that path names for process pid (in the namespace's
    /proc below root) in a call: an absolute one as it stands, a relative one from the
    directory of descriptor directory, or from the working directory for AT_FDCWD (or None).
    None when that directory is gone or lies outside the root."""
    if not path.startswith("/"):
        link = "%s/proc/%d/%s" % (root, pid, "cwd" if directory in (None, AT_FDCWD)
                                  else "fd/%d" % directory)
        try:
            base = os.readlink(link)
        except OSError:
            return None
        if base != root and not base.startswith(root + "/"):
            return None
        path = base[len(root):] + "/" + path
    return os.path.normpath("/" + path.lstrip("/"))


def filter_code(numbers):
    """The watched calls to the listener, the rest allowed; labels begin with "watch-", so that
    the kernel floor's filter can take this code on (kernel_floor.filter_code)."""
    return seccomp.calls_code(numbers, SECCOMP_RET_USER_NOTIF, "watch-")


def signed(value):
    return ctypes.c_int32(value & 0xFFFFFFFF).value


class Watch:
    """The listener of one run. cut_at: the moment (from 1) at which to cut, or None to watch
    only; points False: no cut points at all, only the observers. observers: objects with
    numbers() ({audit arch: call numbers} they need handed over) and observe(notif, listener,
    upgrader pid), each shown every notification first, with the caller stopped (a task can
    have only one listener, so every watch on a run shares this one); numbers() may give None
    for an architecture, every call of it; observe returns None, or what is to become of the
    call in its place (handle). Set up before the fork;
    child() runs in the forked child just before exec, parent() in the sandbox right after the
    fork. Under the kernel floor, whose filter and listener take this code and handle() on,
    neither is called."""

    def __init__(self, root, cut_at=None, points=True, observers=()):
        self.root = root
        self.proc = root + "/proc"  # the namespace's /proc, where the listener's PIDs are
        self.cut_at = cut_at
        self.observers = list(observers)
        self.numbers = call_numbers() if points else {}
        # Every process's exits, so that a parent under the filter is not running when its
        # child's ends (serve_notifications).
        self.exits = call_numbers(EXIT_CALLS)
        self.handover = seccomp.ListenerHandover("the watch")
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.pid = None
        self.moments = []  # each a list of [name, detail]
        self.pending = []  # "after" points that the next watched call of the upgrader takes
        self.counts = {"command": 0, "sync": 0, "removed": 0}
        self.written = {}  # descriptor: [path on the root or None, pieces written]
        self.cut_done = False
        self.faults = Faults(self.libc)

    def code(self):
        handed = {audit: set(calls) for audit, calls in self.numbers.items()}
        for audit, numbers in self.exits.items():
            handed.setdefault(audit, set()).update(numbers)
        for observer in self.observers:
            for audit, numbers in observer.numbers().items():
                if numbers is None or handed.get(audit, set()) is None:
                    handed[audit] = None  # every call of the architecture
                else:
                    handed.setdefault(audit, set()).update(numbers)
        return filter_code(handed)

    def served_elsewhere(self):
        """The kernel floor's listener serves this watch: the own one is not handed over."""
        self.handover.close()

    def close(self):
        """Lets go of the hand-over once the run is over, however it ended (the listener is the
        serving thread's, which closes it when no process is left under the filter)."""
        self.handover.close()

    # --- in the child

    def child(self):
        """Returns an error text, or None when the filter is on and its listener handed over."""
        # Assembled here, when every observer has joined.
        program, filters = seccomp.filter_program(self.code())
        return self.handover.install(self.libc, program)

    # --- in the sandbox

    def parent(self, pid):
        self.listener = self.handover.receive()
        if self.listener is None:
            return False
        self.pid = pid
        self.thread = threading.Thread(
            target=seccomp.serve_notifications,
            args=(self.libc, self.listener, lambda notif: self.handle(notif, self.listener),
                  self.signalled),
            daemon=True)
        self.thread.start()
        return True

    def signalled(self, notif):
        """The /proc/PID/stat of the parent that an exit of notif's caller signals (SIGCHLD),
        when that parent is under the filter (not the sandbox, PID 1); None for other calls."""
        if notif.data.nr & 0xFFFFFFFF not in self.exits.get(notif.data.arch, {}):
            return None
        try:
            parent = int(stat_fields(self.proc, notif.pid)[1])
        except (OSError, ValueError, IndexError):
            return None
        return "%s/%d/stat" % (self.proc, parent) if parent > 1 else None

    def handle(self, notif, listener):
        """Shows the call to the observers and notes it. Returns what serve_notifications'
        decide does: 0 to let it go on; None when it is cut at, or when the sandbox's own code
        failed on it (self.faults), and the caller must not go on; or what an observer decided
        in place of the call (an errno to fail it with, a seccomp.Answer): a call that is not
        made is shown to no later observer and makes no point."""
        faults = self.faults
        for observer in self.observers:
            shown, decision = faults.guard(type(observer).__module__ +
                                           " (the call watch's observer)", listener, notif,
                                           observer.observe, notif, listener, self.pid)
            if not shown:
                return None
            if decision is not None and not self.cut_done:
                return decision
        # Only the point calls make or take points: a call handed over for an observer alone
        # must not split a moment.
        if notif.data.nr & 0xFFFFFFFF not in self.numbers.get(notif.data.arch, {}):
            return None if self.cut_done else 0
        if notif.pid == self.pid and not self.cut_done:
            if not faults.guard("the cut points", listener, notif, self.upgrader_call, notif)[0]:
                return None
        return None if self.cut_done else 0

    def upgrader_call(self, notif):
        name = self.numbers.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        args = notif.data.args
        points, self.pending = self.pending, []
        if name in PROCESS_CALLS:
            self.counts["command"] += 1
            points.append(["command:%d" % self.counts["command"], ""])
        elif name in SYNC_CALLS:
            self.counts["sync"] += 1
            self.pending.append(["sync:%d" % self.counts["sync"], ""])
        elif name in WRITE_CALLS:
            fd = signed(args[0])
            if fd not in self.written:
                self.written[fd] = [self.file_on_root(notif.pid, fd), 0]
            target = self.written[fd]
            if target[0] is not None:
                target[1] += 1
                if target[1] == 1:
                    self.pending.append(["first-piece:" + target[0], ""])
        elif name in CLOSE_CALLS:
            target = self.written.pop(signed(args[0]), None)
            if target and target[0] is not None and target[1] > 1:
                points.append(["last-piece:" + target[0], ""])
        elif name in REMOVE_CALLS:
            path = self.removed_path(notif, name, args)
            if path is not None:
                self.counts["removed"] += 1
                self.pending.append(["removed:%d" % self.counts["removed"], path])
        if points:
            self.moments.append(points)
            if len(self.moments) == self.cut_at:
                self.cut()

    def cut(self):
        """Power gone: every process of the namespace at once, the waiting upgrader among them;
        PID 1, the sandbox, is the one kill(-1) spares."""
        self.cut_done = True
        os.kill(-1, signal.SIGKILL)

    def file_on_root(self, pid, fd):
        """The path on the simulated root of the regular file that descriptor fd names, or None
        (standard output, a pipe, the log's socket, the sandbox's own files: the counters that
        an upgrader built for coverage writes at its exit, after the watchdog command, are no
        piece of the device's state)."""
        link = "%s/%d/fd/%d" % (self.proc, pid, fd)
        try:
            target = os.readlink(link)
            mode = os.stat(link).st_mode
        except OSError:
            return None
        if not stat.S_ISREG(mode) or not target.startswith(self.root + "/"):
            return None
        path = target[len(self.root):]
        if (path + "/").startswith(RECORDS + "/"):
            return None
        return path

    def removed_path(self, notif, name, args):
        """The path an unlink is about to remove, when it exists and is not a directory."""
        if name == "unlinkat":
            if signed(args[0]) != AT_FDCWD or args[2] & AT_REMOVEDIR:
                return None
            address = args[1]
        else:
            address = args[0]
        path = read_string(self.proc, notif.pid, address)
        if path is None:
            return None
        if not path.startswith("/"):
            path = "/" + path  # the upgrader runs in "/" of the root
        full = on_root(self.root, path)
        if not os.path.lexists(full) or (os.path.isdir(full) and not os.path.islink(full)):
            return None
        return path
