"""The builds after the host's, one after another in the background at the lowest priority,
while the foreground tests the configurations built before: the tests mostly wait (the
sandbox's runs, the upgrader's one-second pause), so the builds take what the tests leave of
the processors and the tests keep what they need. Each build's output goes to
build/ahead/NAME.log, shown when its tests start, in its place."""

import os
import shutil
import signal
import subprocess
import threading
import time

# Nice 19 and the idle I/O class by the commands themselves rather than in a preexec_fn, which
# is unsafe to fork with while the foreground's threads run; the children inherit both.
LOWEST_PRIORITY = ["nice", "-n", "19", "ionice", "-c", "3"]
FUZZ_TARGETS = ["upgrade_file_fuzz", "upgrade_pack_walk_fuzz", "manifest_fuzz"]


def targets(name):
    """What each configuration after the host's builds."""
    if name == "fuzz":
        # the fuzz targets alone (clang's libFuzzer)
        return FUZZ_TARGETS
    # AddressSanitizer and UndefinedBehaviorSanitizer; the device's ARM with Debian's cross
    # glibc and a big-endian target; the musl builds on the device's era, the device's own
    # (what ships) with the ARM machine, and musl-x86 with the power cuts at every point and
    # the x86 machine.
    return ["all"]


class Ahead:
    def __init__(self, directory, build_tree, names):
        """BUILD_TREE: the command line that builds a tree, before its name and targets."""
        self.directory = directory
        self.build_tree = build_tree
        self.names = names
        self.results = {}  # name: (status, whole seconds)
        self.changed = threading.Condition()
        self.stopped = False
        self.process = None
        self.thread = None
        self.ended = False

    def start(self):
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        self.thread = threading.Thread(target=self._series, daemon=True)
        self.thread.start()

    def _series(self):
        try:
            for name in self.names:
                started = time.monotonic()
                status = self._build(name)
                if status is None:
                    return
                with self.changed:
                    self.results[name] = (status, int(time.monotonic() - started))
                    self.changed.notify_all()
                # A failed build ends the series.
                if status != 0:
                    return
        finally:
            with self.changed:
                self.ended = True
                self.changed.notify_all()

    def _build(self, name):
        """The build's status, None once stopped."""
        with open(os.path.join(self.directory, name + ".log"), "wb") as log:
            with self.changed:
                if self.stopped:
                    return None
                # A session of its own, so that Ctrl-C on the terminal reaches the foreground
                # alone and stop() ends the build with everything it started.
                self.process = subprocess.Popen(
                    LOWEST_PRIORITY + self.build_tree + [name] + targets(name),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    start_new_session=True)
            status = self.process.wait()
        with self.changed:
            self.process = None
            return None if self.stopped else status

    def wait(self, name):
        """NAME's (status, seconds) once built; None when the series ended before it."""
        with self.changed:
            while name not in self.results:
                if self.ended:
                    return None
                self.changed.wait()
            return self.results[name]

    def log(self, name):
        return os.path.join(self.directory, name + ".log")

    def join(self):
        self.thread.join()

    def stop(self):
        """Ends the build under way with all it started; no other starts."""
        with self.changed:
            self.stopped = True
            process = self.process
        if process is None:
            return
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        process.wait()
        if self.thread is not None:
            self.thread.join()
