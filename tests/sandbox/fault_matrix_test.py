#!/usr/bin/env python3
"""Tests of the fault matrix's own logic on runs made up here (tools/harness/sandboxlib/faults.py's
listing and runs replaced): the outcome word of a row from its run record, the rows planned
from the calls of a run, the closing line and the table by call and error number, and Ctrl-C at
any instant failing no row. The real matrices are the end-to-end suite's.

Run one case:  fault_matrix_test.py NAME   (needs nothing but Python)
"""

import copy
import errno
import io
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
sys.path.insert(0, HERE)
import jobpool  # noqa: E402
import sandbox_script  # noqa: E402
import verdict  # noqa: E402
from matrix_test import interrupted_child  # noqa: E402
from sandboxlib import faults, report  # noqa: E402
from sandboxlib.common import SandboxError, SandboxFault  # noqa: E402

VERIFIED = {"/tmp/ramdisk/fs-validator": [723, "v1"], "/tmp/ramdisk/kernel_image": [5000, "k1"],
            "/tmp/ramdisk/filesystem.db": [3000, "d1"]}
ROOT = [{"path": "/etc", "mtime": 10, "kind": "dir"},
        {"path": "/etc/config", "mtime": 10, "kind": "file", "size": 3, "mode": "0644",
         "sha256": "c0"},
        {"path": "/tmp", "mtime": 10, "kind": "dir"},
        {"path": "/tmp/ramdisk", "mtime": 10, "kind": "dir"}]


def staged(path, size, digest):
    return {"path": path, "mtime": 11, "kind": "file", "size": size, "mode": "0755",
            "sha256": digest}


UPGRADED = {
    "timed_out": False,
    "verdict": {"outcome": "upgraded", "exit_status": 1,
                "log": [{"raw": "<15>upgrader: Successfully upgraded firmware\n", "priority": 7,
                         "message": "Successfully upgraded firmware\n"}]},
    "call_faults": [{"came": True}],
    "watchdog_arming": {"armed": False, "magic_written": False},
    "final": {
        "ramdisk": [staged(p, size, digest) for p, (size, digest) in VERIFIED.items()],
        "validator_calls": [["/tmp/ramdisk/kernel_image", "/tmp/ramdisk/filesystem.db"]],
        "validator_files": [[p, size, digest] for p, (size, digest) in VERIFIED.items()],
        "watchdog_calls": [["/dev/watchdog", "-T", "5"]],
        "feeder": {"running_at_watchdog": False},
        "root": ROOT,
    },
}


def run_with(**changes):
    """UPGRADED with changes: a field name, or final_NAME (verdict_NAME) for a field of the
    final state (the verdict)."""
    run = copy.deepcopy(UPGRADED)
    for name, value in changes.items():
        part, _, field = name.partition("_")
        if part in ("final", "verdict") and field:
            run[part][field] = value
        else:
            run[name] = value
    return run


FAILED = dict(verdict_outcome="extraction-failed", final_ramdisk=[],
              final_validator_calls=[], final_validator_files=[])
KERNEL_SHORT = [staged(p, size - 1 if p.endswith("kernel_image") else size, digest)
                for p, (size, digest) in VERIFIED.items()]
# The validator ran, but on a kernel image other than the verified one.
UNVERIFIED = [[p, size, "other" if p.endswith("kernel_image") else digest]
              for p, (size, digest) in VERIFIED.items()]


