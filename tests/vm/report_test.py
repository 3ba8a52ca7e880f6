#!/usr/bin/env python3
"""tools/vm-run's reading of a boot's console markers, its reports and its exit statuses, on
markers recorded from a real boot: no machine is started. The machine itself is tested in
vm_test.py.

Run one case:  report_test.py NAME   (needs nothing but Python)
"""

import contextlib
import copy
import io
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
HARNESS = os.path.join(TOOLS, "harness")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HARNESS)
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
import verdict  # noqa: E402
from vmlib import main as vm_run_main  # noqa: E402
from vmlib import cuts, phases, points, record, report  # noqa: E402
from vmlib.run import Boot  # noqa: E402

VM_RUN = os.path.join(TOOLS, "vm-run")
SCHEMA = report_schema.load()
POINT_NAMES = [p.name for p in points.POINTS]
STARTED_AT = 5.268
KERNEL_SHA = "ffe7406dfc27e8fedcf2b1a0d105f9e8161398198abae9efb9791e4a3eb6fdfc"
DATABASE_SHA = "af3941bbbadabb479b56a7208acc9788e46adec60e14a629f4469751210ade4e"
# The components the validator must be given, as vm-run packed them.
COMPONENTS = [{"name": "kernel_image", "size": 6 << 20, "sha256": KERNEL_SHA},
              {"name": "filesystem.db", "size": 512 << 10, "sha256": DATABASE_SHA}]

# The console markers of an x86 boot that upgraded and restarted (seconds since qemu started),
# as the host read them: a log record's line breaks come escaped, a command with the blank that
# the machine's /bin/sh leaves after it.
UPGRADED = [
    (3.854, "boot"),
    (3.901, "marker absent"),
    (4.002, "logd ready"),
    (5.260, "free-space 54345728"),
    (STARTED_AT, "upgrader-start"),
    (5.280, r"log 3 Jan  3 20:59:30 upgrader: Upg: V0.0.1: Beginning upgrade\n"),
    (6.321, "cmd pkill -SIGINT service-manager "),
    (6.368, "cmd '/tmp/wd-feeder' & "),
    (6.410, "feeder started 111"),
    (6.499, "growing /tmp/kernel_image 41984"),
    (6.558, "cmd umount /tmp/ramdisk/ "),
    (6.573, "cmd mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/ "),
    (6.675, "cmd /tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image "
            "/tmp/ramdisk/filesystem.db "),
    (6.701, "validator started 2"),
    (6.702, "validator argument /tmp/ramdisk/kernel_image 6291456 " + KERNEL_SHA),
    (6.703, "validator argument /tmp/ramdisk/filesystem.db 524288 " + DATABASE_SHA),
    (6.712, "validator mount tmpfs /tmp/ramdisk tmpfs "
            "rw,relatime,size=30720k,mode=755,inode64"),
    (7.190, "validator exit 0"),
    (7.197, "cmd rm /etc/upgrade_started "),
    (7.201, r"log 7 Jan  3 20:59:32 upgrader: Successfully upgraded firmware\n"),
    (7.210, "cmd pkill -9 'wd-feeder' "),
    (7.227, "cmd watchdog /dev/watchdog -T 5 "),
    (7.233, "watchdog feeder-alive 0"),
    (7.238, "armed 5"),
    (7.241, "upgrader-exit 1"),
    (7.250, "marker-at-end absent"),
]


def clean_disk(marker="absent"):
    """The host's reading of the disk after a boot: clean once the journal is replayed."""
    return {"e2fsck": {"status": 0, "clean": True, "output": [], "replay_status": 0},
            "marker": marker, "tmp": [], "kept": None}


def restarted(markers=UPGRADED):
    return Boot(markers=markers, exited=True, exited_at=12.278)


def upgrade(markers=UPGRADED, disk_marker="absent"):
    """The record of a boot that restarted, with its disk read after it."""
    u = record.upgrade(restarted(markers))
    u["disk_after"] = clean_disk(disk_marker)
    return u


