#!/usr/bin/env python3
"""End-to-end tests of the upgrader's normal run: the simulated device it runs on, the commands
it hands to the shell and their order, its log and its report, from its invocation and its
feeder to the stale files it removes. The fixture and the environment: tests/support/end_to_end.py.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... sequence_test.py NAME
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
import end_to_end  # noqa: E402
from end_to_end import (DEBUG, ERR, NOT_FOUND, PROCESS_NAME, STAGING, START, SUCCESS,  # noqa: E402
                        WATCHDOG, commands_of, preparation, sha256)


class SequenceTest(end_to_end.UpgraderTest):
    # --- the simulated device itself

    def test_sandbox_device(self):
        # A validator that shows what the upgrader's commands see of the device.
        probe = (b"#!/bin/sh\n"
                 b"echo \"dev: $(ls /dev | tr '\\n' ' ')\"\n"
                 b"echo \"version: $(cat /proc/version)\"\n"
                 b"echo \"watchdog applet: $(command -v watchdog)\"\n"
                 b"echo \"sh: $(readlink /proc/$$/exe)\"\n")
        components = self.components[:2] + [probe] + self.components[3:]
        version = "Linux version 2.6.35.3-00131-gbe8c2d2 (dev@k4) #7 Tue\n"
        report = self.sandbox("--proc-version", version, "--free-space", "26214400",
                              container=self.pack(components))
        lines = self.stdout_lines(report)
        self.assertIn("dev: log null watchdog zero ", lines)
        self.assertIn("version: " + version.rstrip("\n"), lines)
        self.assertIn("watchdog applet: /usr/sbin/watchdog", lines)
        era = os.environ.get("SANDBOX_BUSYBOX")
        self.assertIn("sh: /bin/busybox" if era else "sh: /bin/dash", lines)
        if era:
            self.assertTrue(report["utilities"]["version"].startswith("BusyBox v1.17.4 "),
                            report["utilities"])
        floor = os.environ.get("SANDBOX_KERNEL_FLOOR")
        if floor:
            self.assertEqual(report["kernel_floor"]["release"], floor)
        self.assertEqual(report["final"]["dev"], ["log", "null", "watchdog", "zero"])
        self.assertEqual(report["final"]["free_space_before"], 26214400)
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])

    # --- the upgrade

    def test_success(self):
        report = self.sandbox()
        stamp = report["stamp"]
        self.assertEqual(commands_of(report),
                         preparation(stamp) + ["'/tmp/wd-feeder' &"] + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEnded(report, status=1)
        final = report["final"]
        self.assertEqual(report["verdict"]["marker_at_end"], "absent")
        staged = {f["path"]: f for f in final["ramdisk"]}
        self.assertEqual(sorted(staged), ["/tmp/ramdisk/filesystem.db",
                                          "/tmp/ramdisk/fs-validator",
                                          "/tmp/ramdisk/kernel_image"])
        for index, name in ((2, "fs-validator"), (3, "kernel_image"), (4, "filesystem.db")):
            self.assertEqual(staged["/tmp/ramdisk/" + name]["sha256"],
                             sha256(self.components[index]))
            self.assertEqual(staged["/tmp/ramdisk/" + name]["mode"], "0755")
        self.assertEqual(final["extracted"], [])
        # The ramdisk was mounted afresh with 30 MiB; the pre-mounted one is gone.
        self.assertEqual(len(final["ramdisk_mounts"]), 1)
        self.assertIn("size=30720k", final["ramdisk_mounts"][0]["options"])
        self.assertEqual(final["validator_calls"],
                         [["/tmp/ramdisk/kernel_image", "/tmp/ramdisk/filesystem.db"]])
        self.assertEqual(final["validator_digests"],
                         [["/tmp/ramdisk/kernel_image", sha256(self.components[3])],
                          ["/tmp/ramdisk/filesystem.db", sha256(self.components[4])]])
        self.assertEqual(final["service_manager"], ["SIGINT"])
        self.assertEqual(final["pkill_calls"], [["-SIGINT", "service-manager"],
                                                ["-9", "wd-feeder"]])
        total = sum(len(c) for c in self.components)
        lines = self.stdout_lines(report)
        self.assertEqual(lines[0], "Upgrade file size%d" % total)
        self.assertEqual([l for l in lines if l.startswith("Bytes to extract ")],
                         ["Bytes to extract %d" % len(self.components[i]) for i in (2, 3, 4)])
        # The one-second pause after the markers.
        self.assertGreaterEqual(report["duration"], 1.0)

    # --- the invocation

    def test_no_argument(self):
        cases = [
            ("upgrader", "upgrader"),
            ("/usr/sbin/upgrader", "/usr/sbin/upgrader"),
            # Format directives in the invocation name are text, not directives.
            ("up%n%s%x%d", "up%n%s%x%d"),
        ]
        for argv0, shown in cases:
            with self.subTest(argv0=argv0):
                report = self.sandbox("--no-argument", "--argv0", argv0)
                self.assertNoArgumentEnding(report, shown)

    def test_empty_argument_vector(self):
        # Kernels since 5.18 hand an empty vector over as one empty argument; older ones as
        # argc 0. Either way the invocation name is empty and nothing crashes.
        report = self.sandbox("--no-argv")
        self.assertNoArgumentEnding(report, "")

    def assertNoArgumentEnding(self, report, shown):
        self.assertEqual(commands_of(report), [WATCHDOG])
        self.assertLog(report, [(ERR, START), (ERR, "%s: No watchdog provided\n" % shown)],
                       tag=shown.rpartition("/")[2])
        self.assertEqual(report["verdict"]["exit_status"], 0)
        final = report["final"]
        self.assertEqual(report["verdict"]["marker_at_end"], "absent")
        self.assertFalse(final["wait_marker"])
        self.assertEqual(final["pkill_calls"], [])
        self.assertEqual(final["service_manager"], [])
        self.assertEqual(final["watchdog_calls"], [["/dev/watchdog", "-T", "5"]])
        self.assertIn(report["upgrade_file"], [f["path"] for f in final["ramdisk"]])

    # --- the feeder

    def test_empty_feeder_path(self):
        report = self.sandbox("--feeder", "")
        # The empty path is launched as an empty shell word, which starts nothing; no kill.
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'' &"] + STAGING +
                         ["rm /etc/upgrade_started", WATCHDOG])
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEqual(report["verdict"]["exit_status"], 1)
        self.assertEqual(report["final"]["pkill_calls"], [["-SIGINT", "service-manager"]])

    def test_five_character_feeder(self):
        report = self.sandbox("--feeder", "/wdog")
        self.assertEqual(commands_of(report)[1], "'/wdog' &")
        self.assertEqual(commands_of(report)[-2:], ["pkill -9 ", WATCHDOG])
        final = report["final"]
        self.assertEqual(final["pkill_calls"][-1], ["-9"])
        # No name to kill it by: still running, but deleted, and the watchdog command ran.
        self.assertTrue(final["feeder"]["running_at_watchdog"])
        self.assertFalse(final["feeder"]["file_exists"])
        self.assertEqual(final["watchdog_calls"], [["/dev/watchdog", "-T", "5"]])
        self.assertEqual(report["verdict"]["exit_status"], 1)

    def test_feeder_shorter_than_five_characters(self):
        for feeder in ("/wd", "/"):
            with self.subTest(feeder=feeder):
                report = self.sandbox("--feeder", feeder)
                self.assertEqual(commands_of(report)[1], "'%s' &" % feeder)
                self.assertFalse(any(c.startswith("pkill -9") for c in commands_of(report)))
                self.assertEqual(commands_of(report)[-1], WATCHDOG)
                self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
                self.assertEqual(report["verdict"]["exit_status"], 1)
                if feeder == "/wd":
                    # Started, deleted, and with no kill command still running.
                    feeder_state = report["final"]["feeder"]
                    self.assertEqual(feeder_state["started_as"], ["/wd"])
                    self.assertFalse(feeder_state["file_exists"])
                    self.assertTrue(feeder_state["running_at_watchdog"])

    def test_feeder_path_with_shell_characters(self):
        cases = [
            # name, as quoted in the commands, its first 15 characters as quoted in the kill
            # command, whether pkill can find it by that name (pkill reads it as a regex)
            ("wd 'x\";&>`!", "'wd '\\''x\";&>`!'", "'wd '\\''x\";&>`!'", True),
            ("$(touch${IFS}pwned)`touch${IFS}pwned2`",
             "'$(touch${IFS}pwned)`touch${IFS}pwned2`'", "'$(touch${IFS}pw'", False),
        ]
        for name, quoted, kill_quoted, killable in cases:
            with self.subTest(name=name):
                path = "/tmp/" + name
                report = self.sandbox("--feeder", path)
                self.assertEqual(commands_of(report)[1], "'/tmp/%s &" % quoted[1:])
                self.assertEqual(commands_of(report)[-2:], ["pkill -9 " + kill_quoted, WATCHDOG])
                final = report["final"]
                self.assertEqual(final["pkill_calls"][-1], ["-9", name[:PROCESS_NAME]])
                self.assertEqual(final["feeder"]["started_as"], [path])
                # A name that pkill cannot find by its pattern (Debian's reads it as an extended
                # regular expression) is killed by the upgrader itself.
                self.assertFalse(final["feeder"]["running_at_watchdog"])
                self.assertFalse(final["feeder"]["file_exists"])
                self.assertEqual([f["path"] for f in final["root"] if "pwned" in f["path"]], [])
                fallback = (ERR, "Killed 1 processes named %s that pkill left running\n"
                            % name[:PROCESS_NAME])
                records = [(ERR, START), (DEBUG, SUCCESS)]
                if killable or not os.environ.get("SANDBOX_BUSYBOX"):
                    self.assertLog(report, records + ([] if killable else [fallback]))
                else:
                    # The device-era busybox's pkill may find it by another reading.
                    got = [(r["priority"], r["message"]) for r in report["verdict"]["log"]]
                    self.assertIn(got, (records, records + [fallback]))

    def test_long_feeder_name(self):
        # A process name keeps 15 characters; pkill gets at most those, or it would match
        # nothing and leave the feeder feeding the watchdog.
        for name in ("feeder-01234567", "feeder-0123456789ab"):
            with self.subTest(length=len(name)):
                feeder = "/tmp/" + name
                report = self.sandbox("--feeder", feeder)
                self.assertEqual(commands_of(report)[-2], "pkill -9 'feeder-01234567'")
                self.assertEnded(report, feeder=feeder, status=1)
                self.assertEqual(report["final"]["feeder"]["started_as"], [feeder])
                self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])

    # --- what an earlier attempt left

    def test_stale_file_removal(self):
        kept = [
            "/tmp/ud{N}", "/tmp/ud{N-1}.old", "/tmp/ud{N+1}-x/", "/tmp/ud{N+1}-x/keep",
            "/tmp/a/b/c/ud{N}deep", "/tmp/Ud{N-7}", "/tmp/xud{N-7}", "/tmp/u d", "/tmp/keep/",
            "/tmp/keep/file", "/var/ud{N-7}", "/ud{N-7}", "/tmp/ramdisk/keep{N-7}",
            "/var/lib/target/", "/var/lib/target/ud{N-7}",
        ]
        removed = [
            "/tmp/ud", "/tmp/ud{N-2}", "/tmp/ud{N+2}", "/tmp/ud1{N}", "/tmp/udold/",
            "/tmp/udold/sub/", "/tmp/udold/sub/ud{N}", "/tmp/udold/file",
            "/tmp/ud{N+1}-x/udjunk", "/tmp/a/b/c/ud-deep", "/tmp/a/b/udd/",
            "/tmp/a/b/udd/e/f", "/tmp/ramdisk/ud{N-3}",
            "/tmp/ud old file", "/tmp/ud'quote\"d", "/tmp/ud\nnewline",
            "/tmp/ud x\n/tmp/keep/file", "/tmp/ud*", "/tmp/ud -rf /tmp/keep",
            "/tmp/udlink",
        ]
        entries = [{"path": p} for p in kept + removed if not p.endswith("/")]
        entries += [{"path": p, "kind": "dir"} for p in kept + removed if p.endswith("/")]
        entries = [e for e in entries if e["path"] != "/tmp/udlink"]
        entries.append({"path": "/tmp/udlink", "kind": "symlink", "target": "/var/lib/target"})
        # A link into another tree is not followed.
        entries.append({"path": "/tmp/into-var", "kind": "symlink", "target": "/var/lib/target"})
        kept.append("/tmp/into-var")
        layout = os.path.join(self.dir, "layout.json")
        with open(layout, "w") as f:
            json.dump(entries, f)
        report = self.sandbox("--layout", layout, "--no-upgrade-file", container="")
        stamp = report["stamp"]
        # No find, no rm: the upgrader walks /tmp/ itself.
        self.assertEqual(commands_of(report)[:2], preparation(stamp) + ["'/tmp/wd-feeder' &"])
        status = {e["path"]: e["exists"] for e in report["final"]["entries"]}

        def expand(path):
            for key, value in (("{N-7}", stamp - 7), ("{N-3}", stamp - 3), ("{N-2}", stamp - 2),
                               ("{N-1}", stamp - 1), ("{N+1}", stamp + 1),
                               ("{N+2}", stamp + 2), ("{N}", stamp)):
                path = path.replace(key, str(value))
            return path.rstrip("/")

        for path in kept:
            self.assertTrue(status[expand(path)], "%r was removed" % expand(path))
        for path in removed:
            self.assertFalse(status[expand(path)], "%r was kept" % expand(path))
        self.assertNotIn("find:", report["stderr"])
        self.assertNotIn("rm:", report["stderr"])
        self.assertLog(report, [(ERR, START), (ERR, NOT_FOUND)])


if __name__ == "__main__":
    sys.exit(end_to_end.main("SequenceTest", "the end-to-end tests of the sequence"))
