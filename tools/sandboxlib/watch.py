"""The watch on an upgrader run: a seccomp filter that stops the upgrader at the moments the
report needs to see exactly, and a listener in the sandbox's PID 1 that looks, then lets the
call go on unchanged (SECCOMP_USER_NOTIF_FLAG_CONTINUE).

The moments: each write to standard output (the clean-up's stage lines: while the upgrader waits
in that write, nothing of the next stage has been removed yet), each measurement of free space
(statfs: the end of the last stage, which no line follows when space stays short), and each
program that a child of the upgrader executes as /bin/sh (a shell command starts, at its time).
Everything else, and the same calls of any other process, goes on at once.

A process may have one listener only, in all its filters together (a second filter asking for
one is refused with EBUSY): under the native kernel floor, whose filter has the listener, the
watch's rules become part of that filter (kernel_floor.NativeFloor) and its listener hands the
watch what is the watch's. Under an emulator the filter sees the emulator's own calls, which
carry the guest's writes, measurements and program starts one for one.
"""

import ctypes
import os
import select
import socket
import threading
import time

from sandboxlib import kernel_floor
from sandboxlib.kernel_floor import (BPF_JEQ_K, BPF_LD_W_ABS, BPF_RET_K,
                                     SECCOMP_IOCTL_NOTIF_RECV, SECCOMP_IOCTL_NOTIF_SEND,
                                     SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF,
                                     SECCOMP_USER_NOTIF_FLAG_CONTINUE, SeccompNotif,
                                     SeccompNotifResp)

SHELL = "/bin/sh"

# Per audit architecture of an x86-64 host (64-bit programs, and 32-bit x86 ones such as the
# device-era build): the calls watched, by what they mean. writev is watched as well as write:
# musl's stdio flushes with writev.
AUDIT_X86_64, AUDIT_I386 = 0xC000003E, 0x40000003
CALLS = {
    AUDIT_X86_64: {"word": 8, "write": (1,), "writev": (20,), "statfs": (137, 138),
                   "execve": (59,)},
    AUDIT_I386: {"word": 4, "write": (4,), "writev": (146,), "statfs": (99, 100, 268, 269),
                 "execve": (11,)},
}
ARCH_LABELS = {AUDIT_X86_64: "x86_64", AUDIT_I386: "i386"}
STDOUT = 1
MAX_READ = 1 << 16

SECCOMP_IOCTL_NOTIF_ID_VALID = kernel_floor._ioc(1, 2, 8)


def available():
    return os.uname().machine == "x86_64"