class ClassifyTest(unittest.TestCase):
    def test_outcome_of_a_row(self):
        cases = (
            ("a true success", {}, "sound"),
            ("a failure logged, nothing staged, the watchdog reached", FAILED, "sound"),
            ("the marker kept, /tmp and directory times otherwise",
             dict(final_root=[dict(e, mtime=99) for e in ROOT] + [
                 {"path": "/etc/upgrade_started", "mtime": 20, "kind": "file", "size": 0,
                  "mode": "0644", "sha256": "e3"},
                 staged("/tmp/kernel_image", 5000, "k1")]), "sound"),
            ("no watchdog command, the upgrader's own arming",
             dict(final_watchdog_calls=[], watchdog_arming={"armed": True,
                                                            "magic_written": False}), "sound"),
            ("success logged, a component never staged (a failed fork of its mv)",
             dict(final_ramdisk=UPGRADED["final"]["ramdisk"][:1]), "success-on-failure"),
            ("success logged, a component not of the verified size",
             dict(final_ramdisk=KERNEL_SHORT), "success-on-failure"),
            ("success logged, the validator given a kernel image that was never staged",
             dict(final_ramdisk=UPGRADED["final"]["ramdisk"][::2],
                  final_validator_files=[f if not f[0].endswith("kernel_image") else
                                         [f[0], None, "missing"]
                                         for f in UPGRADED["final"]["validator_files"]]),
             "success-on-failure"),
            ("success logged, the validator never ran", dict(final_validator_calls=[],
                                                             final_validator_files=[]),
             "success-on-failure"),
            ("the validator given other bytes: before success-on-failure",
             dict(final_validator_files=UNVERIFIED, final_ramdisk=KERNEL_SHORT),
             "unverified-validator"),
            ("the validator given other bytes, its failure logged",
             dict(final_validator_files=UNVERIFIED, verdict_outcome="validator-failed"),
             "unverified-validator"),
            ("timed out, no watchdog: hung says why",
             dict(FAILED, timed_out=True, verdict_exit_status=-9, final_watchdog_calls=[]), "hung"),
            ("killed by SIGSEGV", dict(FAILED, verdict_exit_status=-11, final_watchdog_calls=[]),
             "crashed"),
            ("no watchdog at all", dict(FAILED, final_watchdog_calls=[]), "no-watchdog"),
            ("armed, then the magic 'V' written: disarmed",
             dict(final_watchdog_calls=[], watchdog_arming={"armed": True,
                                                            "magic_written": True}),
             "no-watchdog"),
            ("the feeder alive at the watchdog", dict(final_feeder={"running_at_watchdog": True}),
             "feeder-alive"),
            ("the record that tells how it ended lost", dict(verdict_outcome="unknown"),
             "lost-record"),
            ("the first record lost, the ending kept",
             dict(verdict_log=[{"raw": "", "priority": 3, "message": "Unable to stage ...\n"}]),
             "lost-record"),
            ("a file outside /tmp changed",
             dict(final_root=ROOT[:1] + [dict(ROOT[1], sha256="c1")] + ROOT[2:]),
             "outside-tmp"),
            ("a file outside /tmp gone", dict(final_root=ROOT[:1] + ROOT[2:]), "outside-tmp"),
            ("the fault never came, whatever the run did",
             dict(FAILED, call_faults=[{"came": False}], timed_out=True), "fault-not-met"),
        )
        for what, changes, expected in cases:
            with self.subTest(what):
                self.assertEqual(faults.classify(run_with(**changes), UPGRADED, VERIFIED),
                                 expected)

    def test_a_staging_failure_has_its_verdict(self):
        # What the upgrader logs when the ramdisk or a staged file is not as verified, the last
        # record of many a row, after which it arms the watchdog itself.
        for message in ("Unable to mount the ramdisk: /tmp/ramdisk is not a tmpfs\n",
                        "Unable to stage /tmp/ramdisk/kernel_image: 4999 bytes, not 5000\n"):
            with self.subTest(message=message):
                log = [{"priority": 3, "message": message},
                       {"priority": 3, "message": "Arming the watchdog itself: the watchdog "
                                                  "command ended with status 127\n"}]
                judged = verdict.judge(1, log, [], "present", False)
                self.assertEqual((judged["outcome"], judged["title"], judged["detail"]),
                                 ("staging-failed", "staging failed", message.rstrip("\n")))

    def test_rows_planned_from_the_calls(self):
        calls = [{"name": "openat", "occurrence": 1}, {"name": "close", "occurrence": 1},
                 {"name": "write", "occurrence": 1}, {"name": "close", "occurrence": 2},
                 {"name": "socketcall", "occurrence": 1, "subcall": "sendto"},
                 {"name": "socketcall", "occurrence": 2, "subcall": "call 14"},
                 {"name": "rt_sigaction", "occurrence": 1}, {"name": "frobnicate",
                                                             "occurrence": 1}]
        rows, left_out = faults.planned_rows(calls)
        self.assertEqual([(r["row"], r["call"], r["occurrence"], r["errno"], r["as"])
                          for r in rows],
                         [(1, "openat", 1, "EACCES", "openat"),
                          (2, "openat", 1, "ENOENT", "openat"),
                          (3, "openat", 1, "EMFILE", "openat"),
                          (4, "openat", 1, "ENOMEM", "openat"),
                          (5, "write", 1, "ENOSPC", "write"), (6, "write", 1, "EIO", "write"),
                          (7, "socketcall", 1, "EAGAIN", "sendto"),
                          (8, "socketcall", 1, "ENOBUFS", "sendto")])
        # close is refused as --fail refuses it, with its reason; the others have theirs.
        self.assertEqual([(e["call"], e["count"]) for e in left_out],
                         [("close", 2), ("frobnicate", 1), ("rt_sigaction", 1),
                          ("socketcall", 1)])
        self.assertIn("frees the descriptor", left_out[0]["reason"])

    def test_the_table_names_errnos_and_refuses_nothing_it_fails(self):
        # A misspelt errno would fail every row of its call as a sandbox error.
        for names, errnos in faults.ERRNOS:
            for call in names:
                with self.subTest(call=call):
                    self.assertLessEqual(set(errnos), set(errno.errorcode.values()))
                    self.assertNotIn(call, faults.LEFT_OUT_TABLE)
                    self.assertNotIn(call, faults.call_faults.UNFAITHFUL)

    def test_closing_line_and_table(self):
        rows = [row(1, "write", "ENOSPC", "sound"), row(2, "write", "EIO", "sound"),
                row(3, "write", "ENOSPC", "no-watchdog"),
                row(4, "clone", "EAGAIN", None, error="the sandbox could not be set up"),
                row(5, "clone", "EAGAIN", "fault-not-met"),
                row(6, "read", "EIO", None, error="it did not finish")]
        planned = [r["planned"] for r in rows] + [row(7, "read", "EINTR", "sound")["planned"]]
        summary = faults.summary(planned, rows, True, 12.3)
        self.assertEqual(report.fault_summary_lines(summary),
                         ["2 of 3 sound; 1 fault not met; 2 runs failed (rows 4, 6)",
                          "Interrupted: 1 of 7 runs left out (rows 7)"])
        self.assertEqual(faults.by_call_and_errno(rows), {
            ("write", "ENOSPC"): {"sound": 1, "no-watchdog": 1}, ("write", "EIO"): {"sound": 1},
            ("clone", "EAGAIN"): {"failed": 1, "fault-not-met": 1}, ("read", "EIO"): {"failed": 1}})
        self.assertEqual([(p["row"], outcome) for p, outcome in
                          faults.unexpected({"rows": rows}, "sound")],
                         [(3, "no-watchdog"), (4, "run failed: the sandbox could not be set up"),
                          (6, "run failed: it did not finish")])

    def test_a_row_whose_run_failed_is_no_verdict(self):
        # The sandbox's own fault in one row, a set-up failure in another: those rows fail,
        # saying why, and the matrix goes on.
        def fault_run(config, planned):
            if planned["row"] == 2:
                raise SandboxFault("a fault of the sandbox's own code in the stages", "trace")
            if planned["row"] == 3:
                raise SandboxError("the sandbox could not be set up (status 1)")
            return UPGRADED

        self.replace("fault_run", fault_run)
        self.replace("listing", lambda config: {"run": UPGRADED, "calls": [
            {"name": "write", "occurrence": 1}, {"name": "write", "occurrence": 2}]})
        self.replace("verified_components", lambda container, upgrade_pack: VERIFIED)
        record = faults.matrix(CONFIG, None, jobs=2, progress=lambda *counts: None)
        self.assertEqual([(r["planned"]["row"], r["outcome"], r["error"]) for r in record["rows"]],
                         [(1, "sound", None),
                          (2, None, "a fault of the sandbox's own code in the stages"),
                          (3, None, "the sandbox could not be set up (status 1)"),
                          (4, "sound", None)])
        self.assertEqual(report.fault_summary_lines(record["summary"]),
                         ["2 of 2 sound; 2 runs failed (rows 2-3)"])

    def replace(self, name, value):
        self.addCleanup(setattr, faults, name, getattr(faults, name))
        setattr(faults, name, value)

    def test_ctrl_c_at_any_instant_fails_no_row(self):
        # As the cut matrix's: Ctrl-C to the matrix's whole process group right after the k-th
        # run has started its process; then twice, the runs from the third on never ending by
        # themselves, so that the second Ctrl-C ends them and they are left out.
        for k, twice in [(k, False) for k in range(1, ROWS + 1)] + [(3, True)]:
            with self.subTest(after_start=k, twice=twice):
                out, err = interrupted_child(self, [__file__, CHILD, str(twice)], k, twice)
                record = json.loads(out)
                summary = record["summary"]
                self.assertEqual(summary["failed"], [], err)
                self.assertTrue(summary["interrupted"])
                self.assertEqual(sorted([r["planned"]["row"] for r in record["rows"]] +
                                        summary["left_out"]), list(range(1, ROWS + 1)))
                self.assertEqual(summary["sound"], len(record["rows"]))
                if twice:
                    self.assertLessEqual(set(range(3, ROWS + 1)), set(summary["left_out"]))
                lines = io.StringIO()
                report.print_fault_matrix(record, lines)
                self.assertRegex(lines.getvalue().splitlines()[-1],
                                 r"^Interrupted: \d+ of %d runs left out" % ROWS)


