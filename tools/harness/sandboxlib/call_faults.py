"""System calls made to fail (--fail CALL:N:ERRNO, --fail-command PATTERN:CALL:N:ERRNO).

A fault fails one occurrence of one call with an errno, through the run's call watch
(intercept.Watch, or the kernel floor's listener that serves it), as one of its observers: the
caller waits in the call, and the listener answers -ERRNO in place of making it. Under the floor
a call that the floor refuses is answered there and never seen here, so it is not counted.

  --fail              the N-th (from 1) such call of the upgrader's own process.
  --fail-command      the N-th such call met in the processes of the commands whose text (as
                      the upgrader gave it to the shell, the text /.sandbox/commands notes)
                      matches PATTERN, an fnmatch glob against the whole text; counted over all
                      of them in the order met, so that N=1 fails it in the first matching
                      command only and a retry of that command is not failed again.

A command's processes are the process the upgrader forked that executed /bin/sh -c TEXT, and
its descendants: pids followed up their parents, never names. The command's calls begin where
the sandbox's /bin/sh, which notes the text, executes the real shell: that execve is the
command's execve 1 (a fault there is a shell that could not start), and the shell executing a
utility, in its own place or in a child, is execve 2. The execution of /bin/sh and the noting
before it are the sandbox's, none of the command's. A process whose parents ended before its
first watched call has none of them left to be followed to, and belongs to no command.

Calls whose fake result would tell the caller something no kernel does are refused, with the
reason (UNFAITHFUL); under an emulator the calls are the emulator's, so faults need a native
upgrader.
"""

import ctypes
import dataclasses
import errno
import fnmatch
import os
import time

from sandboxlib import intercept, result, seccomp
from sandboxlib.common import SandboxError, cut_options
from sandboxlib.config import CallFault

OPTION, COMMAND_OPTION = "--fail", "--fail-command"
SHELL = "/bin/sh"
EXEC_CALLS = ("execve", "execveat")

CANNOT_FAIL = "it cannot fail: the caller takes whatever it returns for its result"
NEVER_RETURNS = "it never returns, so there is no caller to give an error to"
# The calls a fault refuses: each one's fake -errno would misrepresent what Linux does.
UNFAITHFUL = {
    "close": "Linux frees the descriptor even when close reports an error; a fault, which "
             "leaves it open, is a state no kernel gives",
    "exit": NEVER_RETURNS,
    "exit_group": NEVER_RETURNS,
    "brk": "it reports a failure by returning the old break, never an errno",
    "rt_sigreturn": "it restores the interrupted context and has no result of its own",
    "sigreturn": "it restores the interrupted context and has no result of its own",
    "restart_syscall": "the kernel makes it in place of an interrupted call, not the program",
    "sync": "it cannot fail (its C function returns nothing): a fault would only skip the "
            "flush, unseen",
    "umask": CANNOT_FAIL,
    "alarm": CANNOT_FAIL,
    "set_tid_address": CANNOT_FAIL,
    "getpid": CANNOT_FAIL, "getppid": CANNOT_FAIL, "gettid": CANNOT_FAIL,
    "getpgrp": CANNOT_FAIL,
    "getuid": CANNOT_FAIL, "geteuid": CANNOT_FAIL, "getgid": CANNOT_FAIL, "getegid": CANNOT_FAIL,
    "getuid32": CANNOT_FAIL, "geteuid32": CANNOT_FAIL, "getgid32": CANNOT_FAIL,
    "getegid32": CANNOT_FAIL,
}
# The upgrader's own process executes nothing but itself, at the sandbox's start of it.
UNFAITHFUL_OWN = {name: "the upgrader's own process executes no program but itself, when the "
                        "sandbox starts it; a command's executions: %s" % COMMAND_OPTION
                  for name in EXEC_CALLS}


