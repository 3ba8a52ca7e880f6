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
import select
import signal
import socket
import stat
import threading

from sandboxlib import kernel_floor
from sandboxlib.kernel_floor import (BPF_JEQ_K, BPF_LD_W_ABS, BPF_RET_K, SECCOMP_RET_ALLOW,
                                     SECCOMP_RET_USER_NOTIF, SECCOMP_IOCTL_NOTIF_RECV,
                                     SECCOMP_IOCTL_NOTIF_SEND, SECCOMP_SET_MODE_FILTER,
                                     SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                     SECCOMP_USER_NOTIF_FLAG_CONTINUE, PR_SET_NO_NEW_PRIVS,
                                     SYS_SECCOMP, SeccompNotif, SeccompNotifResp, SockFilter,
                                     SockFprog)

# The calls numbers come from the floor's table, which names every call of both architectures
# of this machine (those of the release and those after it).
TABLE_RELEASE = "2.6.35"
ARCHES = ("x86_64", "i386")

PROCESS_CALLS = ("fork", "vfork", "clone", "clone3")
WRITE_CALLS = ("write", "writev", "pwrite64", "pwritev", "pwritev2")
REMOVE_CALLS = ("unlink", "unlinkat")
SYNC_CALLS = ("sync",)
CLOSE_CALLS = ("close",)
# Everything else that changes a file or the mounts: seen only so that a pending "after" point
# is taken before it.
OTHER_CALLS = (
    "open", "openat", "openat2", "creat", "truncate", "truncate64", "ftruncate", "ftruncate64",
    "fallocate", "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link",
    "linkat", "symlink", "symlinkat", "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "chown",
    "fchown", "lchown", "chown32", "fchown32", "lchown32", "fchownat", "utime", "utimes",
    "utimensat", "futimesat", "mount", "umount", "umount2", "syncfs", "fsync", "fdatasync",
    "sendfile", "sendfile64", "copy_file_range", "splice", "kill", "tkill", "tgkill", "exit",
    "exit_group")
WATCHED = PROCESS_CALLS + WRITE_CALLS + REMOVE_CALLS + SYNC_CALLS + CLOSE_CALLS + OTHER_CALLS

AT_FDCWD = -100
AT_REMOVEDIR = 0x200


def call_numbers():
    """{audit arch: {number: name}} of the watched calls."""
    table = kernel_floor.Table(TABLE_RELEASE)
    numbers = {}
    for arch in ARCHES:
        audit = table.arches[arch]["audit_arch"]
        names = table.names[arch]
        numbers[audit] = {names[n]: n for n in WATCHED if n in names}
    return numbers


def filter_code(numbers):
    """The watched calls to the listener, the rest allowed; labels begin with "watch-", so that
    the kernel floor's filter can take this code on (kernel_floor.filter_code)."""
    code = [(BPF_LD_W_ABS, 4, None, None)]  # seccomp_data.arch
    for audit in numbers:
        code.append((BPF_JEQ_K, audit, "watch-arch-%x" % audit, None))
    code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
    for audit, calls in numbers.items():
        code += ["watch-arch-%x" % audit, (BPF_LD_W_ABS, 0, None, None)]  # seccomp_data.nr
        code += [(BPF_JEQ_K, number, "watch-notify", None) for number in sorted(calls)]
        code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
    code += ["watch-notify", (BPF_RET_K, SECCOMP_RET_USER_NOTIF, None, None)]
    return code


def signed(value):
    return ctypes.c_int32(value & 0xFFFFFFFF).value


