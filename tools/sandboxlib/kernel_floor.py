"""The system-call floor of an old kernel for tools/sandbox (--kernel-floor RELEASE).

The device runs Linux 2.6.35 and the tests a 6.x kernel, whose every newer call a C library may
try first and whose newer *at flags it may pass. This module makes the kernel look like the old
release to the upgrader and everything it starts:

- Native runs: a seccomp filter, installed just before the upgrader is executed and inherited by
  its children, hands every call the release lacks (and every *at call with a flag the release
  does not know) to a listener thread in the sandbox's PID 1 (SECCOMP_RET_USER_NOTIF). The
  listener answers ENOSYS, or EINVAL for the flags, as the old kernel would, and counts each
  refusal by process name, architecture and call. The program sees only the answer.
- A 32-bit x86 upgrader has its vDSO hidden (the AT_SYSINFO_EHDR entry of its auxiliary vector
  becomes AT_IGNORE at the exec stop), since the device's ARM kernel has none: the C library then
  makes the time calls as system calls, which the filter sees.
- Emulated runs (qemu-user): a filter on qemu would judge qemu's own host calls, so the guest's
  calls are read from qemu's -strace log instead and compared with the ARM table.

The tables are tools/kernel-floor/linux-RELEASE.json, built by tools/kernel-floor/make-table.
"""

import collections
import ctypes
import json
import os
import re
import select
import socket
import threading
import time

# The tables sit beside the tool that builds them, outside the package.
TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES = os.path.join(TOOLS, "kernel-floor")

X32_BIT = 0x40000000
ENOSYS, EINVAL = 38, 22
ERRNO_NAMES = {ENOSYS: "ENOSYS", EINVAL: "EINVAL"}


class FloorError(Exception):
    pass


def releases():
    return sorted(name[len("linux-"):-len(".json")] for name in os.listdir(TABLES)
                  if name.startswith("linux-") and name.endswith(".json"))


class Table:
    """One release's calls: per architecture the last number of the floor, the calls after it,
    and the *at calls whose flags the release checks."""

    def __init__(self, release):
        path = os.path.join(TABLES, "linux-%s.json" % release)
        if not os.path.isfile(path):
            raise FloorError("no table for Linux %s (tables: %s)"
                             % (release, ", ".join(releases()) or "none"))
        with open(path) as f:
            data = json.load(f)
        self.release = data["release"]
        self.newer_flags = {name: v["value"] for name, v in data["newer_flags"].items()}
        self.arches = data["architectures"]
        self.by_audit = {a["audit_arch"]: name for name, a in self.arches.items()}
        self.after = {}
        self.names = {}
        self.flag_calls = {}
        for name, arch in self.arches.items():
            after = {c["number"]: c for c in arch["after"] + arch.get("private_after", [])}
            self.after[name] = after
            numbers = dict(arch["within"])
            numbers.update(arch.get("private_within", {}))
            numbers.update({c["name"]: c["number"] for c in after.values()})
            self.names[name] = numbers
            self.flag_calls[name] = {c["number"]: c for c in arch["flag_calls"]}

    def call_name(self, arch, number):
        if arch in self.after and number in self.after[arch]:
            return self.after[arch][number]["name"]
        for name, n in self.names.get(arch, {}).items():
            if n == number:
                return name
        return None

    def in_floor(self, arch, number):
        a = self.arches[arch]
        if number in a.get("private_within", {}).values():
            return True
        return 0 <= number <= a["last"]

    def flag_names(self, value):
        """Names of the newer flags in value, then the rest in hexadecimal."""
        names = [name for name, bit in sorted(self.newer_flags.items(), key=lambda i: i[1])
                 if value & bit]
        rest = value & ~sum(self.newer_flags.values())
        if rest:
            names.append("0x%x" % rest)
        return names


# ---------------------------------------------------------------------------------------------
# The seccomp program

BPF_LD_W_ABS, BPF_JEQ_K, BPF_JGT_K, BPF_JSET_K, BPF_RET_K = 0x20, 0x15, 0x25, 0x45, 0x06
BPF_JA = 0x05
SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF = 0x7FFF0000, 0x7FC00000
NATIVE_ARCHES = ("x86_64", "i386")  # the audit architectures of an x86-64 host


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
            raise FloorError("seccomp jump out of range")
        out.append((op, jt, jf, k & 0xFFFFFFFF))
    return out


