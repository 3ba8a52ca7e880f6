"""The processes of the simulated device: starting a program inside the root (with the statfs
filter or the kernel floor's filter installed just before it runs), PID 1's reaping of every
orphan, the emulator's command line, the syslog socket at /dev/log, and the ties that end the
inner part with the outer one."""

import ctypes
import ctypes.util
import errno
import os
import re
import select
import shutil
import signal
import socket
import struct
import threading
import time

import verdict
from sandboxlib import seccomp
from sandboxlib.common import (EMULATOR_IN_ROOT, PATH_ENV, PLUGIN_IN_ROOT, PLUGIN_RESULT,
                               PROGRAM_IN_ROOT, TRACE_IN_ROOT, SandboxError)

SO_TIMESTAMPNS = 35  # and its control message, SCM_TIMESTAMPNS: a struct timespec


class LogServer:
    """Receives the datagrams that syslog sends to /dev/log, each with the time the kernel took
    when it was sent (SO_TIMESTAMPNS), so that the records fall into place among the run's other
    events. It listens from the start; finish stops and hands over what came since it last
    listened, as (datagram, time) pairs, and listen starts again, so that one device can log
    more than one run."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.records = []
        self.thread = None
        self.listen()

    def listen(self):
        if self.thread is not None and self.thread.is_alive():
            return
        self.sock.setblocking(True)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def receive(self):
        data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
        sent = time.time()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                sent = seconds + nanoseconds / 1e9
        self.records.append((data, sent))

    def serve(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if ready:
                self.receive()

    def stop(self):
        """Stops listening; what came meanwhile waits in the socket for the next listen."""
        self.stopping.set()
        self.thread.join()

    def finish(self):
        self.stop()
        self.sock.setblocking(False)
        while True:
            try:
                self.receive()
            except BlockingIOError:
                break
        records, self.records = self.records, []
        return records


def parse_syslog(datagram, ident):
    """The log record of a datagram to /dev/log: priority, priority_name, tag and message (None
    each when it has no priority), then facility (when it has one) and raw, its text. ident:
    the upgrader's invocation name, which may hold ": " itself."""
    text = datagram.decode("utf-8", "surrogateescape")
    record = {"priority": None, "priority_name": None, "tag": None, "message": None}
    m = re.match(r"<(\d+)>", text)
    if not m:
        return dict(record, raw=text)
    value = int(m.group(1))
    record["priority"] = value & 7
    record["priority_name"] = verdict.PRIORITY_NAMES[value & 7]
    record["facility"] = value >> 3
    record["raw"] = text
    record["tag"], record["message"] = verdict.tag_and_message(text[m.end():], ident)
    return record


MNT_DETACH = 2
# Parks the inner part's main thread once the outer part has gone.
PARK_SIGNAL = signal.SIGUSR1
PARK_SECONDS = 5


def end_with_outer(reader, work):
    """Ends the inner part when the outer part lets it go: reader is the end of a pipe whose
    other end only the outer part holds, and reads end of file when the outer part has done
    waiting or has died, however (SIGKILL included; unshare, which waits for the inner part,
    ends with it). Then the namespace's other processes are
    killed, the simulated root is let go and the work directory removed, as the outer part
    would have done; an inner part that has written its report has ended before.
    Called from the main thread, which is parked first: seeing the upgrader killed, it would go
    on to write its report into the directory being removed, and a file created between the
    removal's listing and its rmdir leaves the directory behind."""
    os.set_inheritable(reader, False)  # not for the upgrader and the stand-ins
    libc = load_libc()
    ending = threading.Event()
    parked = threading.Event()

    def park(signum, frame):
        if not ending.is_set():  # not ours: only the thread below sends it
            return
        parked.set()
        while True:
            time.sleep(3600)
    signal.signal(PARK_SIGNAL, park)

    def wait():
        while True:
            try:
                if not os.read(reader, 1):
                    break
            except InterruptedError:
                continue
        ending.set()
        signal.pthread_kill(threading.main_thread().ident, PARK_SIGNAL)
        # Bounded: a main thread inside a long call that signals do not interrupt is raced,
        # as before, rather than waited for.
        parked.wait(PARK_SECONDS)
        try:
            os.kill(-1, signal.SIGKILL)
        except OSError:
            pass
        libc.umount2(os.path.join(work, "root").encode(), MNT_DETACH)
        shutil.rmtree(work, ignore_errors=True)
        os._exit(1)
    threading.Thread(target=wait, daemon=True).start()


def load_libc():
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    libc.fexecve.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
                             ctypes.POINTER(ctypes.c_char_p)]
    return libc