class Watch:
    """The listener of one run. cut_at: the moment (from 1) at which to cut, or None to watch
    only; points False: no cut points at all, only the observers. observers: objects with
    numbers() ({audit arch: call numbers} they need handed over) and observe(notif, listener,
    upgrader pid), each shown every notification first, with the caller stopped (a task can
    have only one listener, so every watch on a run shares this one). Set up before the fork;
    child() runs in the forked child just before exec, parent() in the sandbox right after the
    fork. Under the kernel floor, whose filter and listener take this code and handle() on,
    neither is called."""

    def __init__(self, root, cut_at=None, points=True, observers=()):
        self.root = root
        self.proc = root + "/proc"  # the namespace's /proc, where the listener's PIDs are
        self.cut_at = cut_at
        self.observers = list(observers)
        self.numbers = call_numbers() if points else {}
        self.parent_socket, self.child_socket = socket.socketpair(socket.AF_UNIX,
                                                                  socket.SOCK_STREAM)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.pid = None
        self.moments = []  # each a list of [name, detail]
        self.pending = []  # "after" points that the next watched call of the upgrader takes
        self.counts = {"command": 0, "sync": 0, "removed": 0}
        self.written = {}  # descriptor: [path on the root or None, pieces written]
        self.cut_done = False
        self.failure = None

    def code(self):
        handed = {audit: set(calls) for audit, calls in self.numbers.items()}
        for observer in self.observers:
            for audit, numbers in observer.numbers().items():
                handed.setdefault(audit, set()).update(numbers)
        return filter_code(handed)

    def served_elsewhere(self):
        """The kernel floor's listener serves this watch: the own one is not handed over."""
        self.parent_socket.close()
        self.child_socket.close()

    # --- in the child

    def child(self):
        """Returns an error text, or None when the filter is on and its listener handed over."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.syscall.restype = ctypes.c_long
        self.parent_socket.close()
        # Assembled here, when every observer has joined.
        code = kernel_floor.assemble(self.code())
        filters = (SockFilter * len(code))(*[SockFilter(*c) for c in code])
        program = SockFprog(len(code), filters)
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            return "PR_SET_NO_NEW_PRIVS failed (errno %d)" % ctypes.get_errno()
        listener = libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, ctypes.byref(program))
        if listener < 0:
            return "the watch's seccomp filter was refused (errno %d)" % ctypes.get_errno()
        # Nothing the child does from here on may wait for a listener that is not there yet:
        # the descriptor goes over before the first watched call (the closes below).
        socket.send_fds(self.child_socket, [b"W"], [listener])
        os.close(listener)
        self.child_socket.close()
        return None

    # --- in the sandbox

    def parent(self, pid):
        self.child_socket.close()
        self.parent_socket.settimeout(10)
        try:
            _, fds, _, _ = socket.recv_fds(self.parent_socket, 1, 1)
        except (OSError, socket.timeout):
            fds = []
        self.parent_socket.close()
        if not fds:
            return False
        self.listener = fds[0]
        os.set_inheritable(self.listener, False)
        self.pid = pid
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return True

    def serve(self):
        notif, resp = SeccompNotif(), SeccompNotifResp()
        poller = select.poll()
        poller.register(self.listener, select.POLLIN)
        while True:
            events = poller.poll(1000)
            if not events:
                continue
            if events[0][1] & (select.POLLHUP | select.POLLERR | select.POLLNVAL) and \
                    not events[0][1] & select.POLLIN:
                os.close(self.listener)
                return  # no process under the filter is left
            ctypes.memset(ctypes.byref(notif), 0, ctypes.sizeof(notif))
            if self.libc.ioctl(self.listener, SECCOMP_IOCTL_NOTIF_RECV,
                               ctypes.byref(notif)) != 0:
                continue  # the caller died meanwhile, or a signal
            if not self.handle(notif, self.listener):
                continue  # everything is being killed; the caller never goes on
            resp.id, resp.val, resp.error = notif.id, 0, 0
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE
            self.libc.ioctl(self.listener, SECCOMP_IOCTL_NOTIF_SEND, ctypes.byref(resp))

    def handle(self, notif, listener):
        """Shows the call to the observers and notes it; False when it is cut at, and the caller
        must not go on."""
        for observer in self.observers:
            observer.observe(notif, listener, self.pid)
        # Only the point calls make or take points: a call handed over for an observer alone
        # must not split a moment.
        if notif.data.nr & 0xFFFFFFFF not in self.numbers.get(notif.data.arch, {}):
            return not self.cut_done
        if notif.pid == self.pid and not self.cut_done:
            try:
                self.upgrader_call(notif)
            except Exception as e:  # the run goes on; the record says what went wrong
                self.failure = self.failure or "%s: %s" % (type(e).__name__, e)
        return not self.cut_done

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
        (standard output, a pipe, the log's socket)."""
        link = "%s/%d/fd/%d" % (self.proc, pid, fd)
        try:
            target = os.readlink(link)
            mode = os.stat(link).st_mode
        except OSError:
            return None
        if not stat.S_ISREG(mode) or not target.startswith(self.root + "/"):
            return None
        return target[len(self.root):]

    def removed_path(self, notif, name, args):
        """The path an unlink is about to remove, when it exists and is not a directory."""
        if name == "unlinkat":
            if signed(args[0]) != AT_FDCWD or args[2] & AT_REMOVEDIR:
                return None
            address = args[1]
        else:
            address = args[0]
        path = self.read_string(notif.pid, address)
        if path is None:
            return None
        if not path.startswith("/"):
            path = "/" + path  # the upgrader runs in "/" of the root
        full = self.root + path
        if not os.path.lexists(full) or (os.path.isdir(full) and not os.path.islink(full)):
            return None
        return path

    def read_string(self, pid, address, limit=4096):
        try:
            fd = os.open("%s/%d/mem" % (self.proc, pid), os.O_RDONLY)
        except OSError:
            return None
        try:
            data = b""
            while len(data) < limit:
                chunk = 4096 - (address + len(data)) % 4096
                try:
                    piece = os.pread(fd, chunk, address + len(data))
                except OSError:
                    return None
                if not piece:
                    return None
                end = piece.find(b"\0")
                if end >= 0:
                    return (data + piece[:end]).decode("utf-8", "surrogateescape")
                data += piece
            return None
        finally:
            os.close(fd)
