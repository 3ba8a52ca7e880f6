#!/usr/bin/env python3
"""Tests of the sandbox's call watch as the programs under it see it: a signal that reaches a
process while its call is held by the listener must not make that call fail. The shell of a
command substitution that lost its close of the pipe's end that way waited for ever for the end of
the pipe (the stand-ins are such shells, and the upgrader waited for them in system()).

Run one case:  listener_test.py NAME   (needs Debian's dash, not root)
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import sandbox_script  # noqa: E402
from sandboxlib import intercept, seccomp  # noqa: E402
from sandboxlib.common import DEBIAN_SHELL  # noqa: E402
from sandboxlib.process import load_libc  # noqa: E402

# Only a guard against a shell that waits for ever, which is the fault these cases look for: far
# beyond the second or so the case takes, so that a loaded host cannot reach it.
WAIT_SECONDS = 120


def state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def catches(pid, number):
    with open("/proc/%d/status" % pid) as f:
        caught = next(line for line in f if line.startswith("SigCgt:"))
    return bool(int(caught.split()[1], 16) & (1 << (number - 1)))


class SignalWhileHeld:
    """Holds each listed call of the watched process a moment, and signals that process while
    it waits there, once it catches the signal (the shell's trap is set)."""

    def __init__(self, calls, number):
        self.calls = intercept.call_numbers(calls)
        self.number = number
        self.sent = 0
        self.libc = load_libc()

    def numbers(self):
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def observe(self, notif, listener, pid):
        if notif.pid != pid or \
                notif.data.nr & 0xFFFFFFFF not in self.calls.get(notif.data.arch, {}):
            return
        if catches(pid, self.number):
            os.kill(pid, self.number)
            self.sent += 1
            # The signal is pending once kill returns, and a wait that it can end has been made
            # ready to run. Held until the process has run and left the call, or is not woken:
            # answered sooner, the call would end well before the process ran to see the signal,
            # and a listener whose held calls a signal ends would pass. A fixed wait here let a
            # loaded host do that.
            while seccomp.still_waiting(self.libc, listener, notif) and state(pid) == "R":
                time.sleep(0.001)


class ListenerTest(unittest.TestCase):
    def watched_shell(self, script, observer):
        """Runs DEBIAN_SHELL -c script under a watch with observer: (exit status or None when it
        did not end in time, standard output)."""
        watch = intercept.Watch("", points=False, observers=[observer])
        with tempfile.TemporaryFile() as out:
            pid = os.fork()
            if pid == 0:
                try:
                    os.dup2(out.fileno(), 1)
                    if watch.child() is None:
                        os.execv(DEBIAN_SHELL, [DEBIAN_SHELL, "-c", script])
                finally:
                    os._exit(127)
            self.assertTrue(watch.parent(pid))
            deadline = time.monotonic() + WAIT_SECONDS
            status = None
            while status is None and time.monotonic() < deadline:
                ended, code = os.waitpid(pid, os.WNOHANG)
                if ended:
                    status = os.waitstatus_to_exitcode(code)
                time.sleep(0.01)
            if status is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            out.seek(0)
            return status, out.read()

    def test_signal_while_a_call_is_held(self):
        # A handler without SA_RESTART (the shell's trap, as its SIGCHLD's): each close or write
        # the shell makes once the trap is set waits for the listener while the signal comes.
        # (A fork interrupted so is made again, and would be held again, for ever.)
        for calls in (("close",), ("write",)):
            with self.subTest(calls=calls):
                observer = SignalWhileHeld(calls, signal.SIGUSR1)
                status, out = self.watched_shell(
                    'trap : USR1; x=$(echo piped); echo "[$x]" > /dev/null; echo "[$x]"',
                    observer)
                self.assertGreater(observer.sent, 0)
                self.assertEqual((status, out), (0, b"[piped]\n"))


def main():
    if not os.path.exists(DEBIAN_SHELL):
        print("SKIPPED: %s is missing" % DEBIAN_SHELL)
        return sandbox_script.SKIP
    if subprocess.run(["uname", "-m"], capture_output=True, text=True).stdout.strip() \
            != "x86_64":
        print("SKIPPED: the watch's call numbers are those of an x86-64 host")
        return sandbox_script.SKIP
    return sandbox_script.run("ListenerTest", "the listener's tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