def row(number, call, errno_name, outcome, error=None):
    return {"planned": {"row": number, "call": call, "occurrence": 1, "errno": errno_name,
                        "as": call},
            "error": error, "outcome": outcome, "last_log": None, "run": None}


CONFIG = type("Config", (), {"container": None})()  # what the replaced parts never read


# The child of test_ctrl_c_at_any_instant_fails_no_row: a matrix whose runs start real
# processes through the pool, as the sandbox's do, and fail when one does not end well.
CHILD = "--interrupted-fault-matrix"
ROWS = 5
IMPORTING = "import json, email.parser, http.client, xml.dom.minidom, argparse, decimal"
FOR_EVER = "import time; time.sleep(3600)"


def interrupted_matrix(hang):
    calls = [{"name": "openat", "occurrence": n} for n in range(1, ROWS + 1)]
    faults.ERRNO_TABLE = dict(faults.ERRNO_TABLE, openat=("EACCES",))
    faults.verified_components = lambda container, upgrade_pack: VERIFIED
    faults.listing = lambda config: {"run": UPGRADED, "calls": calls}

    def fault_run(config, planned):
        code = FOR_EVER if hang and planned["row"] >= 3 else IMPORTING
        process = jobpool.start([sys.executable, "-c", code])
        os.write(2, b"started %d\n" % planned["row"])  # one write: runs go side by side
        status = process.wait()
        if status != 0:
            raise SandboxError("the sandbox could not be set up (status %d)" % status)
        return UPGRADED

    faults.fault_run = fault_run
    record = faults.matrix(CONFIG, None, jobs=2, progress=faults.cuts.TerminalProgress(
        sys.stderr, "fault matrix", "runs"))
    json.dump(record, sys.stdout)
    return 0


def main():
    if sys.argv[1:2] == [CHILD]:
        return interrupted_matrix(sys.argv[2] == "True")
    return sandbox_script.run("ClassifyTest", "the fault matrix's tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
