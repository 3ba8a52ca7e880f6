"""How the host ends a machine: the kill, from whichever thread asks first with its reason, and
the watch that ends an upgrader run past its time limit whatever the boot waits for."""

import threading
import time

from vmlib.common import UPGRADER_EXIT, UPGRADER_START

# Why the host killed a machine: at a power cut, at the boot's hard limit, at the end of the
# time it runs on after the watchdog command, at the upgrader's limit, at the end of a run whose
# restart is not waited for.
CUT, DEADLINE, RUN_ON, UPGRADER_LIMIT = "cut", "deadline", "run-on", "upgrader-limit"
UNCHECKED = "restart-unchecked"


class Ending:
    """The kill of one machine by the host: the first reason given is the one recorded, and a
    machine that has exited on its own is not killed."""

    def __init__(self, m):
        self.machine = m
        self.lock = threading.Lock()
        self.reason = None
        self.at = None  # time.monotonic() of the kill

    def now(self, reason):
        with self.lock:
            if self.reason is None and self.machine.exited_at is None:
                self.reason, self.at = reason, time.monotonic()
                self.machine.kill()


def watch_upgrader(m, end, limit_s, deadline):
    """A started thread that kills the machine (end.now) when the upgrader has not ended limit_s
    seconds after its start marker. It returns once qemu has exited, once the upgrader has ended
    in time, or at deadline (time.monotonic()) when the upgrader has not started by then."""
    def watch():
        started = m.wait_for(lambda l: l.marker == UPGRADER_START, deadline)
        if started is None:
            return
        ended = m.wait_for(lambda l: l.marker is not None and (
            l.marker == UPGRADER_EXIT or l.marker.startswith(UPGRADER_EXIT + " ")),
            started.at + limit_s)
        if ended is None and m.exited_at is None and time.monotonic() < deadline:
            end.now(UPGRADER_LIMIT)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread
