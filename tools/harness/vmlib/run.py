"""One boot of the machine and what it showed: the assets a run needs (installed, built or made
once, and cached where they can be), the boot itself with its hard timeout, and the reading of
its console markers into a record in host time."""

import contextlib
import dataclasses
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

from vmlib import disk, ending, guest, initramfs, kernel, machine, saved
from vmlib.common import BUILD, REPO, Unavailable, VmError, run
# The device's /proc/version, as the sandbox gives it by default: both tools run the upgrader on
# the same kernel release.
from sandboxlib.options import DEFAULT_PROC_VERSION as PROC_VERSION

RELEASE = re.match(r"Linux version (\S+)", PROC_VERSION).group(1)

# The container's components, by position: 0 and 1 are verified only, 2 is the validator, 3 the
# kernel image (the largest, so that a cut can land inside its extraction), 4 the database.
KERNEL_IMAGE_SIZE = 6 << 20
DATABASE_SIZE = 512 << 10
FEEDER = "/tmp/wd-feeder"
WATCHDOG_COMMANDS = ("arming", "applet")
UPGRADE_PACK = os.path.join(BUILD, "host", "tools", "upgrade-pack")
BUILD_BUSYBOX = os.path.join(REPO, "tools", "build-busybox")
BUILD_TREE = os.path.join(REPO, "tools", "build-tree")
INSTALL_DEPS = os.path.join(REPO, "tools", "install-deps")
INSTALL_PROFILE = "machines"
BUSYBOX_VERSION = "1.17.4"
SUCCESS_RECORD = "Successfully upgraded firmware"
# The disk's driver, which a held machine loads only after its restore (saved.py).
DISK_MODULE = "virtio_blk"
# init's last report of an upgrader's run, after its exit status: all that the record reads but
# the restart, which a boot that does not check it stops waiting for.
RUN_END = "marker-at-end"


@dataclasses.dataclass(frozen=True)
class Assets:
    arch: object
    kernel: object
    initrd: str
    accel: str
    # What the validator must be given: the components after it in the container, {name, size,
    # sha256} each.
    components: tuple
    # The root disk each boot starts from (disk.Layout).
    layout: object
    # The run's saved machine (saved.Saved) that boots restore, or None: each boots plainly.
    saved: object = None


def need(path, what):
    if not os.path.exists(path):
        raise VmError("%s is missing: %s" % (what, path))
    return path


def step(text):
    """A line on standard error for each step of the set-up, so that a first run that installs
    and builds for minutes says what it is doing; standard output is the report's."""
    print("vm-run: %s..." % text, file=sys.stderr, flush=True)


def tool(command, what, error):
    """Runs one of the repository's set-up tools, whose messages reach the user as they come
    (on standard error: a --json report must stay alone on standard output)."""
    try:
        result = subprocess.run(command, stdout=sys.stderr, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise error("%s: %s cannot run: %s" % (what, command[0], e.strerror))
    if result.returncode != 0:
        raise error("%s failed (%s exited %d)" % (what, os.path.basename(command[0]),
                                                  result.returncode))


def install():
    step("the packages the machines need (tools/install-deps %s)" % INSTALL_PROFILE)
    tool([INSTALL_DEPS, INSTALL_PROFILE], "installing the packages", Unavailable)


def build(tree, target, what):
    """target of build/tree, built as tools/build-tree configures that tree (as the suite does),
    which keeps the build's output in a log and shows it when the build fails."""
    step("building %s (build/%s)" % (what, tree))
    tool([BUILD_TREE, tree, target], "building %s" % what, VmError)


def builds(arch, upgrader):
    """Builds upgrade-pack and the upgrader when they are missing or out of date, as the suite
    would: a fresh clone runs as it is. One given from outside (--upgrader, VM_UPGRADER,
    UPGRADE_PACK) is taken as it is, unbuilt. Returns the upgrader's path."""
    if not os.environ.get("UPGRADE_PACK"):
        build("host", "upgrade-pack", "upgrade-pack")
    upgrader = upgrader or os.environ.get("VM_UPGRADER")
    if not upgrader:
        build(arch.upgrader_build, "upgrader", "the %s upgrader" % arch.name)
        upgrader = arch.upgrader()
    return need(upgrader, "the %s upgrader" % arch.name)


def pseudo_random(size, seed):
    out, block = bytearray(), hashlib.sha256(seed).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:size])


# The container's components that the upgrader stages for the validator: those after it.
VALIDATED = ("kernel_image", "filesystem.db")