class Watch:
    """Built before the fork; install() runs in the child just before exec (unless the floor's
    filter carries the rules), attach() in the sandbox right after the fork. on_output(data),
    on_measure() and on_command(text) are called from the listener thread, with the upgrader
    stopped in the call."""

    def __init__(self, proc, on_output, on_measure, on_command):
        self.proc = proc  # the namespace's /proc
        self.on_output, self.on_measure, self.on_command = on_output, on_measure, on_command
        self.pid = None
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        code = kernel_floor.assemble(self.filter_code())
        self.filters = (kernel_floor.SockFilter * len(code))(
            *[kernel_floor.SockFilter(*c) for c in code])
        self.program = kernel_floor.SockFprog(len(code), self.filters)
        self.parent_socket, self.child_socket = socket.socketpair(socket.AF_UNIX,
                                                                  socket.SOCK_STREAM)
        self.listener = None

    # --- the filter's code, for a filter of its own or inside the floor's

    @staticmethod
    def jumps(audit_arch):
        """With seccomp_data.nr loaded: a jump to the watch's code for each call it watches."""
        calls = CALLS.get(audit_arch)
        if calls is None:
            return []
        label = ARCH_LABELS[audit_arch]
        code = []
        for number in calls["write"] + calls["writev"]:
            code.append((BPF_JEQ_K, number, "watch-%s-fd" % label, None))
        for number in calls["statfs"] + calls["execve"]:
            code.append((BPF_JEQ_K, number, "watch-notify", None))
        return code

    @staticmethod
    def blocks():
        """The code the jumps lead to: writes to descriptor 1 go to the listener."""
        code = []
        for audit_arch, label in ARCH_LABELS.items():
            code += ["watch-%s-fd" % label,
                     (BPF_LD_W_ABS, 16, None, None),  # args[0], its low half: an int
                     (BPF_JEQ_K, STDOUT, "watch-notify", None),
                     (BPF_RET_K, SECCOMP_RET_ALLOW, None, None)]
        return code + ["watch-notify", (BPF_RET_K, SECCOMP_RET_USER_NOTIF, None, None)]

    def filter_code(self):
        code = [(BPF_LD_W_ABS, 4, None, None)]  # seccomp_data.arch
        for audit_arch, label in ARCH_LABELS.items():
            code.append((BPF_JEQ_K, audit_arch, "watch-%s" % label, None))
        code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
        for audit_arch, label in ARCH_LABELS.items():
            code += ["watch-%s" % label, (BPF_LD_W_ABS, 0, None, None)]  # seccomp_data.nr
            code += self.jumps(audit_arch)
            code.append((BPF_RET_K, SECCOMP_RET_ALLOW, None, None))
        return code + self.blocks()

    # --- a filter of its own: in the child, then in the sandbox

    def install(self):
        """Returns an error text, or None when the filter is on and its listener handed over."""
        libc = self.libc
        self.parent_socket.close()
        if libc.prctl(kernel_floor.PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            return "PR_SET_NO_NEW_PRIVS failed (errno %d)" % ctypes.get_errno()
        listener = libc.syscall(kernel_floor.SYS_SECCOMP, kernel_floor.SECCOMP_SET_MODE_FILTER,
                                kernel_floor.SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                ctypes.byref(self.program))
        if listener < 0:
            return "the watch's seccomp filter was refused (errno %d)" % ctypes.get_errno()
        socket.send_fds(self.child_socket, [b"L"], [listener])
        os.close(listener)
        self.child_socket.close()
        return None

    def attach(self, pid, own_filter):
        """Watches pid, the upgrader; with own_filter, takes its listener from the child and
        starts answering. Returns False when the child failed first."""
        self.pid = pid
        self.child_socket.close()
        if not own_filter:
            self.parent_socket.close()
            return True
        self.parent_socket.settimeout(10)
        try:
            _, fds, _, _ = socket.recv_fds(self.parent_socket, 1, 1)
        except (OSError, socket.timeout):
            fds = []
        self.parent_socket.close()
        if not fds:
            return False
        self.listener = fds[0]
        os.set_inheritable(self.listener, False)
        threading.Thread(target=self.serve, daemon=True).start()
        return True

    def serve(self):
        notif, resp = SeccompNotif(), SeccompNotifResp()
        poller = select.poll()
        poller.register(self.listener, select.POLLIN)
        while True:
            events = poller.poll(1000)
            if not events:
                continue
            if events[0][1] & (select.POLLHUP | select.POLLERR | select.POLLNVAL) and \
                    not events[0][1] & select.POLLIN:
                return  # no process under the filter is left
            ctypes.memset(ctypes.byref(notif), 0, ctypes.sizeof(notif))
            if self.libc.ioctl(self.listener, SECCOMP_IOCTL_NOTIF_RECV,
                               ctypes.byref(notif)) != 0:
                continue  # the caller died meanwhile, or a signal
            self.handle(notif, self.listener)
            resp.id, resp.val, resp.error = notif.id, 0, 0
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE
            self.libc.ioctl(self.listener, SECCOMP_IOCTL_NOTIF_SEND, ctypes.byref(resp))

    # --- what a notification means

    @staticmethod
    def claims(notif):
        """Whether a notification of a shared filter is the watch's."""
        calls = CALLS.get(notif.data.arch)
        if calls is None:
            return False
        return any(notif.data.nr in calls[kind]
                   for kind in ("write", "writev", "statfs", "execve"))

    def handle(self, notif, listener):
        """Looks at the stopped call; the caller then lets it go on. Nothing here may stop the
        answer: whatever goes wrong, the call continues."""
        try:
            self.look(notif, listener)
        except Exception:  # a process that died meanwhile, memory that could not be read
            pass

    def look(self, notif, listener):
        calls = CALLS[notif.data.arch]
        nr, args, pid = notif.data.nr, notif.data.args, notif.pid
        if nr in calls["write"] + calls["writev"]:
            if pid != self.pid:
                return
            if nr in calls["write"]:
                data = self.read(pid, args[1], min(args[2], MAX_READ))
            else:
                data = b"".join(self.read(pid, base, min(length, MAX_READ))
                                for base, length in self.iovecs(pid, args[1], args[2],
                                                                calls["word"]))
            if self.valid(notif, listener):
                self.on_output(data)
        elif nr in calls["statfs"]:
            if pid == self.pid:
                self.on_measure()
        elif self.parent_of(pid) == self.pid:
            stamp = time.time()
            argv = self.strings(pid, args[1], calls["word"])
            program = self.string(pid, args[0])
            if program == SHELL and len(argv) >= 3 and argv[1] == "-c":
                text = argv[3] if argv[2] == "--" and len(argv) >= 4 else argv[2]
                if self.valid(notif, listener):
                    self.on_command(stamp, text)

    def valid(self, notif, listener):
        """Whether the process is still the one that stopped in the call, so that what was read
        from its memory was its own."""
        ident = ctypes.c_uint64(notif.id)
        return self.libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, ctypes.byref(ident)) == 0

    def parent_of(self, pid):
        with open("%s/%d/stat" % (self.proc, pid)) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])

    def read(self, pid, address, length):
        if length <= 0:
            return b""
        fd = os.open("%s/%d/mem" % (self.proc, pid), os.O_RDONLY | os.O_CLOEXEC)
        try:
            return os.pread(fd, length, address)
        finally:
            os.close(fd)

    def words(self, pid, address, count, word):
        data = self.read(pid, address, count * word)
        return [int.from_bytes(data[i:i + word], "little") for i in range(0, len(data), word)]

    def iovecs(self, pid, address, count, word):
        values = self.words(pid, address, min(count, 1024) * 2, word)
        return list(zip(values[0::2], values[1::2]))

    def string(self, pid, address):
        data = b""
        while b"\0" not in data and len(data) < MAX_READ:
            # Page by page: a text near the end of a mapping must not make the read fail.
            piece = self.read(pid, address + len(data), 4096 - (address + len(data)) % 4096)
            if not piece:
                break
            data += piece
        return data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")

    def strings(self, pid, address, word):
        texts = []
        for n in range(256):
            pointer = self.words(pid, address + n * word, 1, word)[0]
            if pointer == 0:
                break
            texts.append(self.string(pid, pointer))
        return texts
