"""What the report needs to see exactly in an upgrader run, taken from the system-call watch
(intercept.Watch, whose listener hands each notification here with the caller stopped): each
write to standard output (the clean-up's stage lines: while the upgrader waits in that write,
nothing of the next stage has been removed yet), each measurement of free space (statfs: the end
of the last stage, which no line follows when space stays short), each removal of a name by the
upgrader or by the commands it runs (unlink, unlinkat, rmdir: the order of a stage's removals
and, the name still there, what each frees), and each program that a child of the upgrader
executes as /bin/sh (a shell command starts, at its time). Under an emulator the
calls are the emulator's own, which carry the guest's writes, measurements and program starts one
for one.
"""

import ctypes
import os
import time

from sandboxlib import intercept, seccomp

SHELL = "/bin/sh"

# The calls watched, by what they mean. writev is watched as well as write: musl's stdio flushes
# with writev; 32-bit x86 measures with statfs64 as well.
KINDS = {"write": ("write",), "writev": ("writev",),
         "statfs": ("statfs", "fstatfs", "statfs64", "fstatfs64"), "execve": ("execve",),
         "remove": ("unlink", "unlinkat", "rmdir")}
KIND_OF = {name: kind for kind, names in KINDS.items() for name in names}
STDOUT = 1
MAX_READ = 1 << 16
AT_FDCWD = -100


def available():
    return os.uname().machine == "x86_64"


class Observer:
    """on_output(data), on_measure(), on_remove(path) and on_command(stamp, text) are called
    from the watch's listener thread, with the caller stopped in the call."""

    def __init__(self, root, on_output, on_measure, on_command, on_remove):
        self.root = root
        self.proc = root + "/proc"  # the namespace's /proc
        self.on_output, self.on_measure, self.on_command = on_output, on_measure, on_command
        self.on_remove = on_remove
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
        self.calls = intercept.call_numbers(tuple(KIND_OF))  # {audit: {number: name}}
        self.words_of = intercept.word_sizes()

    def numbers(self):
        """{audit arch: call numbers} that the watch's filter must hand over."""
        return {audit: set(calls) for audit, calls in self.calls.items()}

    def observe(self, notif, listener, upgrader):
        """Looks at the stopped call of the upgrader (pid upgrader) or of its children; the
        watch then lets it go on. What raises here is the watch's to judge (intercept.Faults):
        a caller that died meanwhile, or a fault of the sandbox that ends the run."""
        name = self.calls.get(notif.data.arch, {}).get(notif.data.nr & 0xFFFFFFFF)
        kind, word = KIND_OF.get(name), self.words_of.get(notif.data.arch)
        args, pid = notif.data.args, notif.pid
        if kind in ("write", "writev"):
            # The watch hands over every write; only the upgrader's standard output counts.
            if pid != upgrader or args[0] & 0xFFFFFFFF != STDOUT:
                return
            if kind == "write":
                data = self.read(pid, args[1], min(args[2], MAX_READ))
            else:
                data = b"".join(self.read(pid, base, min(length, MAX_READ))
                                for base, length in self.iovecs(pid, args[1], args[2], word))
            if self.valid(notif, listener):
                self.on_output(data)
        elif kind == "statfs":
            if pid == upgrader:
                self.on_measure()
        elif kind == "remove":
            path = self.removed_path(pid, name, args)
            if path is not None and self.valid(notif, listener):
                self.on_remove(path)
        elif kind == "execve" and self.parent_of(pid) == upgrader:
            stamp = time.time()
            argv = self.strings(pid, args[1], word)
            program = self.string(pid, args[0])
            if program == SHELL and len(argv) >= 3 and argv[1] == "-c":
                text = argv[3] if argv[2] == "--" and len(argv) >= 4 else argv[2]
                if self.valid(notif, listener):
                    self.on_command(stamp, text)

    def removed_path(self, pid, name, args):
        """The path on the root that the removal names, relative ones taken from the caller's
        working directory or from the directory its descriptor names; None outside the root."""
        if name == "unlinkat":
            dirfd, address = intercept.signed(args[0]), args[1]
        else:
            dirfd, address = AT_FDCWD, args[0]
        path = intercept.read_string(self.proc, pid, address)
        if not path:
            return None
        return intercept.path_on_root(self.root, pid, dirfd, path)

    def valid(self, notif, listener):
        return seccomp.still_waiting(self.libc, listener, notif)

    def parent_of(self, pid):
        return int(intercept.stat_fields(self.proc, pid)[1])

    def read(self, pid, address, length):
        return intercept.read_memory(self.proc, pid, address, length)

    def words(self, pid, address, count, word):
        data = self.read(pid, address, count * word)
        return [int.from_bytes(data[i:i + word], "little") for i in range(0, len(data), word)]

    def iovecs(self, pid, address, count, word):
        values = self.words(pid, address, min(count, 1024) * 2, word)
        return list(zip(values[0::2], values[1::2]))

    def string(self, pid, address):
        return intercept.read_string(self.proc, pid, address, MAX_READ) or ""

    def strings(self, pid, address, word):
        texts = []
        for n in range(256):
            pointer = self.words(pid, address + n * word, 1, word)[0]
            if pointer == 0:
                break
            texts.append(self.string(pid, pointer))
        return texts