def filter_code(table, then=None):
    """The filter's code, as assemble takes it: per audit architecture, every number past the
    floor (on x86-64 the x32 range, bit 0x40000000, too) and every flags argument with a bit the
    release does not know go to the listener; the rest is allowed. Any other architecture goes
    to the listener whole (ENOSYS).
    then: code (labels as assemble takes them, none beginning "floor-") that judges what the
    floor allows, in place of allowing it: a task can have only one listener, and the cut
    points' watch (intercept.Watch) needs one too."""
    allow = (BPF_RET_K, SECCOMP_RET_ALLOW, None, None) if then is None else \
        (BPF_JA, "floor-then", None, None)
    code = [(BPF_LD_W_ABS, 4, None, None)]  # seccomp_data.arch
    for arch in NATIVE_ARCHES:
        code.append((BPF_JEQ_K, table.arches[arch]["audit_arch"], arch, None))
    code.append((BPF_RET_K, SECCOMP_RET_USER_NOTIF, None, None))
    for arch in NATIVE_ARCHES:
        code += [arch, (BPF_LD_W_ABS, 0, None, None),  # seccomp_data.nr
                 (BPF_JGT_K, table.arches[arch]["last"], "refuse", None)]
        for rule in table.arches[arch]["flag_calls"]:
            code.append((BPF_JEQ_K, rule["number"], "%s-%s" % (arch, rule["name"]), None))
        code.append(allow)
    for arch in NATIVE_ARCHES:
        for rule in table.arches[arch]["flag_calls"]:
            # The low half of args[i] (little-endian): the kernel reads the flags as an int.
            code += ["%s-%s" % (arch, rule["name"]),
                     (BPF_LD_W_ABS, 16 + 8 * rule["argument"], None, None),
                     (BPF_JSET_K, ~rule["known"], "refuse", None),
                     allow]
    code += ["refuse", (BPF_RET_K, SECCOMP_RET_USER_NOTIF, None, None)]
    if then is not None:
        code += ["floor-then"] + then
    return code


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

SYS_SECCOMP, SYS_PTRACE = 317, 101  # x86-64, the sandbox's own architecture
SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 1 << 3
# Once the listener has received a call, only a fatal signal ends the caller's wait (Linux 5.19).
SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV = 1 << 5
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
PR_SET_NO_NEW_PRIVS = 38
PTRACE_TRACEME, PTRACE_PEEKDATA, PTRACE_POKEDATA, PTRACE_GETREGS, PTRACE_DETACH = 0, 2, 5, 12, 17
RSP = 19  # index of rsp in struct user_regs_struct


# ---------------------------------------------------------------------------------------------
# A filter whose listener the sandbox serves: shared by the floor and the watch (intercept.py)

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
        # A call waiting for the listener is otherwise ended by any signal with a handler, and
        # the kernel gives it EINTR (or makes it again) without having made it: the shell whose
        # child ends in the meantime (SIGCHLD) loses its close of a pipe's end, and its command
        # substitution then waits for ever. On a device these calls are never interrupted.
        listener = libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER |
                                SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, ctypes.byref(program))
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


# How long a call that signals another process waits for that process to stop running.
SETTLE_SECONDS = 2


