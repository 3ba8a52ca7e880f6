"""The simulated root: a tmpfs with the shell utilities, a /dev and a /proc of its own, the
ramdisk, the upgrader bound in when it needs to be, and then the entries, the upgrade file, the
feeder and the filler that leaves the free space asked for. Nothing here follows a symbolic
link of the root out of it: every path on it is resolved as a process chrooted there resolves it
(common.resolve)."""

import base64
import errno
import os
import re
import shutil
import stat
import subprocess

from sandboxlib import device_root, file_change, standins, watchdog_device
from sandboxlib.common import (DEBIAN_SHELL, EMULATED, EMULATOR_IN_ROOT, ERA_SHELL, GCOV_DIR,
                               PLUGIN_DIR, PLUGIN_IN_ROOT, PROGRAM_IN_ROOT, RAMDISK, RECORDS,
                               TRACE_DIR, SandboxError, free_space, on_root, resolve, run,
                               write_file)

# Applets that must not be reachable as commands: the shell is dash (or the device-era busybox's
# ash, linked on its own), and the stand-ins take the place of what would act on the machine.
EXCLUDED_APPLETS = {"sh", "ash", "hush", "watchdog", "reboot", "halt", "poweroff", "init",
                    "linuxrc", "pkill", "busybox"}

FSTAB = "tmpfs /tmp/ramdisk tmpfs defaults 0 0\n"

# The directories the sandbox fills with its utilities and stand-ins, or that the upgrader's
# stages look into; beside them, those of the shared libraries it copies or binds.
SYSTEM_DIRECTORIES = ("/bin", "/sbin", "/usr/bin", "/usr/sbin", "/lib", "/etc", "/var/log",
                      "/home", "/root")
# Its own mounts lie below these: a device's link here would move them.
MOUNT_DIRECTORIES = ("/dev", "/proc", "/tmp", RAMDISK, RECORDS)


def shared_libraries(program):
    ldd = subprocess.run(["ldd", os.path.realpath(program)], capture_output=True, text=True)
    for line in ldd.stdout.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            yield m.group(1)


def copy_with_libraries(root, program, as_path=None):
    """Copies a program and the shared libraries it loads to the same paths below root."""
    target = on_root(root, as_path or program)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(os.path.realpath(program), target)
    for library in shared_libraries(program):
        destination = on_root(root, library)
        if os.path.exists(destination):
            continue
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copy2(os.path.realpath(library), destination)


def bind_libraries(root, program):
    """Binds the shared libraries a program loads, read-only, to the same paths below root. A
    bound file takes no room on the root, so that a dynamic build (a sanitizer's, whose
    libraries are large) finds as much free space as the static one."""
    for library in shared_libraries(program):
        destination = on_root(root, library)
        if os.path.exists(destination):
            continue
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        write_file(destination, b"", 0o755)
        run("mount", "--bind", os.path.realpath(library), destination)
        run("mount", "-o", "remount,bind,ro", destination)


def sandbox_directories(config, dynamic):
    """The directories the sandbox makes on the simulated root, parents included, apart from
    those that hold its mounts; dynamic: whether the upgrader loads shared libraries."""
    libraries = []
    if not config.busybox:
        libraries += shared_libraries(shutil.which("dash"))
    if dynamic and not config.emulator:
        libraries += shared_libraries(config.upgrader)
    if config.emulator_plugin:
        libraries += shared_libraries(config.emulator)
    found = set()
    for path in SYSTEM_DIRECTORIES + tuple(os.path.dirname(lib) for lib in libraries):
        while path != "/":
            found.add(path)
            path = os.path.dirname(path)
    return found - set(MOUNT_DIRECTORIES)


def root_path(root, path):
    """The host path of path on the simulated root. Entries may hold symbolic links with
    absolute targets, which mean the simulated root but would lead the sandbox, which is not
    chrooted, onto the host."""
    return on_root(root, path)


def make_directories(root, path):
    """Creates path and its parents on the simulated root, through its symbolic links."""
    os.makedirs(resolve(root, path), exist_ok=True)


