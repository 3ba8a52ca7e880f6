#!/usr/bin/env python3
"""tools/vm-run on Debian's kernel: one upgrade with its restart through the emulated watchdog,
the watchdog command's two sides, power cuts at the named points with their retries, a cut that
also loses the disk's write cache, the upgrader's time limit, and an upgrader that only says it
upgraded; every report checked against docs/report.schema.json.

Run one case:  UPGRADER=... UPGRADE_PACK=... vm_test.py NAME
When the kernel package cannot be fetched a case skips (status 77), and fails in CI (CI=true),
where a skip would pass for nothing; either way it says so."""

import json
import os
import subprocess
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
sys.path.insert(0, os.path.join(REPO, "tools", "harness"))
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402

VM_RUN = os.path.join(REPO, "tools", "vm-run")
ARMING_TIMEOUT_S = 5
BEGIN = "Upg: V0.0.1: Beginning upgrade\n"
SUCCESS = "Successfully upgraded firmware\n"
KERNEL_IMAGE_SIZE = 6 << 20
# Built with the machine's own compiler, as its programs are.
HOLLOW_UPGRADER = os.path.join(REPO, "tests", "vm", "hollow_upgrader.c")
RANDOM_CUTS = 10
POINTS = ("before-first-sync", "extracting", "before-moves", "validator", "success-record",
          "armed")


def kernel_missing():
    """Why the machine's kernel cannot be had here (no network for its package), or None: it is
    fetched, or found in the cache, before any case runs."""
    sys.path.insert(0, os.path.join(REPO, "tools", "harness"))
    from vmlib import arch, common, kernel
    try:
        kernel.fetch(arch.ARCHES[os.environ.get("VM_ARCH", arch.DEFAULT)])
    except common.Unavailable as e:
        return str(e)
    return None


def vm_run(*options):
    report, status, _ = launch(*options)
    return report, status


def launch(*options):
    """vm-run's report, exit status and lines on standard error."""
    command = [VM_RUN, "--json", "--arch", os.environ.get("VM_ARCH", "x86"),
               "--upgrader", os.environ["UPGRADER"], *options]
    result = subprocess.run(command, capture_output=True, text=True)
    if not result.stdout:
        raise AssertionError("vm-run failed (%d): %s" % (result.returncode, result.stderr))
    report = json.loads(result.stdout)
    faults = report_schema.errors(report, report_schema.load())
    if faults:
        raise AssertionError("the report does not fit the schema: %s" % "; ".join(faults))
    return report, result.returncode, result.stderr.splitlines()