def parse(text, option):
    """The fault that an option's text asks for, as the configuration holds it; SandboxError,
    one line, when the text is not one or the call cannot be failed faithfully."""
    fields = 4 if option == COMMAND_OPTION else 3
    usage = "%s takes %sCALL:N:ERRNO, not %r" % (option, "PATTERN:" if fields == 4 else "",
                                                  text)
    parts = text.rsplit(":", fields - 1)
    if len(parts) != fields or not all(parts):
        raise SandboxError(usage)
    pattern = parts[0] if fields == 4 else None
    call, occurrence, name = parts[-3:]
    if not any(intercept.call_numbers((call,)).values()):
        raise SandboxError("%s: no system call %r in the call table" % (option, call))
    reason = UNFAITHFUL.get(call) or (UNFAITHFUL_OWN.get(call) if option == OPTION else None)
    if reason:
        raise SandboxError("%s cannot fail %s: %s" % (option, call, reason))
    if not occurrence.isdigit() or int(occurrence) < 1:
        raise SandboxError("%s: N must be a number from 1, not %r" % (option, occurrence))
    if name.isdigit():
        number = int(name)
        if not 0 < number < 4096:
            raise SandboxError("%s: an errno is from 1 to 4095, not %s" % (option, name))
    elif getattr(errno, name, None) in errno.errorcode and name.startswith("E"):
        number = getattr(errno, name)
    else:
        raise SandboxError("%s: no errno named %r" % (option, name))
    return CallFault(option=option, text=text, pattern=pattern, call=call,
                     occurrence=int(occurrence), errno=number,
                     errno_name=errno.errorcode.get(number, str(number)))


def check(args):
    """Refuses what faults cannot go with."""
    given = [OPTION] * bool(args.fail) + [COMMAND_OPTION] * bool(args.fail_command)
    if not given:
        return
    if args.emulator:
        raise SandboxError("%s needs a native upgrader: under --emulator the system calls are "
                           "the emulator's, not the upgrader's" % given[0])
    if os.uname().machine != "x86_64":
        raise SandboxError("%s watches the calls of x86-64 and i386; this machine is %s"
                           % (given[0], os.uname().machine))
    cutting = cut_options(args)
    if cutting:
        raise SandboxError("%s and %s cannot be combined" % (given[0], cutting[0]))


def parent_and_start(proc, pid):
    fields = intercept.stat_fields(proc, pid)
    return int(fields[1]), int(fields[19])  # ppid and starttime, the 4th and 22nd fields