def create_file(root, path, mode):
    fd = os.open(root_path(root, path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW,
                 0o600)
    os.fchmod(fd, mode)
    return os.fdopen(fd, "wb")


def copy_in(root, source, path):
    """A host file's bytes as a new file at path on the simulated root."""
    with open(source, "rb") as f, create_file(root, path, 0o644) as copy:
        shutil.copyfileobj(f, copy)


def place_entry(root, entry):
    path = entry.path
    make_directories(root, os.path.dirname(path))
    kind = entry.kind
    target = root_path(root, path)
    if kind != "dir" and os.path.lexists(target) and not os.path.isdir(target):
        os.unlink(target)  # an entry takes the place of a device root's file
    if kind == "dir":
        make_directories(root, path)
        os.chmod(root_path(root, path), entry.mode, follow_symlinks=False)
    elif kind == "symlink":
        os.symlink(entry.target, root_path(root, path))
    elif kind == "hardlink":
        # The existing file is named through the simulated root, never through a link that
        # leads out of it.
        os.link(root_path(root, entry.target), root_path(root, path), follow_symlinks=False)
    elif kind == "fifo":
        os.mkfifo(root_path(root, path), entry.mode)
    else:
        with create_file(root, path, entry.mode) as f:
            if entry.data is not None:
                f.write(base64.b64decode(entry.data))
            else:
                block = b"x" * 65536
                left = entry.size
                while left > 0:
                    left -= f.write(block[:min(left, len(block))])


def set_mtimes(root, entries):
    # Deepest first, so that placing a child does not change its parent's time afterwards.
    for entry in sorted(entries, key=lambda e: -e.path.count("/")):
        if entry.mtime is not None:
            os.utime(root_path(root, entry.path), (entry.mtime, entry.mtime),
                     follow_symlinks=False)



def no_room(error):
    return isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT)


def build_root(work, root, config, found):
    """Mounts and fills the simulated root at root, in the order the device would have it:
    its system first (the device root's links at the sandbox's directories before them), then
    what the run starts from. What it placed goes in found (config.RunState)."""
    tree = device_root.read(config.device_root) if config.device_root else None
    mount_root(root, config)
    try:
        if tree is not None:
            device_root.place_links(root, tree, sandbox_directories(config, found.upgrader_dynamic))
        make_system_directories(root)
        install_utilities(root, config)
        standin = standins.install(work, root, config)
        write_file(on_root(root, "/etc/fstab"), FSTAB.encode(), 0o644)
        write_file(on_root(root, "/etc/passwd"), b"root:x:0:0:root:/root:/bin/sh\n", 0o644)
    except OSError as e:
        if no_room(e):
            raise SandboxError("the simulated root of --root-size %d cannot hold the sandbox's "
                               "own utilities and stand-ins: give a larger --root-size"
                               % config.root_size)
        raise
    make_dev(root)
    mount_proc(work, root, config)
    run("mount", "-t", "tmpfs", "-o", "size=%d" % config.ramdisk_size, "ramdisk",
        root + RAMDISK)
    bind_upgrader(root, config, found.upgrader_dynamic)
    if config.gcov_dir:
        os.makedirs(root + GCOV_DIR)
        run("mount", "--bind", config.gcov_dir, root + GCOV_DIR)
    if tree is not None:
        found.device_root_placed = device_root.place(root, tree, config.root_size)
    try:
        found.feeder_bytes = place_run_files(root, config, standin)
    except OSError as e:
        if no_room(e):
            raise SandboxError("the entries, the upgrade file and the feeder do not fit on the "
                               "simulated root of --root-size %d and its ramdisk of "
                               "--ramdisk-size %d" % (config.root_size,
                                                      config.ramdisk_size))
        raise


def mount_root(root, config):
    os.makedirs(root)
    run("mount", "--make-rprivate", "/")
    run("mount", "-t", "tmpfs", "-o", "size=%d,mode=755" % config.root_size, "sandbox-root",
        root)


def make_system_directories(root):
    for d in SYSTEM_DIRECTORIES + MOUNT_DIRECTORIES:
        make_directories(root, d)
    os.chmod(root + "/tmp", 0o1777)
    # The stand-ins' records get a filesystem of their own, so that they take no space on "/".
    run("mount", "-t", "tmpfs", "-o", "size=16M,mode=755", "sandbox-records", root + RECORDS)


def install_utilities(root, config):
    """Busybox, one link per applet; dash, or the device-era busybox's ash, as the shell behind
    /bin/sh (which standins.install writes)."""
    busybox = config.busybox or os.path.realpath(shutil.which("busybox"))
    bin_directory = resolve(root, "/bin")
    shutil.copy2(busybox, bin_directory + "/busybox")
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split()
    for applet in applets:
        if applet in EXCLUDED_APPLETS or "/" in applet:
            continue
        link = bin_directory + "/" + applet
        if not os.path.lexists(link):
            os.symlink("busybox", link)
    if config.busybox:
        if "ash" not in applets:
            raise SandboxError("the busybox %s has no ash" % busybox)
        os.symlink("busybox", on_root(root, ERA_SHELL))
    else:
        copy_with_libraries(root, shutil.which("dash"), DEBIAN_SHELL)


