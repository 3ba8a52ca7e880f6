"""The named moments of a run at which a power cut lands: each is a console marker, so that a cut
lands at the same step whatever the machine's speed."""

import collections

Moment = collections.namedtuple("Moment", "name description matches")

MOMENTS = (
    # The upgrader creates the markers itself, with no shell command to mark the moment: its
    # start record comes just before them, a second's pause before the first sync.
    Moment("before-first-sync", "at the start record in the system log, before the first sync",
           lambda m: m.startswith("log ") and "Upg: V0.0.1: Beginning upgrade" in m),
    Moment("extracting", "during the extraction of the largest component (the kernel image)",
           lambda m: m.startswith("growing /tmp/kernel_image ")),
    Moment("before-moves", "between the extraction and the moves (the ramdisk's unmount)",
           lambda m: m.rstrip() == "cmd umount /tmp/ramdisk/"),
    Moment("validator", "while the validator runs",
           lambda m: m.startswith("validator started")),
    Moment("success-record", "at the success record in the system log",
           lambda m: m.startswith("log ") and "Successfully upgraded firmware" in m),
    Moment("armed", "after the watchdog was armed",
           lambda m: m.startswith("armed ")),
)
BY_NAME = {m.name: m for m in MOMENTS}
