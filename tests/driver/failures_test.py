#!/usr/bin/env python3
"""End-to-end tests of what the upgrader does when a command or a system call fails: the
validator's refusal, commands whose shell could not start, a failed mount, a log record not
taken, a broken standard output, and the fault matrix, every call of its own failed once each
way; the fallbacks that still bring the run to the watchdog. The fixture and the environment:
tests/support/end_to_end.py.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... failures_test.py NAME
"""

import io
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "harness"))
import end_to_end  # noqa: E402
from end_to_end import (DEBUG, ERR, STAGING, START, SUCCESS, WATCHDOG, commands_of,  # noqa: E402
                        entry, preparation, sha256)
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
from sandboxlib import report as sandbox_report  # noqa: E402


class FailuresTest(end_to_end.UpgraderTest):
    # --- the validator's refusal

    def test_validator_failure_is_logged_as_failure(self):
        # The status as people read it: the exit status, or the signal that ended the validator.
        # A shell that runs the validator in its own place is killed itself; one that waits for
        # it reports 128 and the signal's number.
        killed = ("Firmware validation failed: killed by signal 9\n",
                  "Firmware validation failed with status 137 (killed by signal 9)\n")
        unstartable = self.components[:2] + [b"#!/no/such/interpreter\n"] + self.components[3:]
        cases = [
            ("exit 1", ["--validator-status", "1"], None,
             "Firmware validation failed with status 1\n"),
            ("exit 3", ["--validator-status", "3"], None,
             "Firmware validation failed with status 3\n"),
            ("killed", ["--validator-signal", "9"], None, killed),
            # Above 128 and every signal's number: an exit status of the validator's own.
            ("exit 200", ["--validator-status", "200"], None,
             "Firmware validation failed with status 200\n"),
            # The shell could not start it: its own 127 is the status.
            ("not startable", [], unstartable, "Firmware validation failed with status 127\n"),
        ]
        for name, options, components, message in cases:
            with self.subTest(name):
                report = self.sandbox(*options, container=self.pack(components or self.components))
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                                 STAGING + ["pkill -9 'wd-feeder'", WATCHDOG])
                self.assertLog(report, [(ERR, START), (ERR, message)])
                self.assertEnded(report, status=1)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertEqual(sorted(f["path"] for f in final["ramdisk"]),
                                 ["/tmp/ramdisk/filesystem.db", "/tmp/ramdisk/fs-validator",
                                  "/tmp/ramdisk/kernel_image"])

    # --- failed commands and calls, one at a time

    def skip_unless_faults(self):
        if os.environ.get("UPGRADER_EMULATOR"):
            self.skipTest("failed calls need a native upgrader; under emulation the calls are "
                          "the emulator's, and the sandbox refuses --fail")

    def fork_call(self):
        """The call that system() creates its child with in this build: glibc's clone3 (clone
        where the kernel floor refuses it), musl's clone."""
        report = self.sandbox("--fail", "clone3:100000:EAGAIN")
        return "clone3" if report["call_faults"][0]["met"] else "clone"

    def test_commands_whose_shell_could_not_start(self):
        self.skip_unless_faults()
        # system() creates its child for each command in turn: 1 stops the service manager,
        # 2 starts the feeder, 3 and 4 unmount and mount, 5 to 7 move, 8 validates, 9 removes
        # the marker, 10 kills the feeder, 11 starts the watchdog. A fork that fails gives the
        # shell's 127, and the command is tried again a second later, up to four times in all.
        fork = self.fork_call()
        # glibc's system() gives the shell's 127 when it could not fork, musl's -1.
        def retry(command):
            return tuple("Command not started (status %s), trying again: %s\n" % (status, command)
                         for status in ("127", "-1"))

        kill = "pkill -9 'wd-feeder'"
        arming = tuple("Arming the watchdog itself: the watchdog command ended with status %s\n"
                       % status for status in ("127", "-1"))
        cases = [
            # once, for the move of the kernel image: tried again, the upgrade goes on
            ("mv once", [6], [(ERR, retry(STAGING[3])), (DEBUG, SUCCESS)], STAGING[3]),
            # once, for the kill of the feeder: tried again, the feeder is killed by it
            ("pkill once", [10], [(DEBUG, SUCCESS), (ERR, retry(kill))], kill),
            # every time for the kill: the upgrader kills the feeder itself
            ("pkill never", [10, 11, 12, 13],
             [(DEBUG, SUCCESS)] + [(ERR, retry(kill))] * 3 +
             [(ERR, "Killed 1 processes named wd-feeder that pkill left running\n")], kill),
            # every time for the watchdog: the upgrader arms it itself
            ("watchdog never", [11, 12, 13, 14],
             [(DEBUG, SUCCESS)] + [(ERR, retry(WATCHDOG))] * 3 + [(ERR, arming)], WATCHDOG),
        ]
        for name, occurrences, records, repeated in cases:
            with self.subTest(name):
                options = []
                for n in occurrences:
                    options += ["--fail", "%s:%d:EAGAIN" % (fork, n)]
                report = self.sandbox(*options)
                self.assertTrue(all(f["came"] for f in report["call_faults"]))
                self.assertLog(report, [(ERR, START)] + records)
                # A command whose fork failed never reached the shell.
                self.assertEqual(commands_of(report).count(repeated),
                                 1 if len(occurrences) < 4 else 0)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "absent")
                self.assertEqual(final["validator_digests"],
                                 [["/tmp/ramdisk/kernel_image", sha256(self.components[3])],
                                  ["/tmp/ramdisk/filesystem.db", sha256(self.components[4])]])
                self.assertFalse(final["feeder"]["running_at_watchdog"])
                arming = report["watchdog_arming"]
                if name == "watchdog never":
                    self.assertEqual(final["watchdog_calls"], [])
                    self.assertTrue(arming["armed"])
                    self.assertEqual(arming["timeout"], 5)
                    self.assertFalse(arming["magic_written"])
                else:
                    self.assertEqual(final["watchdog_calls"], [["/dev/watchdog", "-T", "5"]])
                    self.assertFalse(arming["armed"])
                self.assertFalse(final["feeder"]["file_exists"])
                self.assertEqual(report["verdict"]["exit_status"], 1)

    def test_failed_mount_stages_nothing(self):
        self.skip_unless_faults()
        # The unmount went through and the mount did not: the moves would have gone to the
        # directory of "/" below the ramdisk. Neither: the old ramdisk, 1777 and holding the
        # start-up marker, is still there.
        cases = [
            ("mount failed", ["--fail-command", "mount -t tmpfs*:mount:1:EPERM"],
             "/tmp/ramdisk is not a filesystem of its own: the mount did not take place"),
            ("both failed", ["--fail-command", "mount -t tmpfs*:mount:1:EPERM",
                             "--fail-command", "umount*:umount2:1:EBUSY"],
             "/tmp/ramdisk has owner 0 and mode 1777, not root and 755"),
        ]
        for name, options, reason in cases:
            with self.subTest(name):
                report = self.sandbox(*options)
                self.assertTrue(all(f["came"] for f in report["call_faults"]),
                                report["call_faults"])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                                 STAGING[:2] + ["pkill -9 'wd-feeder'", WATCHDOG])
                self.assertLog(report, [(ERR, START),
                                        (ERR, "Unable to mount the ramdisk: %s\n" % reason)])
                self.assertEnded(report, status=1)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertEqual(final["extracted"], [])
                self.assertEqual(final["validator_calls"], [])
                self.assertEqual([f["path"] for f in final["root"] if f["path"].startswith(
                    ("/tmp/ramdisk/fs-validator", "/tmp/ramdisk/kernel_image",
                     "/tmp/ramdisk/filesystem.db"))], [])

    def test_a_record_the_log_could_not_take_is_sent_again(self):
        self.skip_unless_faults()
        # The first record's send fails once: glibc reconnects and sends it again itself, musl
        # leaves it to the upgrader.
        # On i386 under the kernel floor musl reaches the socket calls through socketcall: the
        # log socket's creation, its connection, then the first send.
        probe = self.sandbox("--fail", "sendto:100000:EAGAIN")
        send = "sendto:1" if probe["call_faults"][0]["met"] else "socketcall:3"
        for error in ("EAGAIN", "ENOBUFS"):
            with self.subTest(error):
                report = self.sandbox("--fail", "%s:%s" % (send, error))
                self.assertTrue(report["call_faults"][0]["came"], report["call_faults"])
                self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])

    def test_broken_output_pipe(self):
        # Standard output into a pipe whose reader is gone: every diagnostic line fails, and the
        # run still goes all the way to the watchdog. The validator checks that the programs the
        # run starts get SIGPIPE as usual, not ignored (bit 13 of SigIgn, 0x1000).
        probe = (b"#!/bin/sh\n"
                 b"ignored=$(grep '^SigIgn:' /proc/$$/status | cut -f2)\n"
                 b"[ $((0x$ignored & 0x1000)) -eq 0 ]\n")
        components = self.components[:2] + [probe] + self.components[3:]
        report = self.sandbox("--stdout-broken-pipe", container=self.pack(components))
        self.assertTrue(report["stdout_broken_pipe"])
        self.assertEqual(report["stdout"], "")
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertEnded(report, status=1)
        # The clean-up's lines come first when it runs.
        report = self.cleanup_run([entry("/usr/sbin/ip6tables", 1)], 1, "--stdout-broken-pipe")
        self.assertPassedAfterCleanup(report)
        self.assertEnded(report, status=1)

    # --- failed system calls: every call of the upgrader's own, failed once each way

    def test_fault_matrix_sample(self):
        # Each occurrence of each call the upgrader's own process makes in the sample upgrade,
        # failed once with each errno that fits it, each on a device of its own: every run that
        # met its fault logs a failure truthfully or truly succeeds, reaches the watchdog with
        # the feeder gone and changes nothing outside /tmp otherwise than the uninterrupted run.
        # It runs the upgrader a few hundred times: the host build and musl-x86 under the
        # device's era only, as the power cuts.
        self.skip_unless_cuts("--fault-matrix",
                              b"--fault-matrix cannot be combined with --emulator",
                              "failed calls", "the fault matrix's cases")
        if sandbox_script.gcov_options():
            # Its rows fail libgcov's calls too, as the upgrader writes its counters at its exit:
            # counters half written spoil those of every later run (a merge mismatch, which the
            # programs then report on standard error).
            self.skipTest("the fault matrix would fail the coverage counters' own writes")
        # A hung row waits for the time limit: 20 s is many times a run's. The staged files are
        # compared with the components by this build's upgrade-pack: a tree built alone (the
        # coverage build) has no build/host, the sandbox's default.
        ran = subprocess.run(self.sandbox_command(("--fault-matrix", "--expect", "sound",
                                                   "--timeout", "20",
                                                   "--upgrade-pack", os.environ["UPGRADE_PACK"]),
                                                  None,
                                                  floor_record=False), capture_output=True)
        self.assertIn(ran.returncode, (0, 1), ran.stderr.decode())
        matrix = json.loads(ran.stdout)
        self.assertEqual(report_schema.errors(matrix, report_schema.load()), [])
        # Once, on two idle processors, the stand-in pkill of the uninterrupted run (every call
        # of the upgrader handed to the listener) signalled nothing, and the upgrader killed the
        # feeder itself, as it must whenever pkill leaves it running.
        uninterrupted = matrix["uninterrupted"]
        records = [(ERR, START), (DEBUG, SUCCESS)]
        if len(uninterrupted["verdict"]["log"]) == 3:
            records.append((ERR, "Killed 1 processes named wd-feeder that pkill left running\n"))
        self.assertLog(uninterrupted, records)
        self.assertFalse(uninterrupted["final"]["feeder"]["running_at_watchdog"])
        summary = matrix["summary"]
        # The steps that matter most are among the rows: the commands' forks, the writes of
        # the extraction, the log's sends.
        calls = {r["planned"]["as"] for r in matrix["rows"]}
        self.assertTrue({"clone", "clone3", "fork", "vfork"} & calls, calls)
        self.assertLessEqual({"write", "read", "sendto"}, calls)
        self.assertEqual(summary["failed"], [])
        self.assertFalse(summary["interrupted"])
        text = io.StringIO()
        sandbox_report.print_fault_matrix(matrix, text)
        # On failure: the rows that are not sound, the table by call and errno, the closing line.
        self.assertEqual(summary["sound"], summary["counted"], "\n" + "\n".join(
            line for line in text.getvalue().splitlines() if "  sound  " not in line))
        self.assertEqual(ran.returncode, 0, ran.stderr.decode())


if __name__ == "__main__":
    sys.exit(end_to_end.main("FailuresTest", "the end-to-end tests of failures"))
