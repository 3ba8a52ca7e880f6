"""Power cuts: --list-cuts, --cut POINT (--no-retry), --cut all and --cuts N.

A run is first watched uninterrupted (intercept.Watch) to list its points, grouped into moments
(the points that fall at one and the same state of the device). A cut at a moment is a run on a
fresh device that the watch stops there: SIGKILL to every process of the namespace, nothing
flushed. Then the restart, as the device's would be after the power came back: the ramdisk, a
tmpfs, is unmounted (with whatever the run mounted over it) and mounted afresh, empty; the root
keeps everything that had been written to it. The retry places what the device's scripts place
at boot, the upgrade file in the ramdisk and the feeder at its path when it is gone, starts the
service manager and runs the upgrader again on that root. A matrix does so for several moments
(every one, those of the points named, or some drawn at random), each on a device of its own,
several at once.

Cuts need the upgrader's own system calls, so a native upgrader: under an emulator they are the
emulator's."""

import os
import random
import shutil
import signal
import sys
import time

import jobpool
from sandboxlib import result, stages, standins, state
from sandboxlib import run as runner
from sandboxlib.config import CUT_AT, CUT_POINTS, Cut
from sandboxlib.common import (RAMDISK, RECORDS, SandboxError, SandboxFault, free_space,
                               on_root, run)
from sandboxlib.intercept import Watch
from sandboxlib.root import create_file, make_directories

# The name a listing adds to the moment before the last shell command, the watchdog command
# that ends every run.
WATCHDOG_POINT = "watchdog"
UPGRADED = "upgraded"  # the outcome of a retry that upgraded
ALL_POINTS = "all"  # what --cut takes for every point
# How a matrix's moments were chosen (its record's chosen.how).
ALL, NAMED, RANDOM = "all", "named", "random"


# ---------------------------------------------------------------------------------------------
# Inner part: on the device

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
        upgrade_started_marker=os.path.lexists(on_root(root, runner.MARKER)),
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


# ---------------------------------------------------------------------------------------------
# Outer part: on the host

def listing(config):
    """The uninterrupted run and its moments."""
    return runner.outer(config.with_cut(Cut(mode=CUT_POINTS)))


def cut_run(config, moment, retry):
    return runner.outer(config.with_cut(Cut(mode=CUT_AT, moment=moment["moment"],
                                            names=tuple(p["name"] for p in moment["points"]),
                                            retry=retry)))


def find_moment(points, name):
    for moment in points:
        if any(p["name"] == name for p in moment["points"]):
            return moment
    raise SandboxError("this run has no point %s (--list-cuts lists them)" % name)


def cut(config, name, retry):
    """The cut at the moment of the point name, and the retry after it unless retry is false."""
    listed = listing(config)
    moment = find_moment(listed["points"], name)
    runs = cut_run(config, moment, retry)
    return result.cut_record(uninterrupted=listed["run"], points=listed["points"],
                             moment=moment, **runs)


def chosen_all():
    return {"how": ALL, "points": None, "cuts": None, "seed": None}


def chosen_named(names):
    return {"how": NAMED, "points": list(names), "cuts": None, "seed": None}


def chosen_at_random(count, seed):
    return {"how": RANDOM, "points": None, "cuts": count, "seed": seed}


def choose(moments, chosen):
    """The moments a matrix cuts at, in the run's order: every one, those of the named points
    (a moment named twice once), or count of them drawn without replacement by
    random.Random(seed), all when there are fewer."""
    if chosen["how"] == ALL:
        return list(moments)
    if chosen["how"] == NAMED:
        numbers = {find_moment(moments, name)["moment"] for name in chosen["points"]}
    else:
        drawn = random.Random(chosen["seed"]).sample(moments, min(chosen["cuts"], len(moments)))
        numbers = {m["moment"] for m in drawn}
    return [m for m in moments if m["moment"] in numbers]


def matrix(config, chosen=None, jobs=None, progress=None):
    """The chosen moments (choose; every one by default) cut at and retried, several devices
    at once (matrix_rows). A cut that fails keeps its row, which says why."""
    chosen = chosen or chosen_all()
    listed = listing(config)
    moments = listed["points"]
    picked = choose(moments, chosen)
    rows, interrupted = matrix_rows(lambda m: matrix_row(config, listed["run"], m), picked,
                                    "cut matrix", "cuts", jobs, progress)
    return result.matrix_record(
        uninterrupted=listed["run"], points=moments,
        chosen=dict(chosen, moments=[m["moment"] for m in picked]), rows=rows,
        summary=matrix_summary(picked, rows, interrupted))