# statfs and statfs64 (32-bit targets) by the machine the sandbox runs on, with the audit
# architectures that a seccomp filter checks first: a 64-bit machine runs 32-bit programs too
# (the 32-bit x86 build of the upgrader on an x86-64 host).
STATFS_SYSCALLS = {
    "x86_64": [(0xC000003E, (137,)), (0x40000003, (99, 268))],
    "aarch64": [(0xC00000B7, (43,)), (0x40000028, (99, 266))],
    "i686": [(0x40000003, (99, 268))],
    "armv7l": [(0x40000028, (99, 266))],
}


def statfs_filter():
    """A seccomp program under which statfs fails with EIO and everything else is allowed."""
    machine = os.uname().machine
    if machine not in STATFS_SYSCALLS:
        raise SandboxError("--fail-statfs does not know the system calls of %s" % machine)
    fail = seccomp.SECCOMP_RET_ERRNO | errno.EIO
    return seccomp.filter_program(
        seccomp.calls_code(dict(STATFS_SYSCALLS[machine]), fail, "statfs-"))


def spawn(root, argv, libc=None, program_fd=None, stdout=None, stderr=None, seccomp=None,
          floor=None, watch=None, environment=()):
    """Starts a program inside the simulated root. With program_fd, that descriptor is executed
    (so that the upgrader needs no copy on the simulated root) with argv as it stands, empty
    included; otherwise argv[0] is the program, a path inside the root. seccomp is a program
    from statfs_filter, installed just before the program starts (libc needed); floor a
    kernel_floor.NativeFloor, whose filter goes on first; watch an intercept.Watch, whose filter
    goes on before the floor's. environment: further NAME=VALUE texts for the program."""
    env = ["PATH=" + PATH_ENV, "HOME=/root"] + list(environment)
    if program_fd is not None:
        c_argv = (ctypes.c_char_p * (len(argv) + 1))(*[a.encode("utf-8", "surrogateescape")
                                                      for a in argv], None)
        env = [e.encode() for e in env]
        c_env = (ctypes.c_char_p * (len(env) + 1))(*env, None)
    pid = os.fork()
    if pid == 0:
        try:
            null = os.open(root + "/dev/null", os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(stdout if stdout is not None else null, 1)
            os.dup2(stderr if stderr is not None else null, 2)
            for s in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGCHLD):
                signal.signal(s, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.chroot(root)
            os.chdir("/")
            os.umask(0o022)
            if watch is not None:
                problem = watch.child()
                if problem:
                    os.write(2, ("sandbox: %s\n" % problem).encode())
                    os._exit(127)
            if floor is not None:
                problem = floor.child()
                if problem:
                    os.write(2, ("sandbox: %s\n" % problem).encode())
                    os._exit(127)
            if seccomp is not None:
                pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
                if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or
                        libc.prctl(pr_set_seccomp, seccomp_mode_filter,
                                   ctypes.byref(seccomp[0]), 0, 0) != 0):
                    os.write(2, b"sandbox: could not install the statfs filter\n")
                    os._exit(127)
            if program_fd is not None:
                libc.fexecve(program_fd, c_argv, c_env)
            else:
                os.execve(argv[0], argv, dict(e.split("=", 1) for e in env))
        finally:
            os._exit(127)
    # The watch's listener first: the child's next watched call waits for it.
    if watch is not None and not watch.parent(pid):
        raise SandboxError("the watch's filter could not be installed")
    if floor is not None and not floor.parent(pid):
        raise SandboxError("the kernel floor's filter could not be installed")
    return pid


class Reaper:
    """PID 1 adopts every orphan of the namespace (the feeder among them) and must reap it."""

    def __init__(self):
        self.statuses = {}

    def poll(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.statuses[pid] = status

    def wait(self, pid, timeout):
        deadline = time.monotonic() + timeout
        while pid not in self.statuses:
            self.poll()
            if pid in self.statuses:
                break
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)
        return self.statuses[pid]


def emulated_argv(config):
    """The emulator's command line: the upgrader's own arguments, its invocation name through -0,
    and the kernel release of the simulated /proc/version as the one uname reports. qemu-user
    cannot hand over an empty argument vector: it gives one empty argument instead, as kernels
    since 5.18 do."""
    argv = config.argv or [""]
    command = [EMULATOR_IN_ROOT, "-0", argv[0]]
    release = re.match(r"Linux version (\S+)", config.proc_version)
    if release:
        command += ["-r", release.group(1)]
    if config.emulator_cpu:
        command += ["-cpu", config.emulator_cpu]
    if config.emulator_plugin:
        command += ["-plugin", "%s,out=%s" % (PLUGIN_IN_ROOT, PLUGIN_RESULT)]
    if config.kernel_floor:
        # The guest's calls, into a file: -strace alone writes to the program's stderr.
        command += ["-strace", "-D", TRACE_IN_ROOT]
    return command + [PROGRAM_IN_ROOT] + list(argv[1:])
