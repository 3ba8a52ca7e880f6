"""The saved machine: one boot a run holds where init waits for the host's word, before the
disk's driver is loaded, and saves with qemu's migration to a file; every other boot of the run
restores it onto a disk of its own and sends the word, saving the kernel's boot under emulation.

Nothing of the disk is in the saved state: init holds before it loads the disk's module, so no
block device exists and the kernel has read no sector (no partition scan, no superblock); the
hold marker lists /sys/block as the kernel then had it, and the host refuses a save that shows
the disk. qemu itself keeps no disk contents across a migration, and a restored machine gets
its own disk on its command line.

Each qemu is driven through QMP on an abstract unix socket (no file to name or clean up)."""

import json
import os
import shlex
import socket
import sys
import threading
import time

from vmlib import machine
from vmlib.common import VmError

# Asks init to hold (init.sh); the same command line saves and restores, as migration needs.
HOLD_ARGUMENT = "vm.hold"
HOLD = "hold"  # init's marker at the hold point, followed by the names in /sys/block
WORD = b"go\n"  # the host's word on the console that ends the hold
STATE = "saved-machine"  # the saved state's file in the work directory
# A restore takes a fraction of a second: one not running after this long has failed.
QMP_WAIT_S = 30
POLL_S = 0.05

_names = iter(range(1, 1 << 62))
_names_lock = threading.Lock()


class Failed(Exception):
    """Why the machine could not be saved or restored: the run falls back to plain boots."""


class Qmp:
    """A QMP connection to one qemu: commands run one at a time, events skipped."""

    def __init__(self, name, deadline, m):
        """Connects to the socket named name of the machine m, which qemu opens soon after it
        starts."""
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect("\0" + name)
                break
            except (ConnectionRefusedError, FileNotFoundError):
                if m.exited_at is not None or time.monotonic() > deadline:
                    self.sock.close()
                    raise Failed("%s: %s" % (
                        "qemu exited" if m.exited_at is not None else "qemu's QMP socket never "
                        "opened", " / ".join(l.text for l in m.lines[-3:]) or "no output"))
                time.sleep(POLL_S)
        self.sock.settimeout(max(1.0, deadline - time.monotonic()))
        self.reader = self.sock.makefile("rb")
        self.reply()  # the greeting
        self.execute("qmp_capabilities")

    def reply(self):
        while True:
            try:
                line = self.reader.readline()
            except OSError as e:
                raise Failed("QMP: %s" % e)
            if not line:
                raise Failed("qemu closed its QMP socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except OSError as e:
            raise Failed("QMP %s: %s" % (command, e))
        message = self.reply()
        if "error" in message:
            raise Failed("QMP %s: %s" % (command, message["error"].get("desc")))
        return message.get("return")

    def close(self):
        self.reader.close()
        self.sock.close()


def socket_name():
    with _names_lock:
        return "vm-run-%d-%d" % (os.getpid(), next(_names))


def command(assets, disk_path, qmp, incoming=None, write_log=None):
    """qemu's command line for a boot that holds (and saves) or restores: the plain boot's with
    the hold argument, a QMP socket, and for a restore the state to load. write_log: as
    machine.command's, whose disk is the same device either way, so that a machine saved with
    a plain disk restores onto a logged one."""
    argv = machine.command(assets.arch, assets.kernel.image, assets.initrd, disk_path,
                           assets.accel, append=(HOLD_ARGUMENT,), write_log=write_log)
    argv += ["-qmp", "unix:%s,server=on,wait=off,abstract=on" % qmp]
    if incoming is not None:
        argv += ["-incoming", "exec:cat %s" % shlex.quote(incoming)]
    return argv


def save(assets, work, disk_path, deadline_s):
    """Boots to the hold point and saves the machine in work; returns the state's path, or
    raises Failed."""
    path = os.path.join(work, STATE)
    qmp_name = socket_name()
    deadline = time.monotonic() + deadline_s
    with machine.Machine(command(assets, disk_path, qmp_name),
                         os.path.join(work, "console-save.log")) as m:
        held = m.wait_for(lambda l: l.marker is not None and
                          (l.marker == HOLD or l.marker.startswith(HOLD + " ")), deadline)
        if held is None:
            raise Failed("the machine never reached the hold point (console-save.log)")
        blocks = held.marker.split()[1:]
        disk_name = os.path.basename(assets.arch.disk_device)
        if disk_name in blocks:
            raise Failed("the disk %s was there at the hold point" % disk_name)
        qmp = Qmp(qmp_name, deadline, m)
        try:
            qmp.execute("stop")
            qmp.execute("migrate", uri="exec:cat > %s" % shlex.quote(path))
            while True:
                status = qmp.execute("query-migrate").get("status")
                if status == "completed":
                    break
                if status in ("failed", "cancelled") or time.monotonic() > deadline:
                    raise Failed("qemu's migration to a file: %s" % status)
                time.sleep(POLL_S)
        finally:
            qmp.close()
    return path


def resume(m, qmp_name, deadline):
    """Waits until the restored machine m runs, then gives it the word; raises Failed."""
    deadline = min(deadline, time.monotonic() + QMP_WAIT_S)
    qmp = Qmp(qmp_name, deadline, m)
    try:
        while True:
            status = qmp.execute("query-status").get("status")
            if status == "running":
                break
            # Saved stopped, the machine comes back paused once its state is loaded.
            if status == "paused":
                qmp.execute("cont")
                continue
            if status != "inmigrate" or time.monotonic() > deadline:
                raise Failed("the restored machine is %s, not running" % status)
            time.sleep(POLL_S)
    finally:
        qmp.close()
    try:
        m.say(WORD)
    except VmError as e:
        raise Failed(str(e))


class Saved:
    """The run's saved machine, shared by its boots: once a restore fails, the boots that follow
    are plain, after a line saying why."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.failure = None

    def usable(self):
        with self.lock:
            return self.failure is None

    def failed(self, why):
        with self.lock:
            first = self.failure is None
            if first:
                self.failure = why
        if first:
            print("vm-run: the saved machine could not be restored (%s): plain boots from here"
                  % why, file=sys.stderr, flush=True)