def matrix_rows(make_row, items, title, unit, jobs=None, progress=None):
    """make_row(item) for each item, several devices at once, as a matrix (this one, the fault
    matrix) runs its rows: returns the rows finished, in the order of their items, and whether
    Ctrl-C came. On Ctrl-C no further row starts and those under way are let end, their rows as
    good as any (the Ctrl-C does not reach them: jobpool); a second Ctrl-C ends them, and what
    it ended is left out. A row is a dictionary whose "error" is true when it failed.
    progress(done, failed, total) is called as rows finish, and its note(text), if it has one,
    at a Ctrl-C; by default, on a terminal, a line on standard error says how far the matrix is
    ("TITLE: 3 of 9 UNIT done")."""
    if progress is None and sys.stderr.isatty():
        progress = TerminalProgress(sys.stderr, title, unit)
    # Twice as many devices as processors: a run mostly waits (the upgrader's one-second pause).
    # The processors this process may use (taskset, a CI machine's share), not the machine's.
    jobs = jobs or 2 * len(os.sched_getaffinity(0))
    finished = {}

    def done(index, row):
        finished[index] = row
        if progress is not None:
            progress(len(finished), sum(1 for r in finished.values() if r["error"]),
                     len(items))

    def interrupted_with(under_way):
        if hasattr(progress, "note"):
            progress.note("interrupted: waiting for the %d %s under way (Ctrl-C again ends "
                          "them)" % (under_way, unit))

    if progress is not None:
        progress(0, 0, len(items))
    try:
        _, interrupted = jobpool.run(make_row, items, jobs, on_done=done,
                                     on_interrupt=interrupted_with)
    finally:
        if isinstance(progress, TerminalProgress):
            progress.close()
    return [finished[i] for i in range(len(items)) if i in finished], interrupted


class TerminalProgress:
    """One line, rewritten in place as the rows finish, and cleared at the end."""

    def __init__(self, out, title, unit):
        self.out, self.started, self.shown = out, time.monotonic(), False
        self.title, self.unit = title, unit

    def __call__(self, done, failed, total):
        self.out.write("\r\033[K%s: %d of %d %s done%s, %d s" % (
            self.title, done, total, self.unit, ", %d failed" % failed if failed else "",
            time.monotonic() - self.started))
        self.out.flush()
        self.shown = True

    def note(self, text):
        self.out.write("\r\033[K%s" % text)
        self.out.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.out.write("\r\033[K")
            self.out.flush()


def matrix_row(config, uninterrupted, moment):
    """One row: the cut at moment and its retry, the run records as they differ from the
    uninterrupted run; or, when the cut failed, why."""
    try:
        runs = cut_run(config, moment, True)
    except SandboxFault:
        raise  # not a cut that failed: the matrix ends as the sandbox's fault
    except (SandboxError, OSError) as e:
        return result.matrix_row(moment=moment, error=str(e), summary=None, cut_run=None,
                                 after_restart=None, retry=None)
    final = uninterrupted["final"]
    return result.matrix_row(
        moment=moment, error=None, summary=summary(uninterrupted, runs),
        cut_run=result.changes(uninterrupted, runs["cut_run"]),
        after_restart=result.persisted_changes(final, runs["after_restart"]),
        retry=result.changes(uninterrupted, runs["retry"]))


def matrix_summary(moments, rows, interrupted):
    done = {row["moment"]["moment"] for row in rows}
    return {
        "moments": len(moments),
        "upgraded": sum(1 for row in rows if not row["error"] and
                        row["summary"]["retry_outcome"] == UPGRADED),
        "failed": [row["moment"]["moment"] for row in rows if row["error"]],
        "left_out": [m["moment"] for m in moments if m["moment"] not in done],
        "interrupted": interrupted,
    }


def staged(record):
    """The files on the ramdisk at the end of a run, path and digest."""
    return sorted([f["path"], f.get("sha256")] for f in record["final"]["ramdisk"])


def last_log(record):
    """The message of the run's last log record (its text when it had no priority); None
    when it logged nothing."""
    log = record["verdict"]["log"]
    if not log:
        return None
    return log[-1]["raw"] if log[-1]["message"] is None else log[-1]["message"]


def summary(uninterrupted, runs):
    """One row of the matrix: what persisted, how the retry ended, and whether it ended as the
    uninterrupted run did."""
    after, retry = runs["after_restart"], runs["retry"]
    messages = lambda r: [(s["priority"], s["message"]) for s in r["verdict"]["log"]]
    return {
        "upgrade_started_marker": after["upgrade_started_marker"],
        "tmp_left": [[f["path"], f.get("size")] for f in after["tmp_left"]],
        "free_space": after["free_space"],
        "removed_entries": len(after["removed_entries"]),
        "retry_outcome": retry["verdict"]["outcome"],
        "retry_exit_status": retry["verdict"]["exit_status"],
        "retry_last_log": last_log(retry),
        "retry_staged": staged(retry),
        "same_exit_status": (retry["verdict"]["exit_status"] ==
                             uninterrupted["verdict"]["exit_status"]),
        "same_log": messages(retry) == messages(uninterrupted),
        "same_staged": staged(retry) == staged(uninterrupted),
    }
