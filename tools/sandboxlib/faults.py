"""The fault matrix: --fault-matrix.

A run is first watched uninterrupted with every system call of the upgrader's own process handed
over (CallRecorder): the calls it made, in order, each with its occurrence (the N-th call of that
name). Then each occurrence of each call that can be failed faithfully is failed once with each
error number that fits it (ERRNOS), one run on a fresh device per (call, occurrence, errno),
several at once, as the cut matrix runs its cuts (jobpool). Each run is judged by classify: one
outcome word of OUTCOME_ORDER, the first that applies.

The calls of the commands the upgrader starts are let go at once: only the upgrader's own calls
are its steps, and a command's failure is seen through its exit status, which the failed fork or
pipe of the upgrader already covers."""

import errno
import os
import sys
import time

import jobpool
from sandboxlib import intercept, kernel_floor, result, upgrade_file
from sandboxlib import run as runner
from sandboxlib.common import RAMDISK, SandboxError, SandboxFault

# The error numbers a failure of each call can fairly have on the device, by call: one table.
ERRNOS = (
    (("write", "writev", "pwrite64", "pwritev"), ("ENOSPC", "EIO")),
    (("read", "readv", "pread64", "preadv"), ("EIO", "EINTR")),
    (("open", "openat", "creat"), ("EACCES", "ENOENT", "EMFILE", "ENOMEM")),
    (("fork", "vfork", "clone"), ("EAGAIN", "ENOMEM")),
    (("pipe", "pipe2"), ("EMFILE",)),
    (("mmap", "mmap2"), ("ENOMEM",)),
    # The log's socket.
    (("sendto", "send", "sendmsg"), ("EAGAIN", "ENOBUFS")),
    (("socket",), ("EMFILE",)),
    (("connect",), ("ECONNREFUSED",)),
    (("stat", "lstat", "fstat", "stat64", "lstat64", "fstat64", "newfstatat", "fstatat64",
      "statx"), ("EIO", "ENOMEM")),
    (("getdents", "getdents64"), ("EIO",)),
    (("unlink", "unlinkat"), ("EIO", "EACCES")),
    # Others, a plausible one each.
    (("statfs", "fstatfs", "statfs64", "fstatfs64"), ("EIO",)),
    (("lseek", "_llseek"), ("EIO",)),
    (("fcntl", "fcntl64"), ("EMFILE",)),  # F_DUPFD, the one that can fail on a sound descriptor
    (("ioctl",), ("ENOTTY",)),
    (("dup", "dup2", "dup3"), ("EMFILE",)),
    (("mkdir", "mkdirat"), ("ENOSPC",)),
    (("rmdir",), ("EBUSY",)),
    (("rename", "renameat"), ("EIO",)),
    (("fsync", "fdatasync"), ("EIO",)),
    (("fchmod", "fchmodat", "chmod", "fchown", "fchownat", "fchown32", "chown", "chown32"),
     ("EPERM",)),
    (("readlink", "readlinkat"), ("EIO",)),
    (("access", "faccessat"), ("EACCES",)),
    (("chdir", "fchdir"), ("EACCES",)),
    (("getcwd",), ("ENOENT",)),
    (("wait4", "waitpid", "waitid"), ("EINTR",)),
    (("kill",), ("EPERM",)),
    (("nanosleep", "clock_nanosleep"), ("EINTR",)),
    (("munmap", "mprotect", "mremap"), ("ENOMEM",)),
    (("mount", "umount2", "umount"), ("EBUSY",)),
    (("uname",), ("EFAULT",)),
    (("poll", "select", "_newselect"), ("EINTR",)),
    (("rt_sigaction", "sigaction", "rt_sigprocmask", "sigprocmask"), ("EINVAL",)),
)
# The subcalls of i386's socketcall (its first argument), as the calls of their own name above.
SOCKETCALL = "socketcall"
SOCKET_SUBCALLS = {1: "socket", 3: "connect", 9: "send", 11: "sendto", 16: "sendmsg"}

# The calls that cannot be failed faithfully, and why: no row of the matrix fails them.
UNFAILABLE = (
    (("close",), "the descriptor is released whatever it answers, so the failure would be a lie "
                 "the kernel never tells"),
    (("execve", "execveat"), "the sandbox's start of the upgrader: a failure is no run of it"),
    (("exit", "exit_group"), "never returns"),
    (("brk",), "answers the old break, never an error number"),
    (("sync",), "answers nothing"),
    (("getpid", "getppid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getuid32",
      "geteuid32", "getgid32", "getegid32", "umask", "set_tid_address", "sched_yield",
      "alarm", "setsid", "getpgrp"), "cannot fail"),
    (("time", "gettimeofday", "clock_gettime", "clock_gettime64"), "cannot fail with a valid "
                                                                   "pointer"),
    (("rt_sigreturn", "sigreturn", "restart_syscall"), "the kernel's return from a signal"),
    (("arch_prctl", "set_thread_area", "set_robust_list", "prlimit64", "getrandom",
      "rseq", "futex"), "the C library's start, before any step of the upgrader"),
)


def table(entries):
    return {name: value for names, value in entries for name in names}


ERRNO_TABLE = table(ERRNOS)
UNFAILABLE_TABLE = table(UNFAILABLE)


def errnos_of(call):
    """The error numbers that a row fails call (a recorded one: name and, for socketcall, the
    subcall) with; () for a call not failed, with its reason from reason_not_failed."""
    name = call["name"]
    if name == SOCKETCALL:
        name = call.get("subcall") or ""
    if name in UNFAILABLE_TABLE:
        return ()
    return ERRNO_TABLE.get(name, ())


def reason_not_failed(call):
    name = call["name"]
    if name == SOCKETCALL and call.get("subcall") not in ERRNO_TABLE:
        return "a socketcall other than socket, connect and the sends"
    return UNFAILABLE_TABLE.get(name, "no error number in the table for it")


# ---------------------------------------------------------------------------------------------
# Inner part: every call of the upgrader's own process

class CallRecorder:
    """An observer of the watch (intercept.Watch) that is handed every call number and notes the
    upgrader's own calls, with each one's occurrence among the calls of its name."""

    def __init__(self):
        table = kernel_floor.Table(intercept.TABLE_RELEASE)
        self.names = {}
        for arch in intercept.ARCHES:
            audit = table.arches[arch]["audit_arch"]
            self.names[audit] = {number: name for name, number in table.names[arch].items()}
        self.counts = {}
        self.calls = []

    def numbers(self):
        return {audit: None for audit in self.names}  # every call

    def observe(self, notif, listener, upgrader):
        if notif.pid != upgrader:
            return
        name = self.names.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        if name is None:
            name = "nr%d" % (notif.data.nr & 0xFFFFFFFF)
        self.counts[name] = self.counts.get(name, 0) + 1
        call = {"name": name, "occurrence": self.counts[name]}
        if name == SOCKETCALL:
            call["subcall"] = SOCKET_SUBCALLS.get(notif.data.args[0], "call %d"
                                                  % notif.data.args[0])
        self.calls.append(call)


def inner(device):
    recorder = CallRecorder()
    watch = intercept.Watch(device.root, points=False, observers=[recorder])
    record = device.run_upgrader(watch)
    return {"run": record, "calls": recorder.calls}