class VmTest(unittest.TestCase):
    def assert_upgraded(self, u, components):
        # The validator read the packed bytes, and the disk the next boot mounts agrees with the
        # console that the marker went.
        self.assertEqual([(os.path.basename(f["path"]), f["size"], f["sha256"])
                          for f in u["validator_files"]],
                         [(c["name"], c["size"], c["sha256"]) for c in components])
        self.assertEqual((u["disk_after"]["marker"], u["disk_after"]["e2fsck"]["clean"]),
                         ("absent", True))
        v = u["verdict"]
        self.assertEqual((v["outcome"], v["exit_status"], v["marker_at_end"]),
                         ("upgraded", 1, "absent"))
        self.assertEqual([(r["tag"], r["message"], r["priority"]) for r in v["log"]],
                         [("upgrader", BEGIN, 3), ("upgrader", SUCCESS, 7)])
        # Timed from the upgrader's start, as the commands are.
        self.assertTrue(0 <= v["log"][0]["at"] < v["commands"][0]["at"] < v["log"][1]["at"])
        # The validator ran on the fresh 30 MiB memory filesystem alone: the ramdisk that held
        # the upgrade file was unmounted before it.
        self.assertEqual(len(u["ramdisk_mounts_at_validator"]), 1)
        self.assertRegex(u["ramdisk_mounts_at_validator"][0],
                         r"^\S+ /tmp/ramdisk tmpfs \S*size=30720k")

    def test_upgrade_and_restart(self):
        result, status = vm_run()
        u = result["upgrade"]
        self.assert_upgraded(u, result["components"])
        self.assertEqual(status, 0)
        # The feeder was killed before the watchdog command opened the device, which it could
        # not have opened otherwise; the arming command restarts the machine on its own.
        self.assertIs(u["feeder_alive_at_arming"], False)
        self.assertIsNone(u["watchdog_open_failed"])
        self.assertEqual(u["armed_timeout_s"], ARMING_TIMEOUT_S)
        self.assertTrue(u["restarted"])
        # Both ends are the host's reading of the console: a late read of the arming line
        # shortens the span, a late exit lengthens it; a loaded host delays either.
        self.assertGreater(u["restart_after_arm_s"], ARMING_TIMEOUT_S - 1)
        self.assertLess(u["restart_after_arm_s"], ARMING_TIMEOUT_S + 10)

    def test_watchdog_applet_feeds_and_never_restarts(self):
        result, status = vm_run("--watchdog", "applet")
        u = result["upgrade"]
        self.assert_upgraded(u, result["components"])
        self.assertFalse(u["restarted"])
        self.assertIsNone(u["restart_after_arm_s"])
        self.assertGreaterEqual(u["running_after_s"], 30)

    def test_power_cuts_at_the_named_points(self):
        jobs = str(max(2, len(os.sched_getaffinity(0))))
        result, status = vm_run("--cut", "all", "--jobs", jobs)
        rows = {r["cut"]: r for r in result["cuts"]}
        self.assertEqual(sorted(rows), sorted(POINTS))
        for name, row in rows.items():
            with self.subTest(cut=name):
                self.assertTrue(row["cut_reached"])
                self.assertTrue(row["e2fsck"]["clean"], row["e2fsck"])
                self.assert_upgraded(row["retry"], result["components"])
                self.assertTrue(row["retry"]["restarted"])
        # The sync after the extraction made the components durable before the moves.
        held = dict(rows["before-moves"]["tmp_at_second_boot"])
        self.assertEqual(held.get("/tmp/kernel_image"), str(KERNEL_IMAGE_SIZE))
        self.assertEqual(rows["before-moves"]["marker_at_second_boot"], "present")
        # Once armed, the marker's removal had been flushed by the final sync.
        self.assertEqual(rows["armed"]["marker_at_second_boot"], "absent")
        self.assertEqual(result["summary"], "6 of 6 retries upgraded")
        self.assertEqual(status, 0)
        # Every boot restored the machine saved before the disk's driver, the named cuts' retries
        # waiting for their restart.
        self.assertIsNone(result["saved_machine"]["failure"])
        self.assertEqual({(r["retry"]["restored"], r["retry"]["restart_checked"])
                          for r in rows.values()}, {(True, True)})

    def test_random_cuts_by_phase(self):
        # A sample of what a long campaign runs: cuts drawn over the phases, all but the first
        # retry ending at the upgrader's end without waiting for the restart.
        result, status = vm_run("--cuts", str(RANDOM_CUTS), "--seed", "30", "--jobs", "2")
        self.assertIsNone(result["saved_machine"]["failure"])
        self.assertTrue(result["upgrade"]["restored"])
        phases = {"pause", "preparation", "extraction", "moves", "validator", "success", "armed"}
        for i, row in enumerate(result["cuts"]):
            with self.subTest(cut=row["cut"]):
                self.assertIn(row["phase"], phases)
                self.assertTrue(row["cut_reached"])
                self.assertTrue(row["e2fsck"]["clean"], row["e2fsck"])
                retry = row["retry"]
                self.assert_upgraded(retry, result["components"])
                self.assertTrue(retry["restored"])
                self.assertEqual((retry["restart_checked"], retry["restarted"]),
                                 (i == 0, i == 0))
        self.assertEqual(result["summary"], "%d of %d retries upgraded (restart checked in 1)"
                         % (RANDOM_CUTS, RANDOM_CUTS))
        self.assertEqual(status, 0)

    def test_power_cut_that_loses_the_disks_cache(self):
        # Between the extraction's sync and the moves, the disk has writes after its last flush
        # (the ramdisk's unmount): a lost cache drops or reorders them.
        result, status = vm_run("--cut", "before-moves", "--cache-loss", "--cache-states", "1")
        row = result["cuts"][0]
        self.assertTrue(row["cut_reached"])
        lost = row["cache_loss"]
        self.assertGreater(lost["log_entries"], lost["log_counted"])
        self.assertEqual([s["state"] for s in lost["states"]], ["flush", "sample-1"])
        for state in lost["states"]:
            with self.subTest(state=state["state"]):
                self.assertGreater(state["writes_after_flush"], 0)
                self.assertEqual(sorted(state["kept"] + state["dropped"]),
                                 sorted(set(state["kept"] + state["dropped"])))
                self.assertEqual(len(state["kept"] + state["dropped"]),
                                 state["writes_after_flush"])
                self.assertTrue(state["e2fsck"]["clean"], state["e2fsck"])
                # What the sync flushed survives the cache: the whole kernel image.
                held = dict(state["tmp_at_second_boot"])
                self.assertEqual(held.get("/tmp/kernel_image"), str(KERNEL_IMAGE_SIZE))
                self.assertEqual(state["marker_at_second_boot"], "present")
                self.assert_upgraded(state["retry"], result["components"])
                self.assertTrue(state["retry"]["restarted"])
        self.assertEqual(result["summary"],
                         "3 of 3 retries upgraded (2 on the states a lost cache left)")
        self.assertEqual(status, 0)

    def test_upgrader_that_does_nothing_has_not_upgraded(self):
        sys.path.insert(0, os.path.join(REPO, "tools", "harness"))
        from vmlib import arch, guest
        hollow = guest.build(arch.ARCHES["x86"], HOLLOW_UPGRADER, guest.FLAGS)
        result, status, errors = launch("--upgrader", hollow)
        u = result["upgrade"]
        # By the console alone it upgraded and restarted: only the evidence tells.
        self.assertEqual((u["verdict"]["outcome"], u["validator_exit"], u["restarted"]),
                         ("upgraded", 0, True))
        self.assertEqual(u["validator_files"],
                         [{"path": "/nonexistent", "size": None, "sha256": None}])
        self.assertEqual(status, 1)
        for c in result["components"]:
            self.assertIn("vm-run: the upgrade: upgraded, but the validator was not given the "
                          "verified %s (sha256 %s)" % (c["name"], c["sha256"]), errors)

    def test_upgrader_time_limit(self):
        # The upgrader pauses a second before its first sync: a limit of one second ends it.
        result, status = vm_run("--timeout", "1", "--expect", "timed-out")
        u = result["upgrade"]
        self.assertEqual(u["verdict"]["outcome"], "timed-out")
        self.assertIn("--timeout 1 s", u["verdict"]["detail"])
        self.assertEqual(status, 0)
        self.assertIsNone(u["verdict"]["exit_status"])
        self.assertFalse(u["restarted"])
        self.assertFalse(u["boot_timed_out"])


def main():
    missing = kernel_missing()
    if missing is not None:
        return sandbox_script.unavailable("the virtual machine's kernel", missing)
    for variable in ("UPGRADER", "UPGRADE_PACK"):
        if not os.environ.get(variable):
            print("%s is not set" % variable, file=sys.stderr)
            return 1
    return sandbox_script.run("VmTest", "the virtual machine tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
