"""Power loss that also loses the disk's volatile write cache (--cache-loss): the cut's boot logs
every write and flush it sends to the disk (writelog); after the cut, the disk is rebuilt from
the disk as it was before that boot and the log, as the cache could have left it, and each such
state gets the journal-replayed check and a retry boot of its own, as the cut's own disk does."""

import os

from vmlib import disk, record, writelog
from vmlib import run as runner

BASE = "disk-before-cut.img"
LOG = "writes.log"
FLUSH_STATE = "flush"
DEFAULT_SAMPLES = 3


def prepare(directory, image):
    """Keeps the disk as it is before the cut's boot beside it; returns the write log's path
    for that boot."""
    writelog.copy(image, os.path.join(directory, BASE))
    return os.path.join(directory, LOG)


def discard(directory):
    """Removes what prepare() left for a cut whose moment never came: it has no states."""
    for name in (BASE, LOG):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            os.remove(path)


def state_name(k):
    return FLUSH_STATE if k == 0 else "sample-%d" % k


def check_and_retry(assets, image, limits, log_path, kept, check_restart=True, keep=False):
    """What every disk a cut leaves gets, the cut's own and each state of a lost cache: the
    journal-replayed check (kept: where a copy that is not clean stays, or None), then the retry
    boot on it, its record and the disk read after it. The disk then goes unless keep: a
    thousand cuts would otherwise hold some 12 GB until the end. Returns (check, retry)."""
    checked = disk.inspect(image, kept)
    retry = runner.boot(assets, image, deadline_s=limits.boot_s,
                        upgrader_limit_s=limits.upgrader_s, log_path=log_path,
                        check_restart=check_restart)
    retried = record.upgrade(retry, limits.upgrader_s)
    retried["disk_after"] = disk.inspect(image)
    if not keep:
        os.remove(image)
    return checked, retried


def states(assets, directory, label, limits, samples, seed, keep=False):
    """The cache's states after the cut of the boot prepare() readied in directory, each checked
    and retried: a dict with the log's counts and the states' rows. samples: how many states
    with part of the writes after the last flush; seed: theirs, with the cut's label. keep: a
    state's disk that is not clean stays, as the cut's does, and so do the states' files."""
    log_path = os.path.join(directory, LOG)
    base = os.path.join(directory, BASE)
    log = writelog.read(log_path, writelog.disk_size(base))
    rows = []
    for k, plan in enumerate(writelog.plans(log, samples, "%s/%s" % (seed, label))):
        state = state_name(k)
        image = os.path.join(directory, "disk-%s.img" % state)
        writelog.build(log, plan, base, image)
        checked, retried = check_and_retry(
            assets, image, limits, os.path.join(directory, "console-retry-%s.log" % state),
            os.path.join(directory, "disk-%s-not-clean.img" % state) if keep else None,
            keep=keep)
        rows.append({
            "state": state,
            "flush_entry": plan["flush"] if plan["flush"] >= 0 else None,
            "writes_after_flush": len(plan["after"]),
            "kept": plan["kept"],
            "dropped": plan["dropped"],
            "e2fsck": checked["e2fsck"],
            "kept_disk": checked["kept"],
            "marker_at_second_boot": retried["marker_at_boot"],
            "tmp_at_second_boot": retried["tmp_at_boot"],
            "retry": retried,
        })
    if not keep:
        discard(directory)
    return {"log_entries": len(log.entries), "log_counted": log.counted, "log_torn": log.torn,
            "states": rows}
