#!/usr/bin/env python3
"""Tests of the cut matrix's own logic on runs made up here (tools/harness/sandboxlib/cuts.py's
listing and cuts replaced): a cut that fails keeps the rows of the others and says why, Ctrl-C
ends the matrix with the rows finished so far and names what was left out, and a row's records,
kept as changes to the uninterrupted run, are whole again. The real runs are the end-to-end
suite's.

Run one case:  matrix_test.py NAME   (needs nothing but Python)
"""

import copy
import glob
import io
import json
import os
import signal
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import jobpool  # noqa: E402
import sandbox_script  # noqa: E402
import verdict  # noqa: E402
from sandboxlib import cuts, report, result  # noqa: E402
from sandboxlib.common import SandboxError  # noqa: E402

MOMENTS = 5
ROOT = [{"path": "/etc", "mtime": 10, "kind": "dir"},
        {"path": "/etc/config", "mtime": 10, "kind": "file", "size": 3, "mode": "0644",
         "sha256": "c0"},
        {"path": "/tmp", "mtime": 10, "kind": "dir"},
        {"path": "/tmp/ramdisk", "mtime": 10, "kind": "dir"}]
UNINTERRUPTED = {
    "timed_out": False, "duration": 1.5,
    "verdict": verdict.judge(
        1, [{"at": 1.2, "priority": 7, "priority_name": "DEBUG", "tag": "upgrader",
             "message": "Successfully upgraded firmware\n",
             "raw": "<15>upgrader: Successfully upgraded firmware\n"}],
        [{"at": 1.1, "text": "rm /etc/upgrade_started"}], "absent", False),
    "final": {"ramdisk": [{"path": "/tmp/ramdisk/kernel_image", "sha256": "k1"}], "root": ROOT,
              "free_space_before": 26214400,
              "service_manager_exit": 0}}


def runs_of(moment):
    """A cut run, what persisted and a retry that upgraded, as real ones differ from the
    uninterrupted run: times, the cut's status, the tree."""
    cut = copy.deepcopy(UNINTERRUPTED)
    cut.update(duration=0.1 * moment, verdict=verdict.judge(-9, [], [], "present", False))
    del cut["final"]["service_manager_exit"]
    retry = copy.deepcopy(UNINTERRUPTED)
    retry["final"]["root"][0]["mtime"] = 20 + moment
    root = [e for e in ROOT if e["path"] != "/tmp/ramdisk"] + [
        {"path": "/tmp/kernel_image", "mtime": 12, "kind": "file", "size": 9, "mode": "0755",
         "sha256": "k1"}]
    return {"cut_run": cut, "retry": retry,
            "after_restart": {"upgrade_started_marker": True, "tmp_left": [root[-1]],
                              "free_space": 4096 * moment, "removed_entries": [], "root": root}}


