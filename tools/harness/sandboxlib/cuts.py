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
emulator's.

This module is the host's part: the runs it asks of the sandbox (each a Config with a Cut of its
own) and the matrix of them; what happens on the device is inner_cuts."""

import os
import random
import sys
import time

import jobpool
from sandboxlib import host_run, result
from sandboxlib.common import SandboxError, SandboxFault
from sandboxlib.config import CUT_AT, CUT_POINTS, Cut

UPGRADED = "upgraded"  # the outcome of a retry that upgraded
ALL_POINTS = "all"  # what --cut takes for every point
# How a matrix's moments were chosen (its record's chosen.how).
ALL, NAMED, RANDOM = "all", "named", "random"


def listing(config):
    """The uninterrupted run and its moments."""
    return host_run.outer(config.with_cut(Cut(mode=CUT_POINTS)))


def cut_run(config, moment, retry):
    return host_run.outer(config.with_cut(Cut(mode=CUT_AT, moment=moment["moment"],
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
