"""--attacker: another user's process on the simulated device, there before the upgrader starts
and until it ends. It runs as uid and gid 65534 (nobody) without supplementary groups and so
without capabilities, in the device's root, where /tmp and the ramdisk are world-writable
(1777) as on the device. It says it is set by writing "ready" to descriptor 3 (or by closing
it); the upgrader starts only then. Still running when the upgrader has ended, it is killed.

A C source as the program (tools/harness/sandbox-attacker.c, the sandbox's own) is built as the
stand-ins are; any other program must be static, as the root holds no libraries for it.
"""

import contextlib
import os
import select
import signal
import time

from sandboxlib import state
from sandboxlib.common import Descriptor, PATH_ENV, RECORDS, SandboxError, write_file
from sandboxlib.standins import build_program

NOBODY = 65534
PROGRAM_IN_ROOT = RECORDS + "/attacker"  # the directory is root's and 0755: only readable
READY_FD = 3
READY = b"ready\n"
# Bounds the reading of what the program printed: it is another user's, and may print without end.
OUTPUT_LIMIT = 1 << 20
# A program that never says it is set is the attack's fault, reported as the sandbox's error.
READY_SECONDS = 60


def program_for(work, program):
    """The host path of the program to place on the root: built from a C source, or as given."""
    if program.endswith(".c"):
        return build_program(program, os.path.join(work, "attacker"))
    return program


class Attacker:
    """One attacking process of a run: start() before the upgrader, finish() after it."""

    def __init__(self, device, program, args):
        self.device = device
        self.root = device.root
        self.host_program = program_for(device.work, program)
        self.program = program
        self.args = list(args)
        self.pid = None
        self.out = os.path.join(device.work, "attacker.stdout")
        self.err = os.path.join(device.work, "attacker.stderr")
        self.root_before = None
        self.ready = False
        self.started = None

    def start(self):
        """Places the program, starts it and waits until it says it is set."""
        with open(self.host_program, "rb") as f:
            write_file(self.root + PROGRAM_IN_ROOT, f.read(), 0o755)
        self.root_before = state.tree(self.root, "/", skip=("/proc", "/dev", RECORDS))
        with contextlib.ExitStack() as stack:
            out, err = (stack.enter_context(Descriptor(
                os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)))
                for path in (self.out, self.err))
            reader_fd, writer_fd = os.pipe()
            reader = stack.enter_context(Descriptor(reader_fd))
            writer = stack.enter_context(Descriptor(writer_fd))
            self.spawn(out.fd, err.fd, reader, writer)

    def spawn(self, out, err, reader, writer):
        """Starts the program with its standard output and error at out and err, the pipe's
        writer at READY_FD, and reads from reader until it says it is set (or ends)."""
        argv = [PROGRAM_IN_ROOT] + self.args
        env = {"PATH": PATH_ENV, "HOME": "/"}
        self.started = time.time()
        pid = os.fork()
        if pid == 0:
            try:
                null = os.open(self.root + "/dev/null", os.O_RDWR)
                os.dup2(null, 0)
                os.dup2(out, 1)
                os.dup2(err, 2)
                os.dup2(writer.fd, READY_FD)
                os.closerange(READY_FD + 1, 65536)
                for s in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGCHLD):
                    signal.signal(s, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_SETMASK, [])
                os.chroot(self.root)
                os.chdir("/")
                os.umask(0o022)
                # In this order: groups and gid need the privilege that setuid gives up, and
                # setuid from root to another user clears every capability.
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        # Its writer the program's alone: the end of the stream is its own close, or its end.
        writer.close()
        self.pid = pid
        said = b""
        deadline = time.monotonic() + READY_SECONDS
        while READY not in said:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([reader.fd], [], [], left)[0]:
                raise SandboxError("the attacking program did not say it was set within %d s"
                                   % READY_SECONDS)
            piece = os.read(reader.fd, 64)
            if not piece:
                break  # closed: set, or ended
            said += piece
        self.ready = READY in said

    def finish(self):
        """Kills the process if it still runs and returns its record (result.ATTACKER_FIELDS)."""
        reaper = self.device.reaper
        reaper.poll()
        killed = False
        if self.pid not in reaper.statuses:
            try:
                os.kill(self.pid, signal.SIGKILL)
                killed = True
            except ProcessLookupError:
                pass
            # SIGKILL ends it however loaded the host; a hang is the outer part's time limit.
            while reaper.wait(self.pid, 60) is None:
                pass
        status = reaper.statuses[self.pid]
        return {
            "program": self.program,
            "args": self.args,
            "ready": self.ready,
            "killed": killed,
            "exit_status": os.waitstatus_to_exitcode(status),
            "stdout": read_bounded(self.out),
            "stderr": read_bounded(self.err),
            "root_before": self.root_before,
        }


def read_bounded(path):
    with open(path, "rb") as f:
        return f.read(OUTPUT_LIMIT).decode("utf-8", "surrogateescape")