class MatrixTest(unittest.TestCase):
    def setUp(self):
        points = [{"moment": n, "points": [{"name": "sync:%d" % n, "detail": ""}]}
                  for n in range(1, MOMENTS + 1)]
        self.replace("listing", lambda config: {"run": UNINTERRUPTED, "points": points})

    def replace(self, name, value):
        self.addCleanup(setattr, cuts, name, getattr(cuts, name))
        setattr(cuts, name, value)

    def text(self, record):
        out = io.StringIO()
        report.print_matrix(record, out)
        return out.getvalue().splitlines()

    def test_a_failing_cut_keeps_the_other_rows(self):
        def cut_run(config, moment, retry):
            if moment["moment"] == 3:
                raise SandboxError("the run ended before moment 3 (sync:3): it took another "
                                   "course than the uninterrupted run")
            return runs_of(moment["moment"])

        self.replace("cut_run", cut_run)
        shown = []
        record = cuts.matrix({}, jobs=2, progress=lambda *counts: shown.append(counts))
        self.assertEqual([r["moment"]["moment"] for r in record["rows"]], [1, 2, 3, 4, 5])
        failed = record["rows"][2]
        self.assertIn("took another course", failed["error"])
        self.assertIsNone(failed["retry"])
        self.assertEqual(record["summary"], {"moments": 5, "upgraded": 4, "failed": [3],
                                             "left_out": [], "interrupted": False})
        self.assertEqual(shown[0], (0, 0, 5))
        self.assertEqual(shown[-1], (5, 1, 5))
        lines = self.text(record)
        self.assertRegex(lines[6], r"^ +3  sync:3 +cut failed: the run ended before moment 3")
        self.assertEqual(lines[-1], "4 of 5 retries upgraded; 1 cut failed (moment 3)")

    def test_the_moments_a_matrix_chooses(self):
        # Points of one moment are one row; a draw is the seed's, without replacement, in the
        # run's order, all of them when fewer than asked.
        moments = [{"moment": n, "points": [{"name": "sync:%d" % n, "detail": ""}] +
                    ([{"name": "command:%d" % n, "detail": "mv"}] if n % 2 else [])}
                   for n in range(1, 9)]
        drawn = lambda count, seed: [m["moment"] for m in cuts.choose(
            moments, cuts.chosen_at_random(count, seed))]
        for chosen, numbers in (
                (cuts.chosen_all(), list(range(1, 9))),
                (cuts.chosen_named(["sync:5", "sync:2", "command:5"]), [2, 5]),
                (cuts.chosen_at_random(20, 4), list(range(1, 9)))):
            with self.subTest(chosen=chosen):
                self.assertEqual([m["moment"] for m in cuts.choose(moments, chosen)], numbers)
        self.assertEqual(drawn(3, 7), drawn(3, 7))
        self.assertEqual(len(set(drawn(5, 7))), 5)
        self.assertEqual(drawn(3, 7), sorted(drawn(3, 7)))
        self.assertNotEqual({tuple(drawn(3, seed)) for seed in range(1, 6)}, {tuple(drawn(3, 1))})
        with self.assertRaisesRegex(SandboxError, "no point sync:9 \\(--list-cuts lists them\\)"):
            cuts.choose(moments, cuts.chosen_named(["sync:1", "sync:9"]))

    def test_a_matrix_over_some_moments_counts_those(self):
        self.replace("cut_run", lambda config, moment, retry: runs_of(moment["moment"]))
        record = cuts.matrix({}, cuts.chosen_named(["sync:4", "sync:2"]), jobs=2,
                             progress=lambda *counts: None)
        self.assertEqual([r["moment"]["moment"] for r in record["rows"]], [2, 4])
        self.assertEqual(record["chosen"], {"how": "named", "points": ["sync:4", "sync:2"],
                                            "cuts": None, "seed": None, "moments": [2, 4]})
        self.assertEqual(record["summary"], {"moments": 2, "upgraded": 2, "failed": [],
                                             "left_out": [], "interrupted": False})
        lines = self.text(record)
        self.assertEqual(lines[1], "Cut at 2 of the 5 moments, those of sync:4, sync:2")
        self.assertEqual(lines[-1], "2 of 2 retries upgraded")

    def test_ctrl_c_keeps_the_rows_finished_so_far(self):
        # One device at a time: Ctrl-C comes while the cut at moment 3 is under way, which
        # ends only once the matrix has heard it. That cut is let end, and its row stays, failed
        # or not: nothing interrupted it. The cuts not started are left out.
        for fails, rows, failed in ((False, [1, 2, 3], []), (True, [1, 2, 3], [3])):
            with self.subTest(fails=fails):
                heard = threading.Event()

                def cut_run(config, moment, retry):
                    if moment["moment"] == 3:
                        os.kill(os.getpid(), signal.SIGINT)
                        self.assertTrue(heard.wait(60), "the matrix never heard the Ctrl-C")
                        if fails:
                            raise SandboxError("the sandbox could not be set up (status 1)")
                    return runs_of(moment["moment"])

                progress = lambda *counts: None
                progress.note = lambda text: heard.set()
                self.replace("cut_run", cut_run)
                record = cuts.matrix({}, jobs=1, progress=progress)
                self.assertEqual([r["moment"]["moment"] for r in record["rows"]], rows)
                self.assertEqual(record["summary"]["left_out"], [4, 5])
                self.assertEqual(record["summary"]["failed"], failed)
                self.assertTrue(record["summary"]["interrupted"])
                self.assertEqual(self.text(record)[-1],
                                 "Interrupted: 2 of 5 moments left out (moments 4-5)")

    def test_ctrl_c_at_any_instant_fails_no_cut(self):
        # Ctrl-C as a terminal sends it, to the matrix's whole process group, right after the
        # k-th cut has started its first process (a Python still importing its modules, as the
        # sandbox's is then). No row may fail for it. Twice: the cuts from the third on never
        # end by themselves, so the second Ctrl-C, once the first has been heard, ends them,
        # and they are left out.
        for k, twice in [(k, False) for k in range(1, MOMENTS + 1)] + [(3, True), (4, True)]:
            with self.subTest(after_start=k, twice=twice):
                out, err = interrupted_child(self, [__file__, CHILD, str(twice)], k, twice)
                summary = json.loads(out)["summary"]
                self.assertEqual(summary["failed"], [], err)
                self.assertTrue(summary["interrupted"])
                finished = [m for m in range(1, MOMENTS + 1) if m not in summary["left_out"]]
                self.assertEqual(summary["upgraded"], len(finished))
                if twice:
                    self.assertLessEqual(set(range(3, MOMENTS + 1)), set(summary["left_out"]))

    def test_a_row_is_whole_again(self):
        self.replace("cut_run", lambda config, moment, retry: runs_of(moment["moment"]))
        record = cuts.matrix({}, jobs=2, progress=lambda *counts: None)
        row = record["rows"][1]
        # Only what differs: the retry's tree by its one changed entry, the cut run's missing
        # field by name.
        self.assertEqual(row["retry"]["final"], {"root": {
            "changed": [{"path": "/etc", "mtime": 22}], "added": [], "gone": []}})
        self.assertEqual(row["cut_run"]["final"], {result.ABSENT: ["service_manager_exit"]})
        whole = result.full_row(UNINTERRUPTED, row)
        self.assertEqual({k: whole[k] for k in ("cut_run", "after_restart", "retry")},
                         runs_of(2))

    def test_changes_of_entry_lists(self):
        a, b, c = ({"path": p, "mtime": 1} for p in ("/a", "/b", "/c"))
        for base, value in (
                ([a, b], [dict(a, mtime=2), {"path": "/new"}, b, {"path": "/last"}]),
                ([a, b, c], [b]),
                ([a, b, c], [c, b, a]),  # an order changes cannot tell: the list whole
                ([a], [{"path": "/a", "kind": "dir"}]),
                ([], [a]), ([a], []), ([a, a], [a])):
            with self.subTest(base=base, value=value):
                self.assertEqual(result.with_changes(base, result.changes(base, value)), value)



