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

The tables are tools/harness/kernel-floor/linux-RELEASE.json, built by tools/harness/kernel-floor/make-table.
"""

import ctypes
import json
import os
import re
import threading

from sandboxlib.seccomp import (BPF_JA, BPF_JEQ_K, BPF_JGT_K, BPF_JSET_K, BPF_LD_W_ABS,
                              BPF_RET_K, SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF,
                              Faults, ListenerHandover, filter_program, serve_notifications)

# The tables sit beside the tool that builds them, outside the package.
HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES = os.path.join(HARNESS, "kernel-floor")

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
# The floor's seccomp program

NATIVE_ARCHES = ("x86_64", "i386")  # the audit architectures of an x86-64 host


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


SYS_PTRACE = 101  # x86-64, the sandbox's own architecture
PTRACE_TRACEME, PTRACE_PEEKDATA, PTRACE_POKEDATA, PTRACE_GETREGS, PTRACE_DETACH = 0, 2, 5, 12, 17
RSP = 19  # index of rsp in struct user_regs_struct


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
        # One record of the sandbox's faults for the run, the watch's when it rides along.
        self.faults = watch.faults if watch is not None else Faults(self.libc)

    def close(self):
        """As intercept.Watch.close: the hand-over let go, the listener the serving thread's."""
        self.handover.close()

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
        answered, refuses = self.faults.guard("the kernel floor", self.listener, notif,
                                              self.refuses, notif)
        if not answered:
            return None  # the run is being ended as the sandbox's fault
        if self.watch is not None and not refuses:
            return self.watch.handle(notif, self.listener)
        answered, error = self.faults.guard("the kernel floor", self.listener, notif,
                                            self.answer, notif)
        return error if answered and error is not None else None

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