def serve_notifications(libc, listener, decide, signalled=None):
    """Answers each notification of listener until no process under its filter is left, then
    closes it. decide(notif) gives 0 to let the call go on, an errno to fail it with, or None to
    leave the caller waiting for good (it is being killed).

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
        stat = signalled(notif) if signalled is not None and error == 0 else None
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            running = stat is not None and is_running(stat)
            if not receive(0):
                os.close(listener)
                return
            if not running or time.monotonic() > deadline:
                break
            time.sleep(0.001)
        resp.id, resp.val = notif.id, 0
        resp.error, resp.flags = (0, SECCOMP_USER_NOTIF_FLAG_CONTINUE) if error == 0 else \
            (-error, 0)
        libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, ctypes.byref(resp))


def is_running(stat):
    """Whether the process of a /proc/PID/stat file is running or ready to run."""
    try:
        with open(stat) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "R"
    except (OSError, IndexError):
        return False


# Native runs: the filter, its listener, the hidden vDSO

def is_i386_elf(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return (len(header) == 20 and header[:4] == b"\x7fELF" and header[4] == 1 and
            header[5] == 1 and int.from_bytes(header[18:20], "little") == 3)  # EM_386


class NativeFloor:
    """Set up before the fork; child() runs in the forked child just before exec, parent() in
    the sandbox right after the fork."""

    def __init__(self, table, proc, hide_vdso, watch=None):
        """watch: an intercept.Watch, whose calls this filter and listener take on as well
        (those the floor does not refuse)."""
        self.table = table
        self.proc = proc  # the namespace's /proc, where the listener's PIDs are
        self.hide_vdso = hide_vdso
        self.vdso_hidden = False
        self.watch = watch
        if watch is not None:
            watch.served_elsewhere()
        self.program, self.filters = filter_program(
            filter_code(table, watch.code() if watch is not None else None))
        self.handover = ListenerHandover("the floor")
        self.refused = {}
        self.lock = threading.Lock()
        # The sandbox starts the upgrader with fexecve, whose execveat (3.19) the filter sends
        # here: that one call of the child goes through, so that the program starts as it does
        # without the floor (its name is the file's, not the descriptor's number).
        self.exec_pid = None
        self.execveat = {c["name"]: c["number"] for c in table.arches["x86_64"]["after"]}[
            "execveat"]
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]

    # --- in the child

    def child(self):
        """Returns an error text, or None when the filter is on and its listener handed over."""
        if self.hide_vdso and self.libc.syscall(SYS_PTRACE, PTRACE_TRACEME, 0, 0, 0) != 0:
            return "PTRACE_TRACEME failed (errno %d)" % ctypes.get_errno()
        return self.handover.install(self.libc, self.program)

    # --- in the sandbox

    def parent(self, pid):
        """Takes the listener from the child and starts answering; with hide_vdso, waits for the
        exec stop and edits the auxiliary vector. Returns False when the child failed first."""
        self.listener = self.handover.receive()
        if self.listener is None:
            return False
        self.exec_pid = pid
        if self.watch is not None:
            self.watch.pid = pid
        self.thread = threading.Thread(
            target=serve_notifications, args=(self.libc, self.listener, self.decide,
                                              self.watch.signalled if self.watch else None),
            daemon=True)
        self.thread.start()
        if self.hide_vdso:
            self.vdso_hidden = self.edit_auxv(pid)
        return True

    def decide(self, notif):
        if (notif.pid == self.exec_pid and notif.data.nr == self.execveat and
                self.table.by_audit.get(notif.data.arch) == "x86_64"):
            self.exec_pid = None
            return 0
        if self.watch is not None and not self.refuses(notif):
            return 0 if self.watch.handle(notif, self.listener) else None
        try:
            return self.answer(notif)
        except Exception:  # the caller waits for an answer whatever went wrong here
            return ENOSYS

    def refuses(self, notif):
        """Whether the filter sent the call here for the floor (not for the watch), as
        filter_code decides."""
        arch = self.table.by_audit.get(notif.data.arch)
        if arch not in NATIVE_ARCHES:
            return True
        nr = notif.data.nr & 0xFFFFFFFF
        if nr > self.table.arches[arch]["last"]:
            return True
        rule = self.table.flag_calls[arch].get(nr)
        return rule is not None and bool(notif.data.args[rule["argument"]] & ~rule["known"] &
                                         0xFFFFFFFF)

    def answer(self, notif):
        """The errno the release gives, after counting the refusal."""
        nr = notif.data.nr & 0xFFFFFFFF
        arch = self.table.by_audit.get(notif.data.arch, "0x%08x" % notif.data.arch)
        flags = None
        error = ENOSYS
        if arch == "x86_64" and nr & X32_BIT:
            arch, name = "x32", None
        elif arch not in NATIVE_ARCHES:
            name = None  # the filter refuses another architecture whole
        else:
            name = self.table.call_name(arch, nr)
            rule = self.table.flag_calls[arch].get(nr)
            if rule is not None:
                flags = notif.data.args[rule["argument"]] & 0xFFFFFFFF
                error = EINVAL
        try:
            with open("%s/%d/comm" % (self.proc, notif.pid)) as f:
                process = f.read().rstrip("\n")
        except OSError:
            process = "?"
        key = (process, arch, name, nr, error, flags)
        with self.lock:
            self.refused[key] = self.refused.get(key, 0) + 1
        return error

    def edit_auxv(self, pid):
        """At the exec stop of a 32-bit tracee: AT_SYSINFO_EHDR (33) becomes AT_IGNORE (1), so
        that the C library finds no vDSO; AT_SYSINFO, the call entry, stays. Then detach."""
        libc = self.libc
        _, status = os.waitpid(pid, 0)
        while os.WIFSTOPPED(status) and os.WSTOPSIG(status) != 5:  # SIGTRAP of the exec
            libc.syscall(SYS_PTRACE, 7, pid, 0, os.WSTOPSIG(status))  # PTRACE_CONT
            _, status = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(status):
            raise FloorError("the upgrader ended before it was executed (status %d); see its "
                             "standard error" % status)
        word = ctypes.c_ulong()

        def peek32(address):
            aligned = address & ~7
            if libc.syscall(SYS_PTRACE, PTRACE_PEEKDATA, pid, ctypes.c_ulong(aligned),
                            ctypes.byref(word)) != 0:
                raise FloorError("PTRACE_PEEKDATA failed (errno %d)" % ctypes.get_errno())
            return (word.value >> (8 * (address - aligned))) & 0xFFFFFFFF

        hidden = False
        try:
            regs = (ctypes.c_ulonglong * 27)()
            if libc.syscall(SYS_PTRACE, PTRACE_GETREGS, pid, 0, ctypes.byref(regs)) != 0:
                raise FloorError("PTRACE_GETREGS failed (errno %d)" % ctypes.get_errno())
            sp = regs[RSP] & 0xFFFFFFFF
            argc = peek32(sp)
            pointer = sp + 4 * (argc + 2)  # past argc, argv and its NULL
            while peek32(pointer) != 0:  # the environment
                pointer += 4
            pointer += 4  # its NULL
            for _ in range(64):  # the auxiliary vector, pairs up to AT_NULL
                kind = peek32(pointer)
                if kind == 0:
                    break
                if kind == 33:  # AT_SYSINFO_EHDR
                    aligned = pointer & ~7
                    libc.syscall(SYS_PTRACE, PTRACE_PEEKDATA, pid, ctypes.c_ulong(aligned),
                                 ctypes.byref(word))
                    shift = 8 * (pointer - aligned)
                    value = (word.value & ~(0xFFFFFFFF << shift)) | (1 << shift)  # AT_IGNORE
                    if libc.syscall(SYS_PTRACE, PTRACE_POKEDATA, pid, ctypes.c_ulong(aligned),
                                    ctypes.c_ulong(value)) != 0:
                        raise FloorError("PTRACE_POKEDATA failed (errno %d)"
                                         % ctypes.get_errno())
                    hidden = True
                pointer += 8
        finally:
            libc.syscall(SYS_PTRACE, PTRACE_DETACH, pid, 0, 0)
        return hidden

    def record(self):
        with self.lock:
            items = sorted(self.refused.items(), key=lambda i: (i[0][0], i[0][1], i[0][3]))
        refused = []
        for (process, arch, name, nr, error, flags), count in items:
            entry = {"process": process, "arch": arch, "call": name, "number": nr,
                     "errno": ERRNO_NAMES[error], "count": count}
            if flags is not None:
                entry["flags"] = flags
                entry["flag_names"] = self.table.flag_names(flags)
            refused.append(entry)
        return {"release": self.table.release, "mode": "native",
                "vdso_hidden": self.vdso_hidden, "refused": refused}


# ---------------------------------------------------------------------------------------------
# Emulated runs: the guest's calls from qemu's trace

TRACE_CALL = re.compile(r"(?:^|(?<=\)))(\d+) ([A-Za-z_][A-Za-z0-9_]*)\(", re.M)
TRACE_UNKNOWN = re.compile(r"^(\d+) Unknown syscall (\d+)", re.M)
AT_NAMES = {"AT_SYMLINK_NOFOLLOW": 0x100, "AT_REMOVEDIR": 0x200, "AT_SYMLINK_FOLLOW": 0x400,
            "AT_NO_AUTOMOUNT": 0x800, "AT_EMPTY_PATH": 0x1000, "AT_EACCESS": 0x200}


def split_arguments(text):
    """The top-level arguments of a traced call, from just after its "(" to its ")"."""
    arguments, current, depth, quoted, escaped = [], "", 0, False, False
    for c in text:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "({[":
            depth += 1
        elif c in ")}]":
            if depth == 0:
                arguments.append(current)
                return arguments
            depth -= 1
        elif c == "," and depth == 0:
            arguments.append(current)
            current = ""
            continue
        current += c
    arguments.append(current)
    return arguments


def flag_value(text):
    value = 0
    for token in text.strip().split("|"):
        token = token.strip()
        if token in AT_NAMES:
            value |= AT_NAMES[token]
        else:
            try:
                value |= int(token, 0)
            except ValueError:
                return None
    return value


def read_trace(text, table, arch="arm"):
    """The guest's calls past the floor in a qemu -strace log, their flags past the floor on the
    *at calls that check them, the names the table does not know, and the PIDs seen."""
    calls, flags, unknown, pids = {}, {}, {}, set()
    names = table.names[arch]
    flag_rules = {c["name"]: c for c in table.arches[arch]["flag_calls"]}
    for m in TRACE_CALL.finditer(text):
        pid, name = int(m.group(1)), m.group(2)
        pids.add(pid)
        if name not in names:
            unknown[name] = unknown.get(name, 0) + 1
            continue
        number = names[name]
        if not table.in_floor(arch, number):
            calls[number] = calls.get(number, 0) + 1
        elif name in flag_rules:
            rule = flag_rules[name]
            end = text.find("\n", m.end())
            arguments = split_arguments(text[m.end():end if end >= 0 else len(text)])
            if len(arguments) > rule["argument"]:
                value = flag_value(arguments[rule["argument"]])
                if value is not None and value & ~rule["known"]:
                    key = (number, value)
                    flags[key] = flags.get(key, 0) + 1
    for m in TRACE_UNKNOWN.finditer(text):
        pids.add(int(m.group(1)))
        number = int(m.group(2))
        if not table.in_floor(arch, number):
            calls[number] = calls.get(number, 0) + 1
    after = table.after[arch]
    return {
        "release": table.release, "mode": "emulated", "arch": arch,
        "guest_calls": [{"call": table.call_name(arch, n), "number": n,
                         "since": after[n]["since"] if n in after else None, "count": c}
                        for n, c in sorted(calls.items())],
        "guest_flags": [{"call": table.call_name(arch, n), "number": n, "flags": v,
                         "flag_names": table.flag_names(v), "count": c}
                        for (n, v), c in sorted(flags.items())],
        "unknown_names": [{"name": k, "count": v} for k, v in sorted(unknown.items())],
        "guest_pids": len(pids),
    }


# ---------------------------------------------------------------------------------------------
# Report

def report_lines(record):
    """The readable form of a kernel_floor record."""
    lines = ["Kernel floor: Linux %s (%s)" % (record["release"], record["mode"])]
    if record["mode"] == "native":
        lines.append("  vDSO hidden: %s" % ("yes" if record["vdso_hidden"] else "no"))
        if not record["refused"]:
            lines.append("  no call was refused")
        for r in record["refused"]:
            call = r["call"] or "call"
            flags = " flags %s" % "|".join(r["flag_names"]) if "flags" in r else ""
            lines.append("  refused %s %s %s (%d)%s: %s, %d time%s"
                         % (r["process"], r["arch"], call, r["number"], flags, r["errno"],
                            r["count"], "" if r["count"] == 1 else "s"))
    else:
        if not record.get("trace_found", True):
            lines.append("  the emulator wrote no trace")
        lines.append("  guest processes traced: %d" % record["guest_pids"])
        if not record["guest_calls"] and not record["guest_flags"]:
            lines.append("  the guest made no call past the floor")
        for c in record["guest_calls"]:
            lines.append("  guest called %s (%d, since %s): %d time%s"
                         % (c["call"] or "call", c["number"], c["since"] or "?", c["count"],
                            "" if c["count"] == 1 else "s"))
        for c in record["guest_flags"]:
            lines.append("  guest called %s (%d) with %s: %d time%s"
                         % (c["call"], c["number"], "|".join(c["flag_names"]), c["count"],
                            "" if c["count"] == 1 else "s"))
        for u in record["unknown_names"]:
            lines.append("  traced name not in the table: %s (%d)" % (u["name"], u["count"]))
    return lines