def with_log(marker, ending=(7.241, "upgrader-exit 1")):
    """The upgraded boot's markers with its success record replaced by marker, up to ending."""
    kept = [(at, text) for at, text in UPGRADED
            if "Successfully" not in text and at < ending[0]]
    return sorted(kept + [(7.201, marker), ending])


def run_result(*upgrades, watchdog="arming"):
    result = {"tool": report.TOOL, "schema": report.SCHEMA, "arch": "x86",
              "kernel": {"package": "linux-image-6.1.0-17-amd64", "version": "6.1.69-1"},
              "accel": "tcg", "watchdog_command": watchdog, "components": COMPONENTS,
              "free_space": None}
    if len(upgrades) == 1:
        result["upgrade"] = upgrades[0]
    else:
        result["cuts"] = [{"cut": name, "cut_reached": True, "cut_at_s": 6.7,
                           "last_marker_before_cut": "validator started 2",
                           "phase": None, "offset_s": None,
                           "e2fsck": clean_disk()["e2fsck"], "kept_disk": None,
                           "marker_at_second_boot": "present", "tmp_at_second_boot": [],
                           "retry": u, "cache_loss": None}
                          for name, u in zip(points.BY_NAME, upgrades)]
        result["left_out"] = []
        result["summary"] = vm_run_main.summary(result["cuts"], watchdog)
    return result