def make_dev(root):
    # A /dev of the sandbox's own: never the host's. Its watchdog is a regular file, whose
    # arming the call watch answers (watchdog_device.py).
    os.mknod(root + "/dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(root + "/dev/zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    write_file(root + watchdog_device.DEVICE, b"", 0o600)


def mount_proc(work, root, config):
    run("mount", "-t", "proc", "-o", "ro,nosuid,nodev,noexec", "proc", root + "/proc")
    version = os.path.join(work, "proc-version")
    write_file(version, config.proc_version.encode("utf-8", "surrogateescape"), 0o444)
    if config.proc_version_fails == "open":
        # Write-only for root too: opening it for reading is refused.
        version = root + "/proc/sys/vm/drop_caches"
    elif config.proc_version_fails == "read":
        # Opens, but reading at offset 0 finds no mapped memory: EIO.
        version = root + "/proc/1/mem"
    run("mount", "--bind", version, root + "/proc/version")
    run("mount", "-o", "remount,bind,ro", root + "/proc/version")


def bind_upgrader(root, config, dynamic):
    """An emulated upgrader and its emulator are bound in (see EMULATED); a dynamic native one
    gets its libraries bound."""
    if config.emulator:
        os.makedirs(root + EMULATED)
        if config.kernel_floor:
            os.makedirs(root + TRACE_DIR)
            run("mount", "-t", "tmpfs", "-o", "size=1G,mode=755", "sandbox-trace",
                root + TRACE_DIR)
        for source, target in ((config.emulator, EMULATOR_IN_ROOT),
                               (config.upgrader, PROGRAM_IN_ROOT)):
            write_file(root + target, b"", 0o755)
            run("mount", "--bind", source, root + target)
            run("mount", "-o", "remount,bind,ro", root + target)
        if config.emulator_plugin:
            plugin, result_dir = config.emulator_plugin
            write_file(root + PLUGIN_IN_ROOT, b"", 0o644)
            run("mount", "--bind", plugin, root + PLUGIN_IN_ROOT)
            run("mount", "-o", "remount,bind,ro", root + PLUGIN_IN_ROOT)
            os.makedirs(root + PLUGIN_DIR)
            run("mount", "--bind", result_dir, root + PLUGIN_DIR)
            bind_libraries(root, config.emulator)
            bind_libraries(root, plugin)
    elif dynamic:
        bind_libraries(root, config.upgrader)


def gcov_environment(config):
    """The upgrader's environment beyond PATH and HOME: under --gcov-dir, libgcov's prefix and
    strip count, which turn a counter file's path as built, BUILD_DIR/PATH, into
    GCOV_DIR/PATH."""
    if not config.gcov_dir:
        return []
    strip = len([part for part in config.gcov_dir.split("/") if part])
    return ["GCOV_PREFIX=" + GCOV_DIR, "GCOV_PREFIX_STRIP=%d" % strip]


def place_run_files(root, config, standin):
    """The entries, the upgrade file on the ramdisk (and the file that is to take its name),
    the feeder stand-in at the feeder path, the entries' times, and the filler that leaves
    --free-space. Returns the size of the feeder placed, None when none was."""
    entries = config.entries
    for entry in entries:
        place_entry(root, entry)
    if config.upgrade_name is not None:
        copy_in(root, config.container, RAMDISK + "/" + config.upgrade_name)
    change = config.change_after_verify
    if change and change.form == file_change.RENAME:
        copy_in(root, change.file, file_change.REPLACEMENT)
    feeder, feeder_bytes = config.feeder, None
    if config.feeder_file and feeder.startswith("/") and not feeder.endswith("/"):
        if not os.path.isdir(resolve(root, feeder)):
            make_directories(root, os.path.dirname(feeder))
            with create_file(root, feeder, 0o755) as f, open(standin, "rb") as source:
                shutil.copyfileobj(source, f)
            feeder_bytes = os.path.getsize(standin)
            write_file(root + RECORDS + "/" + standins.FEEDER_PLACED, b"", 0o644)
    set_mtimes(root, entries)
    if config.free_space is not None:
        fill_to(root, config.free_space)
    return feeder_bytes


FILLER = "/sandbox-filler"


def fill_to(root, wanted):
    """Writes one file on "/" so that exactly wanted bytes stay free."""
    excess = free_space(root) - wanted
    if excess < 0:
        raise SandboxError("only %d bytes are free on the root, less than --free-space %d; "
                           "give a larger --root-size" % (free_space(root), wanted))
    with open(on_root(root, FILLER), "wb") as f:
        block = b"\0" * 65536
        while excess > 0:
            excess -= f.write(block[:min(excess, len(block))])
    if free_space(root) != wanted:
        raise SandboxError("could not leave exactly %d bytes free (got %d): use a multiple of "
                           "the block size, 4096" % (wanted, free_space(root)))

