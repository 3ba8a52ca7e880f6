"""The phases of an upgrade, as the console markers of the uninterrupted run bound them, over which
random cuts are drawn: each phase gets its share of the cuts whatever its length in host time, so
that the short steps where the disk changes get as many cuts as the long ones, and the pause
before the first sync and the time after arming, whose states are already known, get few.

A cut lands at an offset after its phase's first marker in its own boot, not at a host time
since the upgrader's start: it stays in its phase however the machine's speed varies."""

import collections

from vmlib import points

Phase = collections.namedtuple("Phase", "name description begins weight")


def command(m):
    return m.startswith("cmd ")


# The time after arming is taken as this long: the restart comes 5 s later, and nothing the
# upgrader does lies in between.
AFTER_ARMING_S = 1.0
# Each phase ends where the next begins (the last after AFTER_ARMING_S).
PHASES = (
    Phase("pause", "from the start record to the first command: the pause before the first sync",
          points.BY_NAME["before-first-sync"].matches, 1),
    Phase("preparation", "from the first command to the extraction of the largest component: "
          "the service manager stopped, the feeder started, the first components extracted",
          command, 4),
    Phase("extraction", "the extraction of the largest component (the kernel image), up to the "
          "ramdisk's unmount", points.BY_NAME["extracting"].matches, 4),
    Phase("moves", "from the ramdisk's unmount to the validator's start: the moves",
          points.BY_NAME["before-moves"].matches, 4),
    Phase("validator", "while the validator runs", points.BY_NAME["validator"].matches, 4),
    Phase("success", "from the validator's exit to the arming: the marker's removal, the success "
          "record, the feeder's end, the watchdog command",
          lambda m: m.startswith("validator exit"), 4),
    Phase("armed", "the first %.0f s after the arming" % AFTER_ARMING_S,
          points.BY_NAME["armed"].matches, 1),
)
BY_NAME = {p.name: p for p in PHASES}


def spans(markers):
    """[(phase, seconds long)] from the uninterrupted run's markers ((at, text) each), every
    phase's first marker after the previous phase's; None when one of them is missing (an
    upgrader that went another way)."""
    i, starts = 0, []
    for phase in PHASES:
        while i < len(markers) and not phase.begins(markers[i][1]):
            i += 1
        if i == len(markers):
            return None
        starts.append(markers[i][0])
    ends = starts[1:] + [starts[-1] + AFTER_ARMING_S]
    return [(phase, max(0.0, end - start)) for phase, start, end in zip(PHASES, starts, ends)]


def draw(rng, spans_):
    """A phase drawn by weight, and an offset in it: (phase, offset in seconds)."""
    phase, length = rng.choices(spans_, weights=[p.weight for p, _ in spans_])[0]
    return phase, round(rng.uniform(0, length), 3)
