"""The fixture of the end-to-end suites of the upgrader (tests/driver/*_test.py): the real static
binary, run by tools/sandbox in a simulated device with Debian's busybox utilities, asserting on
the commands it hands to the shell, its syslog records and their priorities, its standard output,
its exit status and what it leaves on the device. Containers are packed with upgrade-pack;
expected values are written out in the suites or computed from the test's own component files,
never with the code under test.

A suite runs one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... SUITE_test.py NAME
A device build's upgrader runs under an emulator: UPGRADER_EMULATOR=/usr/bin/qemu-arm-static,
and UPGRADER_EMULATOR_CPU=arm926 for the device's processor level. The device's era:
SANDBOX_BUSYBOX=PATH (tools/build-busybox) for its utilities, SANDBOX_KERNEL_FLOOR=2.6.35 for its
kernel's system calls, SANDBOX_FLOOR_RECORD=FILE to collect what the floor refused.
Needs root. Without root a suite skips (exit status 77), except in CI (CI=true), where it fails.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import sandbox_script

LOG_USER = 1
ERR = 3
DEBUG = 7

START = "Upg: V0.0.1: Beginning upgrade\n"
SUCCESS = "Successfully upgraded firmware\n"
NOT_FOUND = "Unable to locate upgrade file\n"
WATCHDOG = "watchdog /dev/watchdog -T 5"
FEEDER = "/tmp/wd-feeder"
PROCESS_NAME = 15  # characters of a process name that the kernel keeps


# The upgrader creates the two markers and removes the stale files itself, by descriptor: of the
# preparation only the service manager's stop is a command. (stamp: the stale files' stamp, which
# no command shows any more; kept so that the callers read as before.)
def preparation(stamp):
    return ["pkill -SIGINT service-manager"]


STAGING = [
    "umount /tmp/ramdisk/",
    "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/",
    "mv /tmp/fs-validator /tmp/ramdisk/fs-validator",
    "mv /tmp/kernel_image /tmp/ramdisk/kernel_image",
    "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db",
    "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db",
]


# --- the device's own files and where the components go

VICTIM = "/etc/victim"
VICTIM_BYTES = b"root's own file, outside /tmp\n"
EXTRACTION_TARGETS = ["/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"]
HEADER = 128  # bytes of the file header and of each component header


def payload_offset(components, index):
    """Where component index's payload begins in a container of these payloads."""
    return HEADER + sum(HEADER + len(c) for c in components[:index]) + HEADER


# --- the space gate and the clean-up on the simulated device

REQUIRED = 26214400
PAGE = 4096  # tmpfs counts whole pages; every file of the device layouts is whole pages
CLEANUP_ROOT_SIZE = "40M"
RUNNING_CLEANUP = "Running cleanup to allow for upgrade\n"


def entry(path, pages, mtime=None):
    e = {"path": path, "size": pages * PAGE}
    if mtime is not None:
        e["mtime"] = mtime
    return e


