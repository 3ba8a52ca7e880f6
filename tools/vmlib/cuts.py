"""Power cuts: qemu killed (SIGKILL from the host) at a named point or at a random time of the
upgrade, the disk checked on a copy with its journal replayed, then the second boot from the
same disk, on which the device's boot script places the upgrade file again and runs the
upgrader: the retry. Each cut has a disk of its own, so that several machines run at once."""

import collections
import os
import random

import jobpool
from vmlib import cacheloss, disk, record
from vmlib import run as runner
from vmlib.common import UPGRADER_START
from vmlib.points import BY_NAME


def one(assets, work, label, cut, limits, keep=False, cache=None):
    """A cut and its retry on a fresh disk in work/label; keep: the disk as the cut left it
    stays there as disk-after-cut.img when it is not clean. cache: with the disk's cache lost
    too, (samples, seed) of cacheloss.states, whose states follow the cut's own retry."""
    os.makedirs(os.path.join(work, label), exist_ok=True)
    image = os.path.join(work, label, "disk.img")
    disk.make(image, assets.layout)
    write_log = cacheloss.prepare(os.path.join(work, label), image) if cache else None
    first = runner.boot(assets, image, cut=cut, deadline_s=limits.boot_s,
                        upgrader_limit_s=limits.upgrader_s,
                        log_path=os.path.join(work, label, "console-cut.log"),
                        write_log=write_log)
    reached = first.killed_at is not None and not first.timed_out and \
        not first.upgrader_timed_out
    after_cut = disk.inspect(image, os.path.join(work, label, KEPT_DISK) if keep else None)
    retry = runner.boot(assets, image, deadline_s=limits.boot_s,
                        upgrader_limit_s=limits.upgrader_s,
                        log_path=os.path.join(work, label, "console-retry.log"))
    retry_record = record.upgrade(retry, limits.upgrader_s)
    retry_record["disk_after"] = disk.inspect(image)
    lost = None
    if cache and reached:
        lost = cacheloss.states(assets, os.path.join(work, label), label, limits, *cache, keep)
    elif cache and not keep:
        cacheloss.discard(os.path.join(work, label))
    return {
        "cut": label,
        "cut_reached": reached,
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


def named(names):
    return [(name, runner.Cut(BY_NAME[name].matches)) for name in names]


def randomly(count, seed, span_s):
    """count cuts at times drawn from [0, span_s) after the upgrader started."""
    rng = random.Random(seed)
    plans = []
    for i in range(count):
        offset = round(rng.uniform(0, span_s), 3)
        plans.append(("random-%d-at-%.3fs" % (i + 1, offset),
                      runner.Cut(lambda m: m == UPGRADER_START, offset)))
    return plans


def run_all(assets, work, plans, jobs, limits, keep=False, cache=None):
    """The cuts, jobs machines at once: (rows of the cuts counted, labels of those left out).
    limits: each boot's and the upgrader's (Limits); keep and cache: as one's.
    Ctrl-C ends the cuts under way at once, their machines killed, and they are left out: a
    boot lasts minutes, and a cut the Ctrl-C interrupted is no result."""
    done, _ = jobpool.run(lambda plan: one(assets, work, plan[0], plan[1], limits, keep, cache),
                          plans, jobs, finish=False)
    return ([done[i] for i in range(len(plans)) if i in done],
            [label for i, (label, _) in enumerate(plans) if i not in done])