def container(work, validator, kernel_image_size=KERNEL_IMAGE_SIZE):
    """The container's path and the components the validator must be given ({name, size,
    sha256} each)."""
    parts = [("component-0", b"header component\n"), ("component-1", b"second component\n"),
             None, ("kernel_image", pseudo_random(kernel_image_size, b"kernel")),
             ("filesystem.db", pseudo_random(DATABASE_SIZE, b"database"))]
    paths, validated = [], []
    for part in parts:
        if part is None:
            paths.append(validator)
            continue
        p = os.path.join(work, part[0])
        with open(p, "wb") as f:
            f.write(part[1])
        paths.append(p)
        if part[0] in VALIDATED:
            validated.append({"name": part[0], "size": len(part[1]),
                              "sha256": hashlib.sha256(part[1]).hexdigest()})
    out = os.path.join(work, "upgrade.img")
    pack = os.environ.get("UPGRADE_PACK", UPGRADE_PACK)
    run(need(pack, "upgrade-pack (the host build's tools/upgrade-pack)"), "create", out, *paths)
    return out, tuple(validated)


def busybox(arch):
    step("building busybox %s for %s (tools/build-busybox)" % (BUSYBOX_VERSION, arch.name))
    result = subprocess.run([BUILD_BUSYBOX, "--arch", arch.busybox_arch], capture_output=True,
                            text=True)
    if result.returncode == 3:
        raise Unavailable("busybox %s cannot be built: %s" % (BUSYBOX_VERSION,
                                                             result.stderr.strip()))
    if result.returncode != 0:
        raise VmError("tools/build-busybox failed: %s" % result.stderr.strip())
    return result.stdout.strip()


def prepare(arch, work, watchdog_command, accel, upgrader=None, free_space=None,
            kernel_image_size=KERNEL_IMAGE_SIZE):
    """Everything a boot needs, in work: installed, fetched or built when missing, what cannot
    be had here (the kernel package, busybox's source) first, before minutes of building.
    free_space: the bytes to leave free on "/" before the upgrader starts, or None for what the
    fresh disk has; kernel_image_size: the size of the container's largest component."""
    install()
    step("the kernel package %s (kept in build/vm/kernel)" % arch.kernel_package)
    k = kernel.fetch(arch)
    box = busybox(arch)
    applets = run(*arch.user_emulator, box, "--list").decode().split()
    upgrader = builds(arch, upgrader)
    step("compiling the machine's own programs")
    programs = guest.programs(arch)
    image, components = container(work, programs["guest"], kernel_image_size)
    watchdog = programs["guest"] if watchdog_command == "arming" else arch.applet_busybox
    settings = {"VM_DISK": arch.disk_device, "VM_DISK_MODULE": DISK_MODULE + ".ko",
                "VM_LARGEST_SIZE": kernel_image_size, "VM_PROBE": 0,
                "VM_FREE_SPACE": "" if free_space is None else free_space}
    initrd = os.path.join(work, "initrd")
    initramfs.assemble(initrd, k, programs, box, applets, image, watchdog, PROC_VERSION,
                       settings)
    top = os.path.join(work, "root")
    if os.path.exists(top):
        shutil.rmtree(top)
    disk.root(top, box, applets, upgrader, RELEASE)
    layout = disk.Layout(top, disk.size_for(free_space))
    if accel == "auto":
        accel = probe(arch, k, work, programs, box, applets, image, layout)
    return Assets(arch, k, initrd, accel, components, layout)


PROBE_SECONDS = 8


def probe(arch, k, work, programs, box, applets, image, layout):
    """KVM when a boot under it reaches init and powers off within PROBE_SECONDS; software
    emulation otherwise (a kernel can hang under a KVM that the host offers but cannot serve)."""
    if not arch.kvm_capable or not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg"
    initrd = os.path.join(work, "probe-initrd")
    initramfs.assemble(initrd, k, programs, box, applets, image, programs["guest"], PROC_VERSION,
                       {"VM_DISK": arch.disk_device, "VM_LARGEST_SIZE": 0, "VM_PROBE": 1})
    image_path = os.path.join(work, "probe-disk")
    disk.make(image_path, layout)
    argv = machine.command(arch, k.image, initrd, image_path, "kvm")
    with machine.Machine(argv) as m:
        seen = m.wait_for(lambda l: l.marker == "probe", time.monotonic() + PROBE_SECONDS)
        ok = seen is not None and m.wait_exit(time.monotonic() + 5) is not None
    return "kvm" if ok else "tcg"