class Observer:
    """Counts the calls of the faults (parse's records) and fails the occurrence each asks for;
    observe is called from the watch's listener with the caller stopped in the call."""

    def __init__(self, root, faults):
        self.proc = root + "/proc"
        # What the run did with each: the configuration's fields, and its own.
        self.faults = [dict(dataclasses.asdict(f), met=0, failed=None) for f in faults]
        self.by_command = any(f.pattern is not None for f in faults)
        names = {f.call for f in faults} | (set(EXEC_CALLS) if self.by_command else set())
        self.calls = intercept.call_numbers(tuple(sorted(names)))  # {audit: {number: name}}
        self.words_of = intercept.word_sizes()
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        # pid of a command's first process: [its start time, the text, whether the real shell
        # has been executed (the command's calls have begun)]
        self.commands = {}
        self.started = time.time()

    def numbers(self):
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def observe(self, notif, listener, upgrader):
        """The errno to fail the call with, or None. What raises here is the watch's to judge
        (intercept.Faults): a caller that died meanwhile is none of the sandbox's faults."""
        name = self.calls.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        if name is None:
            return None
        pid, text = notif.pid, None
        if pid != upgrader:
            if not self.by_command or self.starts_command(notif, name, upgrader):
                return None
            text = self.command_of(pid, name, upgrader)
            if text is None:
                return None
        matching = [f for f in self.faults if f["call"] == name and
                    (f["pattern"] is None if pid == upgrader else
                     f["pattern"] is not None and fnmatch.fnmatchcase(text, f["pattern"]))]
        # A caller gone meanwhile never makes its call: it is no occurrence.
        if not matching or not seccomp.still_waiting(self.libc, listener, notif):
            return None
        decision = None
        for fault in matching:
            fault["met"] += 1
            if fault["met"] == fault["occurrence"]:
                fault["failed"] = self.failed(pid, text)
                if decision is None:
                    decision = fault["errno"]
        return decision

    def starts_command(self, notif, name, upgrader):
        """Whether the call is the execution of /bin/sh -c TEXT by a child of the upgrader that
        is no command yet: it starts the command TEXT, and is none of its calls."""
        if name != "execve":
            return False
        pid = notif.pid
        parent, start = parent_and_start(self.proc, pid)
        if parent != upgrader or self.commands.get(pid, (None,))[0] == start:
            return False
        word = self.words_of.get(notif.data.arch)
        if intercept.read_string(self.proc, pid, notif.data.args[0]) != SHELL or word is None:
            return False
        argv = self.strings(pid, notif.data.args[1], word)
        if len(argv) < 3 or argv[1] != "-c":
            return False
        # As the sandbox's /bin/sh notes it.
        text = argv[3] if argv[2] == "--" and len(argv) >= 4 else argv[2]
        self.commands[pid] = [start, text, False]
        return True

    def command_of(self, pid, name, upgrader):
        """The text of the command whose call this is, or None: up the parents of pid to the
        child of the upgrader that started a command, once its calls have begun."""
        first = pid
        for _ in range(4096):
            try:
                parent, start = parent_and_start(self.proc, pid)
            except OSError:
                if pid == first:
                    raise  # the caller itself: the watch tells whether it is gone
                # An ancestor that ended between two looks (ENOENT, or ESRCH when it was reaped
                # after its stat was opened): its children have a new parent by now, so the
                # walk starts again from the caller.
                pid = first
                continue
            if parent == upgrader:
                known = self.commands.get(pid)
                if known is None or known[0] != start:
                    return None
                if not known[2]:
                    # Still the sandbox's /bin/sh, until it executes the real shell.
                    if pid != first or name not in EXEC_CALLS:
                        return None
                    known[2] = True
                return known[1]
            if parent <= 1:
                return None
            pid = parent
        return None

    def strings(self, pid, address, word):
        texts = []
        for n in range(256):
            data = intercept.read_memory(self.proc, pid, address + n * word, word)
            pointer = int.from_bytes(data, "little") if len(data) == word else 0
            if pointer == 0:
                break
            texts.append(intercept.read_string(self.proc, pid, pointer, 1 << 16) or "")
        return texts

    def failed(self, pid, text):
        try:
            with open("%s/%d/comm" % (self.proc, pid)) as f:
                process = f.read().rstrip("\n")
        except OSError:
            process = "?"
        return result.ordered(result.FAILED_CALL_FIELDS, {
            "pid": pid, "process": process, "command": text,
            "at": round(max(time.time() - self.started, 0.0), 3)})

    def record(self):
        """The call_faults record: one entry per fault (result.CALL_FAULT_FIELDS)."""
        return [result.ordered(result.CALL_FAULT_FIELDS, dict(f, came=f["failed"] is not None))
                for f in self.faults]


def describe(fault, show=str):
    """One line of the text report on a fault; show: how a text is to be shown."""
    call = "%s %s" % (fault["call"], fault["occurrence"])
    where = ("of the commands matching %s" % show(fault["pattern"])
             if fault["pattern"] is not None else None)
    asked = "%s %s" % (fault["option"], show(fault["text"]))
    if fault["came"]:
        failed = fault["failed"]
        return "%s: came: %s failed with %s (%s, pid %d%s)" % (
            asked, "the upgrader's own " + call if fault["pattern"] is None else
            call + " " + where, fault["errno_name"], show(failed["process"]),
            failed["pid"], ", in the command %s" % show(failed["command"])
            if failed["command"] is not None else "")
    return ("%s: never came: %s were %d, fewer than %d; nothing was failed, so how the run "
            "ended is no failure of the upgrader's at this fault"
            % (asked, "the upgrader's own %s calls" % fault["call"] if fault["pattern"] is None
               else "the %s calls of the commands matching %s" % (fault["call"],
                                                                    show(fault["pattern"])),
               fault["met"], fault["occurrence"]))
