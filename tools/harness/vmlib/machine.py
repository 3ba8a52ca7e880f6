"""One qemu process: started with the kernel, the initramfs and the disk, its console read line
by line with the host's clock, killed when asked (a power cut) and always killed and waited for
when the host tool leaves, whatever the reason: each machine enters the caller's ExitStack, and
every live machine is also known here, so that a signal to the host tool ends them all. qemu
gets SIGKILL with its parent too (PR_SET_PDEATHSIG), should the host tool itself be killed."""

import ctypes
import dataclasses
import signal
import subprocess
import threading
import time

import jobpool
from vmlib import writelog
from vmlib.common import MARKER, Unavailable, VmError

MEMORY = "256"
PR_SET_PDEATHSIG = 1

_live = set()
_live_lock = threading.Lock()
# Set once the tool is leaving: no machine starts after it (a cut's worker would otherwise go on
# to its retry).
_stopping = threading.Event()


@dataclasses.dataclass(frozen=True)
class Line:
    at: float  # time.monotonic() when the host read it
    text: str

    @property
    def marker(self):
        """The marker's text without its prefix, or None for the kernel's and others' lines."""
        i = self.text.find(MARKER)
        return self.text[i + len(MARKER):] if i >= 0 else None


def command(arch, kernel, initrd, disk, accel, append=(), write_log=None):
    """qemu's arguments; write_log: a file where every write and flush to the disk is logged
    (writelog), the disk then given through qemu's logging driver."""
    line = ["console=" + arch.console, "rdinit=/init", "panic=-1", "loglevel=4"]
    line += list(arch.append) + list(append)
    return [arch.qemu, "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
            *arch.machine, "-accel", accel, "-smp", "1", "-m", MEMORY,
            "-kernel", kernel, "-initrd", initrd, "-append", " ".join(line),
            "-serial", "stdio", *arch.devices,
            *disk_arguments(disk, write_log),
            "-no-reboot", "-action", "watchdog=reset"]


# The disk's node, which the virtio device reads and writes, whatever lies below it.
DISK_NODE = "disk0"


def disk_arguments(disk, write_log=None):
    """The virtio disk at disk (a raw image), with a volatile write cache, as cache=writeback
    gives it, so that the guest sends its flushes; with write_log, every write and flush logged
    there (writelog). The device is the same either way, so that a machine saved with one disk
    restores onto the other."""
    nodes = writelog.nodes(DISK_NODE, disk, write_log) if write_log else \
        ["-blockdev", "driver=file,node-name=%s,filename=%s" % (DISK_NODE,
                                                                writelog.escaped(disk))]
    return nodes + ["-device", "virtio-blk-pci,drive=%s,write-cache=on" % DISK_NODE]


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Machine:
    """Use as a context manager (or enter it into an ExitStack): leaving it kills qemu."""

    def __init__(self, argv, log_path=None, talk=False):
        """talk: qemu's standard input, the console's, is a pipe for say(); else /dev/null."""
        self.argv = argv
        self.lines = []
        self.changed = threading.Condition()
        self.exited_at = None
        self.killed = False
        if _stopping.is_set():
            raise VmError("the run is ending: no machine starts")
        self.log = open(log_path, "wb") if log_path else None
        try:
            # In a session of its own: Ctrl-C on the terminal is the tool's to act on, never a
            # machine's (jobpool); the tool then kills them all.
            self.process = jobpool.start(argv,
                                         stdin=subprocess.PIPE if talk else subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
        except BaseException as e:  # not installed, or its cut ended meanwhile (jobpool.Ended)
            if self.log:
                self.log.close()
            if isinstance(e, FileNotFoundError):
                raise Unavailable("%s is not installed (tools/install-deps installs it)"
                                  % argv[0]) from None
            raise
        self.started_at = time.monotonic()
        with _live_lock:
            _live.add(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = Line(time.monotonic(), raw.decode("utf-8", "replace").rstrip("\r\n"))
            if self.log:
                self.log.write(raw)
                self.log.flush()
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        self.process.wait()
        with self.changed:
            self.exited_at = time.monotonic()
            self.changed.notify_all()

    def wait_for(self, predicate, deadline):
        """The first line (from the start) for which predicate(line) holds; None when qemu
        exits or the deadline (time.monotonic()) passes first."""
        seen = 0
        with self.changed:
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                if self.exited_at is not None:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def wait_exit(self, deadline):
        """qemu's exit time, or None when it still runs at the deadline."""
        with self.changed:
            while self.exited_at is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)
            return self.exited_at

    def say(self, data):
        """data on the machine's console, as if typed there."""
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except OSError as e:
            raise VmError("cannot write to the machine's console: %s" % e.strerror)

    def markers(self):
        with self.changed:
            return [(l.at, l.marker) for l in self.lines if l.marker is not None]

    def kill(self):
        """SIGKILL and wait: the power cut, and the end of every machine."""
        if self.process.poll() is None:
            self.killed = True
            try:
                self.process.kill()
            except ProcessLookupError:
                pass
        self.process.wait()
        if self.process.stdin:
            self.process.stdin.close()
        self.reader.join(10)
        if self.log:
            self.log.close()
            self.log = None
        with _live_lock:
            _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def kill_all():
    _stopping.set()
    with _live_lock:
        machines = list(_live)
    for m in machines:
        m.kill()


def check_exit(machine):
    if machine.process.returncode not in (0, None) and not machine.killed:
        raise VmError("qemu exited with status %d: %s" % (
            machine.process.returncode, " / ".join(l.text for l in machine.lines[-5:])))