def interrupted_child(test, argv, k, twice):
    """Runs the Python script argv, a matrix whose rows write "started N" as they start, in a
    session of its own; Ctrl-C to that whole process group as a terminal sends it once the k-th
    has started, and with twice again once the matrix has said it heard the first. Returns its
    standard output and standard error, once it has ended with status 0."""
    child = subprocess.Popen([sys.executable] + argv, start_new_session=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    test.addCleanup(end_session, child)
    shown = read_until_in(test, child, b"started %d\n" % k)
    os.killpg(child.pid, signal.SIGINT)
    if twice:
        shown += read_until_in(test, child, b"interrupted: waiting for the")
        os.killpg(child.pid, signal.SIGINT)
    out, err = child.communicate(timeout=120)
    err = shown + err
    test.assertEqual(child.returncode, 0, err)
    return out, err


def read_until_in(test, child, text):
    """What the child wrote to its standard error until text."""
    shown = b""
    while text not in shown:
        piece = os.read(child.stderr.fileno(), 4096)
        test.assertTrue(piece, b"the matrix ended before %s: %s" % (text, shown))
        shown += piece
    return shown
def end_session(child):
    """The child and every process it started, should a case have failed while they ran."""
    for pgid in {child.pid} | set(sessions_of(child.pid)):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    child.wait()


def sessions_of(pid):
    """The process groups of pid's children: the pool starts each in a session of its own."""
    found = []
    for task in glob.glob("/proc/%d/task/*/children" % pid):  # each thread's own children
        try:
            with open(task) as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


# The child of test_ctrl_c_at_any_instant_fails_no_cut: a matrix whose cuts start real processes
# through the pool, as the sandbox's do, and fail when one of them does not end well.
CHILD = "--interrupted-matrix"
IMPORTING = "import json, email.parser, http.client, xml.dom.minidom, argparse, decimal"
FOR_EVER = "import time; time.sleep(3600)"


def interrupted_matrix(hang):
    points = [{"moment": n, "points": [{"name": "sync:%d" % n, "detail": ""}]}
              for n in range(1, MOMENTS + 1)]
    cuts.listing = lambda config: {"run": UNINTERRUPTED, "points": points}

    def cut_run(config, moment, retry):
        for run in ("cut", "retry"):
            code = FOR_EVER if hang and run == "retry" and moment["moment"] >= 3 else IMPORTING
            process = jobpool.start([sys.executable, "-c", code])
            if run == "cut":
                os.write(2, b"started %d\n" % moment["moment"])  # one write: cuts run side by side
            status = process.wait()
            if status != 0:
                raise SandboxError("the sandbox could not be set up (status %d)" % status)
        return runs_of(moment["moment"])

    cuts.cut_run = cut_run
    record = cuts.matrix({}, jobs=2,
                         progress=cuts.TerminalProgress(sys.stderr, "cut matrix", "cuts"))
    json.dump(record, sys.stdout)
    return 0


def main():
    if sys.argv[1:2] == [CHILD]:
        return interrupted_matrix(sys.argv[2] == "True")
    return sandbox_script.run("MatrixTest", "the cut matrix's tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
