"""What the clean-up did, stage by stage, from the watch (watch.Watch): at each stage line the
upgrader writes, while it waits in that write, the tree of the root and its free space are taken;
what a stage removed is the difference between the trees at its start and at its end, which is
the next stage line, the closing line ("Enough space ..."), or, for the last stage, the
measurement that ends it (no line follows when space stays short). The removals themselves are
seen as they are about to happen (unlink, unlinkat, rmdir of the upgrader and of the commands it
runs), which gives their order and what each frees: a file's pages, or nothing while another
hard link keeps its data. Also the start of each shell command, so that the report can lay out
the run in time."""

import os
import stat
import threading
import time

from sandboxlib import result
from sandboxlib.common import free_space

# The clean-up's stage lines, in the order it runs them, and the start of its closing line.
STAGE_LINES = ("Clearing unused static files", "Clearing unused kernel modules",
               "Clearing logs files", "Clearing extra files")
CLOSING = "Enough space "
# What the upgrader logs when its space gate finds space short, before the first stage.
CLEANUP_NEEDED = "Running cleanup to allow for upgrade\n"
# What ends a stage that the run's end finds open.
RUN_END = "the run's end"
# The free space the upgrader's space gate requires on "/", 25 MiB.
REQUIRED_FREE_SPACE = 26214400


def kind_of(mode):
    if stat.S_ISDIR(mode):
        return "dir"
    if stat.S_ISLNK(mode):
        return "symlink"
    return "file" if stat.S_ISREG(mode) else "other"


def freed_by(st):
    """The bytes the filesystem gets back when this name goes: its allocated blocks, none while
    another hard link keeps the data."""
    if not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1:
        return 0
    return st.st_blocks * 512


def removal(path, st):
    return {"path": path, "kind": kind_of(st.st_mode),
            "size": st.st_size if stat.S_ISREG(st.st_mode) else 0, "freed": freed_by(st)}


def snapshot(root):
    """path -> removal record (path, kind, size, freed) of everything on the root's own
    filesystem: the mounts on it (its /proc, the ramdisk, the sandbox's records, bound
    libraries) are left out."""
    device = os.lstat(root).st_dev
    found = {}

    def walk(directory, rel):
        with os.scandir(directory) as it:
            for entry in it:
                st = entry.stat(follow_symlinks=False)
                if st.st_dev != device:
                    continue
                path = rel + "/" + entry.name
                found[path] = removal(path, st)
                if stat.S_ISDIR(st.st_mode):
                    walk(entry.path, path)

    walk(root, "")
    return found


class Stages:
    """Fed by the watch's listener with the upgrader stopped; record() when the run has ended."""

    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.partial = b""
        self.stages = []
        self.current = None  # the open stage and the tree at its start
        self.closing = None
        self.measurements = 0  # the upgrader's statfs calls
        self.commands = []  # (time, text) of each shell command's start
        self.lines = []  # (time, text) of each stage line and the closing line

    def on_output(self, data):
        with self.lock:
            self.partial += data
            while b"\n" in self.partial:
                line, self.partial = self.partial.split(b"\n", 1)
                self.line(line.decode("utf-8", "surrogateescape"))

    def line(self, text):
        if text in STAGE_LINES:
            tree = self.end(text)
            self.lines.append((time.time(), text))
            self.current = {"line": text, "started": time.time(),
                            "free_space_before": free_space(self.root),
                            "tree": tree if tree is not None else snapshot(self.root),
                            "removals": {}}
        elif text.startswith(CLOSING):
            self.end(text)
            self.lines.append((time.time(), text))
            self.closing = text

    def on_measure(self):
        # The last stage has one measurement, at its end.
        with self.lock:
            self.measurements += 1
            if self.current is not None and self.current["line"] == STAGE_LINES[-1]:
                self.end("the measurement after the stage")

    def on_remove(self, path):
        """A removal of path (on the root) about to happen, its caller stopped: what the name
        holds now is what its removal frees, a hard link's last name its data."""
        with self.lock:
            if self.current is None or path in self.current["removals"]:
                return
            try:
                st = os.lstat(self.root + path)
            except OSError:
                return
            self.current["removals"][path] = removal(path, st)

    def on_command(self, stamp, text):
        with self.lock:
            self.commands.append((stamp, text))

    def end(self, ended_by):
        """Closes the open stage, if any; returns the tree at its end."""
        if self.current is None:
            return None
        tree = snapshot(self.root)
        before = self.current["tree"]
        # In the order the removals came; a name gone without a removal the watch saw (none
        # should be) after them, said to be so: its order and what it freed are not known.
        seen = [dict(r, seen=True) for path, r in self.current["removals"].items()
                if path in before and path not in tree]
        removed = seen + [dict(r, seen=False) for path, r in sorted(before.items())
                          if path not in tree and path not in self.current["removals"]]
        self.stages.append({
            "line": self.current["line"],
            "started": self.current["started"],
            "ended": time.time(),
            "ended_by": ended_by,
            "removed": removed,
            "removed_bytes": sum(r["size"] for r in removed),
            "freed_bytes": sum(r["freed"] for r in removed),
            "free_space_before": self.current["free_space_before"],
            "free_space_after": free_space(self.root),
        })
        self.current = None
        return tree

    def record(self, watched, statfs_fails, log):
        """The cleanup record (result.CLEANUP_FIELDS) once the run has ended; a stage still open
        then ends with the run. statfs_fails: every statfs was made to fail (--fail-statfs);
        log: the run's log records."""
        with self.lock:
            open_at_end = self.end(RUN_END) is not None
            needed = any(r["message"] == CLEANUP_NEEDED for r in log)
            if not watched:
                gate = None
            elif statfs_fails:
                gate = "unmeasured"
            elif needed or self.stages or self.closing:
                gate = "short"
            else:
                gate = "enough" if self.measurements else "not reached"
            if not self.stages:
                ended = None
            elif open_at_end:
                ended = "run ended"
            else:
                ended = "enough" if self.closing else "short"
            return result.ordered(result.CLEANUP_FIELDS, {
                "watched": watched, "required": REQUIRED_FREE_SPACE, "gate": gate,
                "ran": bool(self.stages), "stages": self.stages, "closing": self.closing,
                "ended": ended})


def timeline(started, ended, seen, log, exit_status, others=()):
    """The run in time: each shell command as it started, each log record as it was sent (log:
    the verdict's records, timed already), each stage line and the closing line as they were
    written, the others ((time, kind, text) from elsewhere), then the end; "at" is seconds
    since the upgrader started."""
    events = [(stamp - started, "command", text) for stamp, text in seen.commands]
    events += [(stamp - started, kind, text) for stamp, kind, text in others]
    events += [(r["at"], "log", (r["raw"] if r["message"] is None else r["message"]).rstrip("\n"))
               for r in log]
    events += [(stamp - started, "stage" if text in STAGE_LINES else "closing", text)
               for stamp, text in seen.lines]
    events.sort(key=lambda e: e[0])
    events.append((ended - started, "end", "exit status %s" % exit_status))
    return [{"at": round(max(at, 0.0), 3), "kind": kind, "text": text}
            for at, kind, text in events]
