"""A power cut's part of a run on the device (the inner part, inner_run): the uninterrupted
run's moments, the cut at one of them, the restart after it, what persisted, and what the
device's scripts place before a retry. The host's part, the listing, the cuts and the matrix,
is cuts.py, which tells what a cut is."""

import os
import shutil
import signal

from sandboxlib import result, stages, standins, state
from sandboxlib.common import (MARKER, RAMDISK, RECORDS, SandboxError, free_space, on_root,
                               run)
from sandboxlib.config import CUT_POINTS
from sandboxlib.intercept import Watch
from sandboxlib.root import create_file, make_directories

# The name a listing adds to the moment before the last shell command, the watchdog command
# that ends every run.
WATCHDOG_POINT = "watchdog"


def inner(device):
    cut = device.config.cut
    if cut.mode == CUT_POINTS:
        watch = Watch(device.root)
        record = device.run_upgrader(watch)
        return {"run": record, "points": moments(watch, record)}
    watch = Watch(device.root, cut_at=cut.moment)
    # What the root holds but its directories (those the entries and the device root make
    # on their way): the device root's files among them.
    placed = [path for path, found in stages.snapshot(device.root).items()
              if found["kind"] != "dir"]
    record = device.run_upgrader(watch)
    if not watch.cut_done:
        raise SandboxError("the run ended before moment %d (%s): it took another course than "
                           "the uninterrupted run" % (cut.moment, " = ".join(cut.names)))
    names = [name for name, _ in watch.moments[-1]]
    if names != [n for n in cut.names if n != WATCHDOG_POINT]:
        raise SandboxError("moment %d was %s in this run, not %s: it took another course than "
                           "the uninterrupted run" % (cut.moment, " = ".join(names),
                                                      " = ".join(cut.names)))
    restart(device)
    after_restart = persisted(device, placed)
    retry = None
    if cut.retry:
        place_boot_files(device)
        device.start_service_manager()
        retry = device.run_upgrader()
    return {"cut_run": record, "after_restart": after_restart, "retry": retry}


def moments(watch, record):
    """The watch's moments as the listing gives them: a shell command's point carries the
    command's text, and the last one is also the watchdog's."""
    listed = []
    for i, points in enumerate(watch.moments, 1):
        entries = []
        for name, detail in points:
            if name.startswith("command:"):
                n = int(name.split(":", 1)[1])
                commands = record["verdict"]["commands"]
                detail = commands[n - 1]["text"] if n <= len(commands) else ""
            entries.append({"name": name, "detail": detail})
        listed.append({"moment": i, "points": entries})
    for moment in reversed(listed):
        if any(p["name"].startswith("command:") for p in moment["points"]):
            moment["points"].append({"name": WATCHDOG_POINT, "detail": ""})
            break
    return listed


def restart(device):
    """What is left once the power has gone and come back: no process but the sandbox, no
    record of the run that was cut, an empty ramdisk mounted afresh."""
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass
    # SIGKILL ends every one of them, however loaded the host: no time limit of its own (a hang
    # is the outer part's, a sandbox error).
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            break  # every process of the namespace is gone
        device.reaper.statuses[pid] = status
    standins.clear_records(device.root)
    while state.ramdisk_mounts(device.root):
        run("umount", device.root + RAMDISK)
    run("mount", "-t", "tmpfs", "-o", "size=%d" % device.config.ramdisk_size, "ramdisk",
        device.root + RAMDISK)


def persisted(device, placed):
    """What the root holds after the restart; placed: the paths it held before the run that are
    not directories."""
    root, config = device.root, device.config
    feeder = config.feeder
    left = [f for f in state.tree(root, "/tmp", skip=(RAMDISK,))
            if f["path"] != RAMDISK and f["path"] != feeder and f["kind"] != "dir"]
    return result.persisted_state(
        upgrade_started_marker=os.path.lexists(on_root(root, MARKER)),
        tmp_left=left,
        free_space=free_space(root),
        removed_entries=sorted(p for p in set(placed) | {e.path for e in config.entries}
                               if p != feeder and not os.path.lexists(on_root(root, p))),
        root=state.tree(root, "/", skip=("/proc", "/dev", RECORDS, RAMDISK)),
    )


def place_boot_files(device):
    """What the device's scripts place before they start the upgrader: the upgrade file in the
    ramdisk, and the feeder where it is gone (the run that was cut may have deleted it)."""
    root, config = device.root, device.config
    if config.upgrade_name is not None:
        with open(config.container, "rb") as source, \
                create_file(root, RAMDISK + "/" + config.upgrade_name, 0o644) as f:
            shutil.copyfileobj(source, f)
    feeder = config.feeder
    if (config.feeder_file and feeder.startswith("/") and not feeder.endswith("/") and
            not os.path.lexists(on_root(root, feeder))):
        make_directories(root, os.path.dirname(feeder))
        with create_file(root, feeder, 0o755) as f, \
                open(os.path.join(device.work, "standin"), "rb") as source:
            shutil.copyfileobj(source, f)
