"""Seccomp filters whose listener the sandbox serves (SECCOMP_RET_USER_NOTIF).

Both the kernel floor (kernel_floor.py) and the cut points' watch (intercept.py) stop some of the
upgrader's calls and answer them from a thread of the sandbox's PID 1. This module holds what
they share: the classic BPF assembler, the filter that hands a set of calls to the listener, the
hand-over of the listener from the forked child to the sandbox, and the loop that serves it.
"""

import collections
import ctypes
import errno
import os
import select
import signal
import socket
import threading
import time
import traceback

from sandboxlib.common import SandboxFault

BPF_LD_W_ABS, BPF_JEQ_K, BPF_JGT_K, BPF_JSET_K, BPF_RET_K = 0x20, 0x15, 0x25, 0x45, 0x06
BPF_JA = 0x05
SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF = 0x7FFF0000, 0x7FC00000
SECCOMP_RET_ERRNO = 0x00050000

SYS_SECCOMP = 317  # x86-64, the sandbox's own architecture
SYS_SENDMSG = 46
AUDIT_ARCH_X86_64 = 0xC000003E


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
# Once the listener has received a call, only a fatal signal ends the caller's wait (Linux 5.19).
SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV = 1 << 5
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
PR_SET_NO_NEW_PRIVS = 38


def calls_code(numbers, action, prefix):
    """The calls of numbers ({audit arch: call numbers, or None for every call of it but, on
    x86-64, sendmsg: the hand-over's, ListenerHandover.install}) get
    action (a SECCOMP_RET_ value); every other call and architecture is allowed. Labels begin
    with prefix, so that the code can stand inside another filter's."""
    code = [(BPF_LD_W_ABS, 4, None, None)]  # seccomp_data.arch
    for audit in numbers:
        code.append((BPF_JEQ_K, audit, "%sarch-%x" % (prefix, audit), None))
    code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
    for audit, calls in numbers.items():
        if calls is None:
            # One test per number would put the last ones out of a jump's reach. The sandbox's
            # own sendmsg, which hands the listener over, comes before the listener is there:
            # held, it would wait for ever.
            code.append("%sarch-%x" % (prefix, audit))
            if audit == AUDIT_ARCH_X86_64:
                code += [(BPF_LD_W_ABS, 0, None, None),
                         (BPF_JEQ_K, SYS_SENDMSG, prefix + "every-allowed", None)]
            code += [(BPF_JA, prefix + "matched", None, None)]
            if audit == AUDIT_ARCH_X86_64:
                code += [prefix + "every-allowed", (BPF_RET_K, SECCOMP_RET_ALLOW, None, None)]
            continue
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
        # A call waiting for the listener is otherwise ended by any signal with a handler, and
        # the kernel gives it EINTR (or makes it again) without having made it: the shell whose
        # child ends in the meantime (SIGCHLD) loses its close of a pipe's end, and its command
        # substitution then waits for ever. On a device these calls are never interrupted.
        listener = libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, ctypes.byref(program))
        if listener < 0 and ctypes.get_errno() == errno.EINVAL:
            # A host older than 5.19 lacks the flag: its calls wait interruptibly, as before,
            # which a loaded host can turn into a hung shell, but the run can still be made.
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
        # No time limit: the child either sends the descriptor or lets go of its end, by exiting
        # or by its exec (the pair is close-on-exec), and then this reads the end of the stream.
        # Setting up the child can take seconds on a loaded host; a hang is the outer part's to
        # end (its own time limit, a sandbox error).
        self.child_socket.close()
        try:
            _, fds, _, _ = socket.recv_fds(self.parent_socket, 1, 1)
        except OSError:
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


def still_waiting(libc, listener, notif):
    """Whether the process that stopped in the call of notif still waits there, so that what was
    read from its memory was its own (libc's ioctl taking a pointer as its third argument)."""
    ident = ctypes.c_uint64(notif.id)
    return libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID,
                      ctypes.byref(ident)) == 0