def commands_of(report):
    """The texts of the commands the run gave the shell, in order."""
    return [c["text"] for c in report["verdict"]["commands"]]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class UpgraderTest(unittest.TestCase):
    """What every suite's cases build on; it has no case of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="upgrader-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.validator = subprocess.run([os.environ["SANDBOX"], "--sample-validator"],
                                        check=True, stdout=subprocess.PIPE).stdout
        self.components = [b"manifest of the sample\n", os.urandom(700), self.validator,
                           os.urandom(5000), os.urandom(3000)]

    # --- helpers

    def pack(self, components, name="sample.img"):
        return sandbox_script.pack(self.dir, components, name)

    def sandbox_command(self, options, container, floor_record=True):
        if container is None:
            container = self.pack(self.components)
        command = [os.environ["SANDBOX"], "--json", "--upgrader", os.environ["UPGRADER"]]
        for variable, option in (("UPGRADER_EMULATOR", "--emulator"),
                                 ("UPGRADER_EMULATOR_CPU", "--emulator-cpu"),
                                 ("SANDBOX_BUSYBOX", "--busybox"),
                                 ("SANDBOX_KERNEL_FLOOR", "--kernel-floor"),
                                 ("SANDBOX_FLOOR_RECORD", "--floor-record")):
            if os.environ.get(variable) and (floor_record or option != "--floor-record"):
                command += [option, os.environ[variable]]
        command += sandbox_script.gcov_options() + list(options)
        if container:
            command.append(container)
        return command

    def sandbox(self, *options, container=None):
        report = self.sandbox_report(self.sandbox_command(options, container))
        self.assertTimed(report)
        return report

    def sandbox_report(self, command):
        """The report of the sandbox's run of command, checked for what every run must give."""
        result = subprocess.run(command, capture_output=True)
        self.assertIn(result.returncode, (0, 1), "sandbox failed: %s" % result.stderr.decode())
        report = json.loads(result.stdout)
        self.assertFalse(report["timed_out"])
        # The sandbox's status is the verdict's: 0 for an upgrade, 1 for any other ending.
        self.assertEqual(result.returncode, 0 if report["verdict"]["outcome"] == "upgraded" else 1,
                         report["verdict"])
        return report

    def assertTimed(self, report):
        """The log records and the commands in the order they came, on the upgrader's clock:
        seconds since its start, within the run; each command timed when the calls were
        watched."""
        log, commands = report["verdict"]["log"], report["verdict"]["commands"]
        times = [r["at"] for r in log]
        self.assertEqual(times, sorted(times))
        self.assertTrue(all(0 <= at <= report["duration"] for at in times), times)
        if report["cleanup"]["watched"]:
            starts = [c["at"] for c in commands]
            self.assertNotIn(None, starts)
            self.assertEqual(starts, sorted(starts))
            self.assertTrue(all(0 <= at <= report["duration"] for at in starts), starts)

    def assertLog(self, report, expected, tag="upgrader"):
        """expected: (priority, message) pairs; a message given as a tuple may be any of its
        texts, for messages that end in the C library's text for an error number."""
        got = [(r.get("facility"), r["priority"], r["message"]) for r in report["verdict"]["log"]]
        want = []
        for i, (priority, message) in enumerate(expected):
            if isinstance(message, tuple):
                message = got[i][2] if i < len(got) and got[i][2] in message else message[0]
            want.append((LOG_USER, priority, message))
        self.assertEqual(got, want)
        # Every record in one form, whatever the C library: time, the invocation name without
        # its directory as the tag, no process id.
        for r in report["verdict"]["log"]:
            self.assertRegex(r["raw"], r"^<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d %s: "
                             % re.escape(tag))

    def assertEnded(self, report, feeder=FEEDER, status=None):
        """The final routine: kill command for the feeder's name (as much of it as a process
        name keeps), deletion, watchdog."""
        self.assertEqual(commands_of(report)[-2:],
                         ["pkill -9 '%s'" % feeder[5:][:PROCESS_NAME], WATCHDOG])
        final = report["final"]
        self.assertEqual(final["watchdog_calls"], [["/dev/watchdog", "-T", "5"]])
        self.assertTrue(final["feeder"]["started"])
        self.assertFalse(final["feeder"]["running_at_watchdog"])
        self.assertFalse(final["feeder"]["file_exists"])
        if status is not None:
            self.assertEqual(report["verdict"]["exit_status"], status)

    def stdout_lines(self, report):
        return report["stdout"].splitlines()

    def cleanup_run(self, entries, short_pages, *options):
        """A run on a root with the entries placed and short_pages pages less free than the
        gate requires; returns the report."""
        layout = os.path.join(self.dir, "device.json")
        with open(layout, "w") as f:
            json.dump(entries, f)
        free = REQUIRED - short_pages * PAGE
        report = self.sandbox("--root-size", CLEANUP_ROOT_SIZE, "--free-space", str(free),
                              "--layout", layout, *options)
        self.assertEqual(report["final"]["free_space_before"], free)
        return report

    def cleanup_lines(self, report):
        """Standard output of the gate: everything before the container reader's first line."""
        lines = self.stdout_lines(report)
        for i, line in enumerate(lines):
            if line.startswith("Upgrade file size"):
                return lines[:i]
        return lines

    def present(self, report):
        return {e["path"]: e["exists"] for e in report["final"]["entries"]}

    def assertPassedAfterCleanup(self, report):
        self.assertLog(report, [(ERR, START), (DEBUG, RUNNING_CLEANUP), (DEBUG, SUCCESS)])
        self.assertEqual(report["verdict"]["exit_status"], 1)

    def layout(self, entries):
        path = os.path.join(self.dir, "layout.json")
        with open(path, "w") as f:
            json.dump(entries, f)
        return path

    def assertVictimUnchanged(self, report):
        found = [f for f in report["final"]["root"] if f["path"] == VICTIM]
        self.assertEqual([f.get("sha256") for f in found], [sha256(VICTIM_BYTES)])

    # --- the builds that run the many runs of the matrices

    def skip_unless_cuts(self, option="--list-cuts", refusal=b"--list-cuts needs a native "
                         b"upgrader", what="power cuts", cases="the power-cut cases"):
        """Skips but in the builds that run the many runs of the matrices (ORVEL_SANDBOX_CUTS),
        and under emulation, once the sandbox has refused option as it must."""
        if os.environ.get("UPGRADER_EMULATOR"):
            result = subprocess.run(self.sandbox_command((option,), None, floor_record=False),
                                    capture_output=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn(refusal, result.stderr)
            self.skipTest("%s need a native upgrader; under emulation the sandbox refuses them"
                          % what)
        if os.environ.get("SANDBOX_CUTS") != "1":
            self.skipTest("%s run in the host build and in musl-x86 (ORVEL_SANDBOX_CUTS)"
                          % cases)


def main(test_class, what):
    """Runs the cases of test_class named on the command line; what names the suite."""
    return sandbox_script.run(test_class, what, ("UPGRADER", "UPGRADE_PACK", "SANDBOX"))
