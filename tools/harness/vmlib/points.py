"""The named points of a run at which a power cut lands: each is a console marker, so that a cut
lands at the same step whatever the machine's speed."""

import collections

from vmlib.run import SUCCESS_RECORD

Point = collections.namedtuple("Point", "name description matches")

POINTS = (
    # The upgrader creates the markers itself, with no shell command to mark the point: its
    # start record comes just before them, a second's pause before the first sync.
    Point("before-first-sync", "at the start record in the system log, before the first sync",
          lambda m: m.startswith("log ") and "Upg: V0.0.1: Beginning upgrade" in m),
    Point("extracting", "during the extraction of the largest component (the kernel image)",
          lambda m: m.startswith("growing /tmp/kernel_image ")),
    Point("before-moves", "between the extraction and the moves (the ramdisk's unmount)",
          lambda m: m.rstrip() == "cmd umount /tmp/ramdisk/"),
    Point("validator", "while the validator runs",
          lambda m: m.startswith("validator started")),
    Point("success-record", "at the success record in the system log",
          lambda m: m.startswith("log ") and SUCCESS_RECORD in m),
    Point("armed", "after the watchdog was armed",
          lambda m: m.startswith("armed ")),
)
BY_NAME = {p.name: p for p in POINTS}


def listing():
    """A line a point: its name and where the cut lands."""
    width = max(len(p.name) for p in POINTS)
    return "".join("%-*s  %s\n" % (width, p.name, p.description) for p in POINTS)