class Faults:
    """The faults of the sandbox's own code met by a listener while a call waited: an observer's,
    the cut points', the kernel floor's. The first ends the run at once (every process of the
    namespace killed, as at a cut) and the run then ends as a sandbox error (check): what the
    upgrader did after it would have been seen wrongly or not at all. A process that died while
    its call was being looked at (its memory and /proc entries gone) is no fault: its call
    never happens."""

    def __init__(self, libc):
        self.libc = libc
        self.lock = threading.Lock()
        self.first = None  # (where, traceback)

    def guard(self, where, listener, notif, action, *args):
        """(True, what action(*args) returned); (False, None) when it raised with the caller
        still waiting, and (True, None) when the caller is gone."""
        try:
            return True, action(*args)
        except Exception:
            if not still_waiting(self.libc, listener, notif):
                return True, None  # nothing was missed: the call never happens
            self.met(where, traceback.format_exc())
            return False, None

    def met(self, where, trace):
        with self.lock:
            if self.first is None:
                self.first = (where, trace)
        # Only as PID 1 of the sandbox's namespace, where -1 means the device's processes.
        if os.getpid() == 1:
            try:
                os.kill(-1, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def check(self):
        if self.first is not None:
            where, trace = self.first
            last = trace.strip().splitlines()[-1] if trace.strip() else "?"
            raise SandboxFault("a fault of the sandbox's own code in %s, while the upgrader's "
                               "run was watched (%s); the run says nothing about the upgrader"
                               % (where, last), trace)


# How much processor time a process that a call signals may spend running, while the call waits
# for it to stop: one that computes that long is making no call the signal could end. Processor
# time, not time on the clock: on a loaded host a process can stay ready to run, without running,
# for longer than any fixed wait, and the signal would then meet the call it is about to make.
SETTLE_CPU_SECONDS = 2
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Answer:
    """What decide gives for a call that is answered without being made: the caller takes value
    for the call's result (the watchdog stand-in's ioctl: intercept.py)."""

    def __init__(self, value=0):
        self.value = value


def serve_notifications(libc, listener, decide, signalled=None):
    """Answers each notification of listener until no process under its filter is left, then
    closes it. decide(notif) gives 0 to let the call go on, an errno to fail it with, an Answer
    to answer it without making it, or None to leave the caller waiting for good (it is being
    killed).

    A received call waits killably (SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV); one not received
    yet is still ended by a signal, without being made. Letting a call go on can send one (a
    child's exit is its parent's SIGCHLD): signalled(notif) names the /proc/PID/stat of the
    process its call signals, or None. That process may not be running meanwhile, lest it start
    a call the signal then ends, and every call waiting is received before one is let go on."""
    resp = SeccompNotifResp()
    poller = select.poll()
    poller.register(listener, select.POLLIN)
    received = collections.deque()

    def receive(timeout):
        """Every call now waiting, after waiting up to timeout ms for the first; False once no
        process is left under the filter."""
        for events in iter(lambda: poller.poll(timeout), []):
            if events[0][1] & (select.POLLHUP | select.POLLERR | select.POLLNVAL) and \
                    not events[0][1] & select.POLLIN:
                return False
            notif = SeccompNotif()
            # Fails when the caller died meanwhile; no call then waits to be received.
            if libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, ctypes.byref(notif)) == 0:
                received.append(notif)
            timeout = 0
        return True

    while True:
        while not received:
            if not receive(1000):
                os.close(listener)
                return
        notif = received.popleft()
        error = decide(notif)
        if error is None:
            continue
        goes_on = not isinstance(error, Answer) and error == 0
        stat = signalled(notif) if signalled is not None and goes_on else None
        first = None
        while True:
            ran = running_ticks(stat) if stat is not None else None
            if not receive(0):
                os.close(listener)
                return
            if ran is None:
                break
            if first is None:
                first = ran
            elif ran - first > SETTLE_CPU_SECONDS * CLOCK_TICKS:
                break
            time.sleep(0.001)
        resp.id, resp.val = notif.id, 0
        if isinstance(error, Answer):
            resp.val, resp.error, resp.flags = error.value, 0, 0
        else:
            resp.error, resp.flags = (0, SECCOMP_USER_NOTIF_FLAG_CONTINUE) if goes_on else \
                (-error, 0)
        libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, ctypes.byref(resp))


def running_ticks(stat):
    """The processor time (clock ticks, user and system) of the process of a /proc/PID/stat file
    while it is running or ready to run; None when it is not, or is gone."""
    try:
        with open(stat) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        if fields[0] != "R":
            return None
        return int(fields[11]) + int(fields[12])  # utime and stime, the 14th and 15th fields
    except (OSError, IndexError, ValueError):
        return None
