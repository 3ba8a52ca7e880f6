"""The stand-in /dev/watchdog: a regular file in the sandbox's own /dev (root.make_dev), never
the host's device, and the upgrader's use of it as the call watch sees it.

When the watchdog command fails, the upgrader arms the watchdog itself: it opens the device,
sets the timeout (WDIOC_SETTIMEOUT) and closes it without the magic 'V', which would stop the
driver's count. On a regular file that ioctl answers ENOTTY, so the watch answers it in the
driver's place: it reads the timeout, notes the processes alive at that moment (as the watchdog
command's stand-in notes them, since either one is the moment the device's restart is counted
from) and gives success without making the call. Writes go on to the file; one that holds a 'V'
is noted. Only the upgrader's own calls are looked at: the watchdog command's are the
stand-in's.
"""

import ctypes
import errno
import os
import time

from sandboxlib import intercept, result, seccomp
from sandboxlib.seccomp import Answer

DEVICE = "/dev/watchdog"
WDIOC_SETTIMEOUT = 0xC0045706  # _IOWR('W', 6, int)
MAGIC = b"V"
CALLS = ("ioctl", "write", "writev")
MAX_READ = 1 << 16


def processes(proc):
    """The processes of the namespace whose /proc is proc: pid, state (the letter of
    /proc/PID/status) and name, as the watchdog command's stand-in records them."""
    found = []
    for entry in sorted((e for e in os.listdir(proc) if e.isdigit()), key=int):
        try:
            with open("%s/%s/status" % (proc, entry)) as f:
                state = next(line for line in f if line.startswith("State:")).split()[1]
            with open("%s/%s/comm" % (proc, entry)) as f:
                name = f.read().rstrip("\n")
        except (OSError, StopIteration, IndexError):
            continue  # ended meanwhile
        found.append({"pid": int(entry), "state": state, "name": name})
    return found


class Observer:
    def __init__(self, root):
        self.root = root
        self.proc = root + "/proc"
        self.calls = intercept.call_numbers(CALLS)  # {audit: {number: name}}
        self.words_of = intercept.word_sizes()
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.started = time.time()
        self.armed = None  # (time, timeout, processes) of the first arming
        self.magic_written = False

    def numbers(self):
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def names_device(self, pid, fd):
        try:
            return os.readlink("%s/%d/fd/%d" % (self.proc, pid, fd)) == self.root + DEVICE
        except OSError:
            return False

    def observe(self, notif, listener, upgrader):
        """An Answer for the arming ioctl, None for every other call (it goes on)."""
        name = self.calls.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        args, pid = notif.data.args, notif.pid
        if name is None or pid != upgrader or \
                not self.names_device(pid, intercept.signed(args[0])):
            return None
        if name == "ioctl":
            if args[1] & 0xFFFFFFFF != WDIOC_SETTIMEOUT:
                return None
            data = intercept.read_memory(self.proc, pid, args[2], 4)
            if not seccomp.still_waiting(self.libc, listener, notif):
                return None
            if len(data) != 4:
                return errno.EFAULT  # as the driver's copy from the caller would
            if self.armed is None:
                self.armed = (time.time(), int.from_bytes(data, "little", signed=True),
                              processes(self.proc))
            return Answer(0)
        if name == "write":
            data = intercept.read_memory(self.proc, pid, args[1], min(args[2], MAX_READ))
        else:
            word = self.words_of[notif.data.arch]
            vector = intercept.read_memory(self.proc, pid, args[1],
                                           min(args[2], 1024) * 2 * word)
            values = [int.from_bytes(vector[i:i + word], "little")
                      for i in range(0, len(vector) - word + 1, word)]
            data = b"".join(intercept.read_memory(self.proc, pid, base, min(length, MAX_READ))
                            for base, length in zip(values[0::2], values[1::2]))
        if MAGIC in data and seccomp.still_waiting(self.libc, listener, notif):
            self.magic_written = True
        return None

    def record(self):
        """The watchdog_arming record (result.WATCHDOG_ARMING_FIELDS)."""
        armed = self.armed
        return result.ordered(result.WATCHDOG_ARMING_FIELDS, {
            "armed": armed is not None,
            "timeout": armed[1] if armed else None,
            "magic_written": self.magic_written,
            "at": round(max(armed[0] - self.started, 0.0), 3) if armed else None,
            "processes": armed[2] if armed else [],
        })
