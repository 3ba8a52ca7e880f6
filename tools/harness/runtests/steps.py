"""Each step's wall-clock time, printed as a table when the run ends, a failed run too, so that
CI's log shows where the time went."""

import time


class Failed(Exception):
    """Ends the run with this exit status; what went wrong has been printed already."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def minutes(seconds):
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Steps:
    def __init__(self, processors):
        self.processors = processors
        self.done = []  # (name, whole seconds)
        self.notes = {}
        self.name = None
        self.started = 0.0

    def start(self, name):
        """Ends the step under way and starts NAME."""
        self.end()
        self.name = name
        self.started = time.monotonic()

    def end(self):
        if self.name is None:
            return
        self.done.append((self.name, int(time.monotonic() - self.started)))
        self.name = None

    def note(self, name, text):
        """A remark printed after NAME's time."""
        self.notes[name] = text

    def table(self, status):
        """The table, the step under way marked as failed unless STATUS is 0."""
        failed_step = len(self.done) if self.name is not None and status != 0 else -1
        self.end()
        if not self.done:
            return
        lines = ["== time per step (%d processors)" % self.processors]
        total = 0
        for i, (name, seconds) in enumerate(self.done):
            total += seconds
            note = "  " + self.notes[name] if self.notes.get(name) else ""
            if i == failed_step:
                note += " (failed)"
            lines.append("  %-36s %6s%s" % (name, minutes(seconds), note))
        lines.append("  %-36s %6s" % ("total", minutes(total)))
        print("\n".join(lines), flush=True)