@dataclasses.dataclass
class Boot:
    """What one boot showed; times in seconds since qemu started, host clock. timed_out: the
    boot's hard limit ended it; upgrader_timed_out: the upgrader's limit did; restart_checked:
    false when the host ended it once the upgrader's run had ended, not waiting for a restart;
    restored: it started from the run's saved machine."""
    markers: list
    exited: bool
    exited_at: float = None
    killed_at: float = None
    timed_out: bool = False
    upgrader_timed_out: bool = False
    restart_checked: bool = True
    restored: bool = False


@dataclasses.dataclass(frozen=True)
class Cut:
    """Where a power cut lands: delay seconds after the first console marker that matches."""
    matches: object  # marker text -> bool
    delay: float = 0.0


def boot(assets, disk_path, cut=None, deadline_s=600, run_on_s=None, log_path=None,
         upgrader_limit_s=None, check_restart=True, write_log=None):
    """Boots once from disk_path. With a cut, qemu is killed there. Otherwise the boot lasts
    until qemu exits (the watchdog's restart), or until run_on_s seconds after the upgrader's
    watchdog command when it does not, or until the hard deadline, when qemu is killed too.
    With upgrader_limit_s, qemu is also killed when the upgrader has not ended that many
    seconds after its start marker, whatever the boot waits for then. Without check_restart,
    qemu is killed as soon as init has reported the upgrader's end (RUN_END), the restart
    unchecked. write_log: where the disk's writes and flushes are logged (machine.command).
    With the assets' saved machine, the boot restores it onto disk_path, or boots plainly when
    that fails."""
    options = dict(cut=cut, deadline_s=deadline_s, run_on_s=run_on_s, log_path=log_path,
                   upgrader_limit_s=upgrader_limit_s, check_restart=check_restart,
                   write_log=write_log)
    if assets.saved is not None and assets.saved.usable():
        try:
            return one_boot(assets, disk_path, assets.saved, **options)
        except saved.Failed as e:
            assets.saved.failed(str(e))
    return one_boot(assets, disk_path, None, **options)


def one_boot(assets, disk_path, saved_machine, cut, deadline_s, run_on_s, log_path,
             upgrader_limit_s, check_restart, write_log):
    """boot's work, restoring saved_machine when it is not None (saved.Failed when that fails,
    before the machine has touched its disk)."""
    qmp = None
    if saved_machine is None:
        argv = machine.command(assets.arch, assets.kernel.image, assets.initrd, disk_path,
                               assets.accel, write_log=write_log)
    else:
        qmp = saved.socket_name()
        argv = saved.command(assets, disk_path, qmp, incoming=saved_machine.path,
                             write_log=write_log)
    with contextlib.ExitStack() as stack:
        m = stack.enter_context(machine.Machine(argv, log_path, talk=qmp is not None))
        start = m.started_at
        deadline = start + deadline_s
        if qmp is not None:
            saved.resume(m, qmp, deadline)
        end = ending.Ending(m)
        watch = None
        if upgrader_limit_s is not None:
            watch = ending.watch_upgrader(m, end, upgrader_limit_s, deadline)
        if cut is not None:
            hit = m.wait_for(lambda l: l.marker is not None and cut.matches(l.marker), deadline)
            if hit is not None:
                if cut.delay > 0:
                    m.wait_exit(min(deadline, hit.at + cut.delay))
                end.now(ending.CUT)
        if not check_restart and cut is None:
            if m.wait_for(lambda l: l.marker is not None and l.marker.startswith(RUN_END),
                          deadline) is not None:
                end.now(ending.UNCHECKED)
        if end.reason is None and m.exited_at is None:
            reason = ending.DEADLINE
            if run_on_s is not None:
                armed = m.wait_for(lambda l: (l.marker or "").startswith("cmd watchdog "),
                                   deadline)
                if armed is not None and armed.at + run_on_s < deadline:
                    deadline, reason = armed.at + run_on_s, ending.RUN_ON
            if m.wait_exit(deadline) is None:
                end.now(reason)
        # qemu has exited or been killed by now, which ends the watch too.
        if watch is not None:
            watch.join()
        machine.check_exit(m)
        markers = [(round(at - start, 3), text) for at, text in m.markers()]
        return Boot(markers=markers, exited=not m.killed,
                    exited_at=None if m.killed else round(m.exited_at - start, 3),
                    killed_at=None if end.at is None else round(end.at - start, 3),
                    timed_out=end.reason == ending.DEADLINE,
                    upgrader_timed_out=end.reason == ending.UPGRADER_LIMIT,
                    restart_checked=end.reason != ending.UNCHECKED,
                    restored=qmp is not None)
