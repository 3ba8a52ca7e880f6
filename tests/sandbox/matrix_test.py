#!/usr/bin/env python3
"""Tests of the cut matrix's own logic on runs made up here (tools/sandboxlib/cuts.py's listing
and cuts replaced): a cut that fails keeps the rows of the others and says why, Ctrl-C ends the
matrix with the rows finished so far and names what was left out, and a row's records, kept as
changes to the uninterrupted run, are whole again. The real runs are the end-to-end suite's.

Run one case:  matrix_test.py NAME   (needs nothing but Python)
"""

import copy
import io
import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import sandbox_script  # noqa: E402
from sandboxlib import cuts, report, result  # noqa: E402
from sandboxlib.common import SandboxError  # noqa: E402

MOMENTS = 5
ROOT = [{"path": "/etc", "mtime": 10, "kind": "dir"},
        {"path": "/etc/config", "mtime": 10, "kind": "file", "size": 3, "mode": "0644",
         "sha256": "c0"},
        {"path": "/tmp", "mtime": 10, "kind": "dir"},
        {"path": "/tmp/ramdisk", "mtime": 10, "kind": "dir"}]
UNINTERRUPTED = {
    "exit_status": 1, "timed_out": False, "duration": 1.5, "commands": ["rm /etc/upgrade_started"],
    "syslog": [{"raw": "<15>upgrader: Successfully upgraded firmware\n", "priority": 7,
                "message": "Successfully upgraded firmware\n"}],
    "final": {"ramdisk": [{"path": "/tmp/ramdisk/kernel_image", "sha256": "k1"}], "root": ROOT,
              "free_space_before": 26214400,
              "service_manager_exit": 0}}


def runs_of(moment):
    """A cut run, what persisted and a retry that upgraded, as real ones differ from the
    uninterrupted run: times, the cut's status, the tree."""
    cut = copy.deepcopy(UNINTERRUPTED)
    cut.update(exit_status=-9, duration=0.1 * moment, syslog=[], commands=[])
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

    def test_ctrl_c_keeps_the_rows_finished_so_far(self):
        # One device at a time: Ctrl-C comes while the cut at moment 3 is under way. That cut
        # is let end; its row stays when it ends well, and is left out when it fails (it was
        # cut short by the same Ctrl-C). The cuts not started are left out.
        for fails, rows, left_out, note in (
                (False, [1, 2, 3], [4, 5], "Interrupted: 2 of 5 moments left out (moments 4-5)"),
                (True, [1, 2], [3, 4, 5], "Interrupted: 3 of 5 moments left out (moments 3-5)")):
            with self.subTest(fails=fails):
                def cut_run(config, moment, retry):
                    if moment["moment"] == 3:
                        os.kill(os.getpid(), signal.SIGINT)
                        time.sleep(0.2)
                        if fails:
                            raise SandboxError("the sandbox could not be set up (status 1)")
                    return runs_of(moment["moment"])

                self.replace("cut_run", cut_run)
                record = cuts.matrix({}, jobs=1, progress=lambda *counts: None)
                self.assertEqual([r["moment"]["moment"] for r in record["rows"]], rows)
                self.assertEqual(record["summary"]["left_out"], left_out)
                self.assertTrue(record["summary"]["interrupted"])
                self.assertEqual(self.text(record)[-2:],
                                 ["%d of 5 retries upgraded" % len(rows), note])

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


def main():
    return sandbox_script.run("MatrixTest", "the cut matrix's tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
