"""Seccomp filters whose listener the sandbox serves (SECCOMP_RET_USER_NOTIF).

Both the kernel floor (kernel_floor.py) and the cut points' watch (intercept.py) stop some of the
upgrader's calls and answer them from a thread of the sandbox's PID 1. This module holds what
they share: the classic BPF assembler, the filter that hands a set of calls to the listener, the
hand-over of the listener from the forked child to the sandbox, and the loop that serves it.
"""

import ctypes
import os
import select
import socket

BPF_LD_W_ABS, BPF_JEQ_K, BPF_JGT_K, BPF_JSET_K, BPF_RET_K = 0x20, 0x15, 0x25, 0x45, 0x06
BPF_JA = 0x05
SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF = 0x7FFF0000, 0x7FC00000
SECCOMP_RET_ERRNO = 0x00050000

SYS_SECCOMP = 317  # x86-64, the sandbox's own architecture


class FilterError(Exception):
    pass


def assemble(code):
    """code: instructions (opcode, k, true label, false label) and label names (str). A label
    None is the next instruction; the k of BPF_JA is a label too."""
    positions, program = {}, []
    for item in code:
        if isinstance(item, str):
            positions[item] = len(program)
        else:
            program.append(item)
    out = []
    for i, (op, k, true, false) in enumerate(program):
        if op == BPF_JA:
            k = positions[k] - i - 1
        jt = positions[true] - i - 1 if true else 0
        jf = positions[false] - i - 1 if false else 0
        if not (0 <= jt < 256 and 0 <= jf < 256):
            raise FilterError("seccomp jump out of range")
        out.append((op, jt, jf, k & 0xFFFFFFFF))
    return out


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


class SeccompData(ctypes.Structure):
    _fields_ = [("nr", ctypes.c_int), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6)]


class SeccompNotif(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("pid", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("data", SeccompData)]


class SeccompNotifResp(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("val", ctypes.c_int64), ("error", ctypes.c_int32),
                ("flags", ctypes.c_uint32)]


def _ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("!") << 8) | number


SECCOMP_IOCTL_NOTIF_RECV = _ioc(3, 0, ctypes.sizeof(SeccompNotif))
SECCOMP_IOCTL_NOTIF_SEND = _ioc(3, 1, ctypes.sizeof(SeccompNotifResp))
SECCOMP_IOCTL_NOTIF_ID_VALID = _ioc(1, 2, 8)

SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 1 << 3
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
PR_SET_NO_NEW_PRIVS = 38


def calls_code(numbers, action, prefix):
    """The calls of numbers ({audit arch: call numbers}) get action (a SECCOMP_RET_ value);
    every other call and architecture is allowed. Labels begin with prefix, so that the code can
    stand inside another filter's."""
    code = [(BPF_LD_W_ABS, 4, None, None)]  # seccomp_data.arch
    for audit in numbers:
        code.append((BPF_JEQ_K, audit, "%sarch-%x" % (prefix, audit), None))
    code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
    for audit, calls in numbers.items():
        code += ["%sarch-%x" % (prefix, audit), (BPF_LD_W_ABS, 0, None, None)]  # seccomp_data.nr
        code += [(BPF_JEQ_K, number, prefix + "matched", None) for number in sorted(calls)]
        code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
    return code + [prefix + "matched", (BPF_RET_K, action, None, None)]


def filter_program(code):
    """The code, assembled, as the kernel takes it, and the array it points into: keep both alive
    while the program is in use."""
    assembled = assemble(code)
    filters = (SockFilter * len(assembled))(*[SockFilter(*c) for c in assembled])
    return SockFprog(len(assembled), filters), filters


class ListenerHandover:
    """The filter goes on in the forked child just before exec (install) and its listener comes
    over a socket pair to the sandbox (receive, right after the fork). what names the filter in
    messages ("the floor")."""

    def __init__(self, what):
        self.what = what
        self.parent_socket, self.child_socket = socket.socketpair(socket.AF_UNIX,
                                                                  socket.SOCK_STREAM)

    def install(self, libc, program):
        """In the child: returns an error text, or None when the filter is on and its listener
        handed over. Nothing the child does afterwards may wait for a listener that is not there
        yet: the descriptor goes over before its next call."""
        self.parent_socket.close()
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            return "PR_SET_NO_NEW_PRIVS failed (errno %d)" % ctypes.get_errno()
        listener = libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, ctypes.byref(program))
        if listener < 0:
            return "%s's seccomp filter was refused (errno %d)" % (self.what, ctypes.get_errno())
        socket.send_fds(self.child_socket, [b"L"], [listener])
        os.close(listener)
        self.child_socket.close()
        return None

    def receive(self):
        """In the sandbox: the listener's descriptor, or None when the child failed first."""
        self.child_socket.close()
        self.parent_socket.settimeout(10)
        try:
            _, fds, _, _ = socket.recv_fds(self.parent_socket, 1, 1)
        except (OSError, socket.timeout):
            fds = []
        self.parent_socket.close()
        if not fds:
            return None
        os.set_inheritable(fds[0], False)
        return fds[0]

    def close(self):
        """Neither side is used: another filter's listener serves the calls."""
        self.parent_socket.close()
        self.child_socket.close()


def serve_notifications(libc, listener, decide):
    """Answers each notification of listener until no process under its filter is left, then
    closes it. decide(notif) gives 0 to let the call go on, an errno to fail it with, or None to
    leave the caller waiting for good (it is being killed)."""
    notif, resp = SeccompNotif(), SeccompNotifResp()
    poller = select.poll()
    poller.register(listener, select.POLLIN)
    while True:
        events = poller.poll(1000)
        if not events:
            continue
        if events[0][1] & (select.POLLHUP | select.POLLERR | select.POLLNVAL) and \
                not events[0][1] & select.POLLIN:
            os.close(listener)
            return
        ctypes.memset(ctypes.byref(notif), 0, ctypes.sizeof(notif))
        if libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, ctypes.byref(notif)) != 0:
            continue  # the caller died meanwhile, or a signal
        error = decide(notif)
        if error is None:
            continue
        resp.id, resp.val = notif.id, 0
        resp.error, resp.flags = (0, SECCOMP_USER_NOTIF_FLAG_CONTINUE) if error == 0 else \
            (-error, 0)
        libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, ctypes.byref(resp))