def status(result, expected=None):
    """main.status's exit status and the lines it wrote on standard error."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        code = vm_run_main.status(result, expected)
    return code, err.getvalue().splitlines()


class ReportTest(unittest.TestCase):
    def test_log_records_and_commands_of_a_recorded_boot(self):
        u = record.upgrade(restarted(), 60)
        u["disk_after"] = clean_disk()
        v = u["verdict"]
        self.assertEqual((v["outcome"], v["exit_status"], v["marker_at_end"]),
                         ("upgraded", 1, "absent"))
        self.assertEqual(v["log"], [
            {"at": 0.012, "priority": 3, "priority_name": "ERR", "tag": "upgrader",
             "message": "Upg: V0.0.1: Beginning upgrade\n"},
            {"at": 1.933, "priority": 7, "priority_name": "DEBUG", "tag": "upgrader",
             "message": "Successfully upgraded firmware\n"}])
        # Commands on the same time base, without the blank the shell leaves.
        self.assertEqual(v["commands"][0], {"at": 1.053, "text": "pkill -SIGINT service-manager"})
        self.assertEqual(v["commands"][-1]["text"], "watchdog /dev/watchdog -T 5")
        self.assertEqual((u["upgrader_started_s"], u["upgrade_s"], u["arming_at"],
                          u["restart_after_arm_s"]), (STARTED_AT, 1.973, 7.238, 5.04))
        self.assertEqual(u["free_space_at_start"], 54345728)
        self.assertEqual(report_schema.errors(run_result(u), SCHEMA), [])

    def test_log_markers_read_back_as_sent(self):
        cases = [
            # marker after "log ", then tag, message, priority
            (r"3 Jan  3 20:59:30 upgrader: two\nlines\n", "upgrader", "two\nlines\n", 3),
            (r"3 upgrader: back\\slash and \\n kept\r\n", "upgrader",
             "back\\slash and \\n kept\r\n", 3),
            # The guest cut a long marker inside an escape: the lone backslash stays.
            ("6 upgrader: cut short \\", "upgrader", "cut short \\", 6),
            # A datagram without a tag; one without a priority, kept as raw only.
            ("5 no tag here", "", "no tag here", 5),
            ("-1 upgrader: no priority", None, None, None),
            # The message after the first ": ", the upgrader's invocation name in it.
            (r"3 upgrader: /usr/sbin/upgrader: No watchdog provided\n", "upgrader",
             "/usr/sbin/upgrader: No watchdog provided\n", 3),
        ]
        for marker, tag, message, priority in cases:
            with self.subTest(marker=marker):
                r = record.log_record(1.5, "log " + marker)
                self.assertEqual((r["tag"], r["message"], r["priority"]), (tag, message, priority))
                self.assertEqual(r["priority_name"],
                                 None if priority is None else verdict.PRIORITY_NAMES[priority])
                self.assertEqual(r.get("raw"), "upgrader: no priority" if priority is None
                                 else None)

    def test_verdicts_of_runs_that_did_not_upgrade(self):
        validator = upgrade(with_log(
            r"log 3 Jan  3 20:59:32 upgrader: Firmware validation failed with status 3\n"))
        self.assertEqual((validator["verdict"]["outcome"], validator["verdict"]["detail"]),
                         ("validator-failed", "Firmware validation failed with status 3"))
        # The host ended the machine at the upgrader's limit: no exit marker, no restart.
        hung = record.upgrade(Boot(markers=UPGRADED[:12], exited=False, killed_at=65.3,
                                   upgrader_timed_out=True), 60)
        self.assertEqual(hung["verdict"]["outcome"], "timed-out")
        self.assertEqual(hung["verdict"]["detail"],
                         "killed after the upgrader's limit (--timeout 60 s)")
        self.assertEqual((hung["verdict"]["exit_status"], hung["upgrade_s"], hung["restarted"]),
                         (None, None, False))
        # The boot's own limit is the machine's fact, not the upgrader's verdict.
        late = record.upgrade(Boot(markers=UPGRADED[:12], exited=False, killed_at=600.1,
                                   timed_out=True))
        self.assertEqual((late["verdict"]["outcome"], late["boot_timed_out"]), ("unknown", True))
        for u in (validator, hung, late):
            u["disk_after"] = clean_disk("present")
            self.assertEqual(report_schema.errors(run_result(u), SCHEMA), [])

    def test_exit_statuses(self):
        upgraded = upgrade()
        rejected = upgrade(with_log(r"log 3 upgrader: Unable to parse file: bad digest\n"))
        unrestarted = copy.deepcopy(upgraded)
        unrestarted["restarted"] = False
        marker_left = copy.deepcopy(upgraded)
        marker_left["verdict"]["marker_at_end"] = "present"
        marker_left["disk_after"]["marker"] = "present"
        # An upgrader that never opens the container: it logs the success record, runs the
        # validator on a path that is not there, removes the marker and arms the watchdog.
        hollow = upgrade([(at, text) for at, text in UPGRADED
                          if not text.startswith(("validator argument", "validator started"))] +
                         [(6.702, "validator argument /nonexistent missing")])
        truncated = upgrade([(at, text.replace(DATABASE_SHA, "0" * 64)) for at, text in UPGRADED])
        twice = upgrade(sorted(UPGRADED + [
            (6.7025, "validator argument /tmp/ramdisk/kernel_image 6291456 " + KERNEL_SHA)]))
        # The console saw the marker go; the disk the next boot mounts still has it.
        unsynced = upgrade(disk_marker="present")
        never_came, dirty, unrestarted_retry = (run_result(upgraded, upgraded)
                                                for _ in range(3))
        never_came["cuts"][0].update(cut_reached=False, cut_at_s=None)
        dirty["cuts"][1]["e2fsck"].update(status=4, clean=False)
        dirty["cuts"][1]["kept_disk"] = "/k/validator/disk-after-cut.img"
        unrestarted_retry["cuts"][1]["retry"] = unrestarted
        applet_retry = run_result(upgraded, unrestarted, watchdog="applet")
        # Ended by the host once init reported the upgrader's end: no restart, none waited for.
        unchecked = record.upgrade(Boot(markers=UPGRADED, exited=False, killed_at=7.262,
                                        restart_checked=False))
        unchecked["disk_after"] = clean_disk()
        unchecked_retry = run_result(upgraded, unchecked)
        interrupted = run_result(upgraded, upgraded)
        interrupted["left_out"] = ["armed"]
        cases = [
            ("upgraded and restarted", run_result(upgraded), None, 0, []),
            ("the applet never restarts", run_result(unrestarted, watchdog="applet"), None, 0,
             []),
            ("no restart", run_result(unrestarted), None, 1,
             ["vm-run: the upgrade: upgraded, but the machine did not restart after the "
              "watchdog command"]),
            ("marker left", run_result(marker_left), None, 1,
             ["vm-run: the upgrade: upgraded, but /etc/upgrade_started present at the end"]),
            ("the validator never saw the components", run_result(hollow), None, 1,
             ["vm-run: the upgrade: upgraded, but the validator was not given the verified "
              "kernel_image (sha256 %s)" % KERNEL_SHA,
              "vm-run: the upgrade: upgraded, but the validator was not given the verified "
              "filesystem.db (sha256 %s)" % DATABASE_SHA,
              "vm-run: the upgrade: upgraded, but the validator was given /nonexistent, not a "
              "verified component (missing)"]),
            ("a component other than packed", run_result(truncated), None, 1,
             ["vm-run: the upgrade: upgraded, but the validator was not given the verified "
              "filesystem.db (sha256 %s)" % DATABASE_SHA,
              "vm-run: the upgrade: upgraded, but the validator was given "
              "/tmp/ramdisk/filesystem.db, not a verified component (sha256 %s)" % ("0" * 64)]),
            ("a component given twice", run_result(twice), None, 1,
             ["vm-run: the upgrade: upgraded, but the validator was given "
              "/tmp/ramdisk/kernel_image, not a verified component (sha256 %s)" % KERNEL_SHA]),
            ("the disk kept the marker", run_result(unsynced), None, 1,
             ["vm-run: the upgrade: upgraded, but /etc/upgrade_started was absent at the end on "
              "the console and present on the disk"]),
            ("a cut that never came", never_came, None, 1,
             ["vm-run: cut before-first-sync: the cut's moment never came"]),
            ("a disk not clean after its cut", dirty, None, 1,
             ["vm-run: cut extracting: the disk was not clean after the cut (e2fsck -fn status "
              "4 after the journal's replay, status 0); kept as /k/validator/disk-after-cut.img"]),
            ("a retry without its restart", unrestarted_retry, None, 1,
             ["vm-run: retry after cut extracting: upgraded, but the machine did not restart "
              "after the watchdog command"]),
            ("the applet's retries never restart", applet_retry, None, 0, []),
            ("a retry whose restart was not checked", unchecked_retry, None, 0, []),
            ("rejected", run_result(rejected), None, 1,
             ["vm-run: the upgrade: container rejected: Unable to parse file: bad digest"]),
            ("every retry upgraded", run_result(upgraded, upgraded), None, 0, []),
            ("a retry rejected", run_result(upgraded, rejected), None, 1,
             ["vm-run: retry after cut extracting: container rejected: Unable to parse file: "
              "bad digest"]),
            ("cuts left out", interrupted, None, 130, []),
            ("the upgrader never started", run_result(upgrade(UPGRADED[:3])),
             "upgraded", 2, ["vm-run: the machine never started the upgrader (its console: the "
                             "work directory's console.log, kept with --keep)"]),
            ("expected", run_result(rejected), "rejected", 0, []),
            ("expected otherwise", run_result(upgraded), "rejected", 1,
             ["vm-run: expected rejected; the upgrade ended upgraded"]),
            ("a retry otherwise", run_result(rejected, upgraded), "rejected", 1,
             ["vm-run: expected rejected; retry after cut extracting ended upgraded"]),
        ]
        for name, result, expected, code, lines in cases:
            with self.subTest(name):
                self.assertEqual(status(result, expected), (code, lines))
                self.assertEqual(report_schema.errors(result, SCHEMA), [])
        # The closing line of cuts counts what went wrong besides the verdicts.
        self.assertEqual([vm_run_main.summary(r["cuts"], "arming")
                          for r in (never_came, dirty, unrestarted_retry)], [
            "2 of 2 retries upgraded; 1 cut whose moment never came",
            "2 of 2 retries upgraded; 1 disk not clean after its cut",
            "2 of 2 retries upgraded; 1 retry without its restart"])
        self.assertEqual(unchecked_retry["summary"], "2 of 2 retries upgraded (restart checked "
                         "in 1)")
        self.assertEqual((unchecked["restarted"], unchecked["running_after_s"]), (False, None))
        self.assertIn("  retry   restart not checked: ended at the end of the upgrader's run",
                      report.text(unchecked_retry).splitlines())

    def test_random_cuts_drawn_by_phase(self):
        spans = phases.spans(UPGRADED)
        self.assertEqual([(p.name, round(length, 3)) for p, length in spans],
                         [("pause", 1.041), ("preparation", 0.178), ("extraction", 0.059),
                          ("moves", 0.143), ("validator", 0.489), ("success", 0.048),
                          ("armed", 1.0)])
        plans = cuts.randomly(1000, 7, None, spans)
        counts = {p.name: sum(plan.phase == p.name for plan in plans) for p in phases.PHASES}
        # The pause and the time after arming are two seconds of the upgrade's three, yet get
        # few cuts: each of the other phases gets about four times their share.
        for few in ("pause", "armed"):
            self.assertLess(counts[few], 90, counts)
        for busy in ("preparation", "extraction", "moves", "validator", "success"):
            self.assertGreater(counts[busy], 130, counts)
        for plan in plans[:50]:
            with self.subTest(plan.label):
                length = dict((p.name, n) for p, n in spans)[plan.phase]
                self.assertTrue(0 <= plan.offset_s <= length)
                self.assertEqual(plan.cut.delay, plan.offset_s)
                self.assertTrue(plan.label.endswith("-%s-at-%.3fs" % (plan.phase,
                                                                      plan.offset_s)))
        # Cuts land on their own boot's first marker of the phase.
        moves = next(plan for plan in plans if plan.phase == "moves")
        self.assertTrue(moves.cut.matches("cmd umount /tmp/ramdisk/ "))
        self.assertFalse(moves.cut.matches("growing /tmp/kernel_image 41984"))
        # One retry in ten waits for its restart, the first among them; named cuts all do.
        self.assertEqual([i for i, plan in enumerate(plans[:25]) if plan.check_restart],
                         [0, 10, 20])
        self.assertTrue(all(plan.check_restart for plan in cuts.named(POINT_NAMES)))
        # An upgrade that skipped a phase leaves the uniform draw after the upgrader's start.
        hollow = [(at, text) for at, text in UPGRADED if not text.startswith("validator")]
        self.assertIsNone(phases.spans(hollow))
        uniform = cuts.randomly(3, 7, 2.5, None)
        self.assertEqual([plan.phase for plan in uniform], [None] * 3)
        self.assertTrue(all(0 <= plan.cut.delay < 2.5 and plan.cut.matches("upgrader-start")
                            for plan in uniform))

    def test_text_report(self):
        lines = report.text(run_result(upgrade())).splitlines()
        self.assertEqual(lines[1:4], [
            "verdict: upgraded: the validator accepted the staged components",
            "  exit status 1, upgrade 1.97 s (boot 3.85 s), 54345728 bytes free on / at its start",
            "  log   0.012 <3> upgrader: Upg: V0.0.1: Beginning upgrade"])
        self.assertIn("  restart 5.04 s after the watchdog was armed", lines)
        odd = upgrade(with_log("log -1 upgrader: no priority"))
        self.assertIn("  log   1.933 <?> upgrader: no priority",
                      report.text(run_result(odd)).splitlines())
        cuts = report.text(run_result(upgrade(),
                                      upgrade())).splitlines()
        self.assertEqual(cuts[-1], "2 of 2 retries upgraded")
        self.assertIn("  retry verdict: upgraded: the validator accepted the staged components",
                      cuts)

    def test_list_cuts_and_usage(self):
        listed = subprocess.run([VM_RUN, "--list-cuts"], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split()[0] for line in listed.stdout.splitlines()],
                         [p.name for p in points.POINTS])
        as_json = subprocess.run([VM_RUN, "--list-cuts", "--json"], capture_output=True,
                                 text=True)
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        self.assertEqual(report_schema.errors(json.loads(as_json.stdout), SCHEMA), [])
        for wrong in (["--cut", "nowhere"], ["--timeout", "0"], ["--expect", "fine"]):
            with self.subTest(wrong=wrong):
                ran = subprocess.run([VM_RUN, *wrong], capture_output=True, text=True)
                self.assertEqual((ran.returncode, ran.stdout), (2, ""))


def main():
    return sandbox_script.run("ReportTest", "vm-run's report tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
