"""Power cuts: qemu killed (SIGKILL from the host) at a named point or at a random time of the
upgrade, the disk checked on a copy with its journal replayed, then the second boot from the
same disk, on which the device's boot script places the upgrade file again and runs the
upgrader: the retry. Each cut has a disk of its own, so that several machines run at once."""

import collections
import os
import random

import jobpool
from vmlib import cacheloss, disk, phases
from vmlib import run as runner
from vmlib.common import UPGRADER_START
from vmlib.points import BY_NAME


def one(assets, work, plan, limits, keep=False, cache=None):
    """A cut (Plan) and its retry on a fresh disk in work/LABEL; keep: the disk as the cut left
    it stays there as disk-after-cut.img when it is not clean. cache: with the disk's cache lost
    too, (samples, seed) of cacheloss.states, whose states follow the cut's own retry."""
    label = plan.label
    os.makedirs(os.path.join(work, label), exist_ok=True)
    image = os.path.join(work, label, "disk.img")
    disk.make(image, assets.layout)
    write_log = cacheloss.prepare(os.path.join(work, label), image) if cache else None
    first = runner.boot(assets, image, cut=plan.cut, deadline_s=limits.boot_s,
                        upgrader_limit_s=limits.upgrader_s,
                        log_path=os.path.join(work, label, "console-cut.log"),
                        write_log=write_log)
    reached = first.killed_at is not None and not first.timed_out and \
        not first.upgrader_timed_out
    after_cut, retry_record = cacheloss.check_and_retry(
        assets, image, limits, os.path.join(work, label, "console-retry.log"),
        os.path.join(work, label, KEPT_DISK) if keep else None, plan.check_restart, keep)
    lost = None
    if cache and reached:
        lost = cacheloss.states(assets, os.path.join(work, label), label, limits, *cache, keep)
    elif cache and not keep:
        cacheloss.discard(os.path.join(work, label))
    return {
        "cut": label,
        "cut_reached": reached,
        "phase": plan.phase,
        "offset_s": plan.offset_s,
        "cut_at_s": first.killed_at if reached else None,
        "last_marker_before_cut": first.markers[-1][1] if first.markers else None,
        "e2fsck": after_cut["e2fsck"],
        "kept_disk": after_cut["kept"],
        "marker_at_second_boot": retry_record["marker_at_boot"],
        "tmp_at_second_boot": retry_record["tmp_at_boot"],
        "retry": retry_record,
        "cache_loss": lost,
    }


KEPT_DISK = "disk-after-cut.img"
# The hard limit of each boot and the upgrader's own, in seconds.
Limits = collections.namedtuple("Limits", "boot_s upgrader_s")
# One cut to make: its label, where it lands (run.Cut), whether its retry waits for the restart,
# and for a random cut its phase (phases.py) and offset in seconds, else None.
Plan = collections.namedtuple("Plan", "label cut check_restart phase offset_s")
# The restart after arming has been the same in every retry so far and costs a retry its
# longest wait: random cuts check it in the first of every RESTART_CHECK_EVERY, named ones always.
RESTART_CHECK_EVERY = 10


def named(names):
    return [Plan(name, runner.Cut(BY_NAME[name].matches), True, None, None) for name in names]


def randomly(count, seed, span_s, spans=None):
    """count cuts: with spans (phases.spans), each in a phase drawn by its weight, at an offset
    drawn from the phase's length after its first marker; without, at times drawn from
    [0, span_s) after the upgrader started."""
    rng = random.Random(seed)
    plans = []
    for i in range(count):
        checked = i % RESTART_CHECK_EVERY == 0
        if spans is None:
            offset = round(rng.uniform(0, span_s), 3)
            plans.append(Plan("random-%d-at-%.3fs" % (i + 1, offset),
                              runner.Cut(lambda m: m == UPGRADER_START, offset), checked,
                              None, offset))
            continue
        phase, offset = phases.draw(rng, spans)
        plans.append(Plan("random-%d-%s-at-%.3fs" % (i + 1, phase.name, offset),
                          runner.Cut(phase.begins, offset), checked, phase.name, offset))
    return plans


def run_all(assets, work, plans, jobs, limits, keep=False, cache=None):
    """The cuts, jobs machines at once: (rows of the cuts counted, labels of those left out).
    limits: each boot's and the upgrader's (Limits); keep and cache: as one's.
    Ctrl-C ends the cuts under way at once, their machines killed, and they are left out: a
    boot lasts minutes, and a cut the Ctrl-C interrupted is no result."""
    done, _ = jobpool.run(lambda plan: one(assets, work, plan, limits, keep, cache), plans, jobs,
                          finish=False)
    return ([done[i] for i in range(len(plans)) if i in done],
            [plan.label for i, plan in enumerate(plans) if i not in done])
