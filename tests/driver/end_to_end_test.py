#!/usr/bin/env python3
"""End-to-end tests of the upgrader: the real static binary, run by tools/sandbox in a simulated
device with Debian's busybox utilities, asserting on the commands it hands to the shell, its
syslog records and their priorities, its standard output, its exit status and what it leaves on
the device. Containers are packed with upgrade-pack; expected values are written out here or
computed from the test's own component files, never with the code under test.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... end_to_end_test.py NAME
A device build's upgrader runs under an emulator: UPGRADER_EMULATOR=/usr/bin/qemu-arm-static,
and UPGRADER_EMULATOR_CPU=arm926 for the device's processor level. The device's era:
SANDBOX_BUSYBOX=PATH (tools/build-busybox) for its utilities, SANDBOX_KERNEL_FLOOR=2.6.35 for its
kernel's system calls, SANDBOX_FLOOR_RECORD=FILE to collect what the floor refused.
Needs root. Without root it skips (exit status 77), except in CI (CI=true), where it fails.
"""

import hashlib
import io
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "harness"))
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
from sandboxlib import report as sandbox_report  # noqa: E402
from sandboxlib import result as sandbox_result  # noqa: E402

LOG_USER = 1
ERR = 3
DEBUG = 7

START = "Upg: V0.0.1: Beginning upgrade\n"
SUCCESS = "Successfully upgraded firmware\n"
NOT_FOUND = "Unable to locate upgrade file\n"
SEVERAL = 'Unable to choose an upgrade file: 2 entries in /tmp/ramdisk/ begin with "ud"\n'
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


# --- hostile device states

VICTIM = "/etc/victim"
VICTIM_BYTES = b"root's own file, outside /tmp\n"
EXTRACTION_TARGETS = ["/tmp/fs-validator", "/tmp/kernel_image", "/tmp/filesystem.db"]
PLANTED_KINDS = ("symlink", "hardlink", "fifo")


# --- the upgrade file changed between its verification and its extraction

HEADER = 128  # bytes of the file header and of each component header
PWNED = "/etc/pwned"
# Written at the start of a comment line of the validator or of the database (which the test's
# validator sources): the line becomes the command, the rest of it a comment.
TOUCH_PWNED = b"touch /etc/pwned #"
SHEBANG = b"#!/bin/sh\n"
DB_ROW = 32
CHANGED_DB_ROW = 50
# Where TOUCH_PWNED goes in each component's payload: the validator's first comment line, a row
# of the database.
CHANGE_POSITION = {2: len(SHEBANG), 4: CHANGED_DB_ROW * DB_ROW}
NOT_VERIFIED = "Upgrade file %s is not the file that was verified"
COMPONENT_CHANGED = "Component %d changed since it was verified"


def payload_offset(components, index):
    """Where component index's payload begins in a container of these payloads."""
    return HEADER + sum(HEADER + len(c) for c in components[:index]) + HEADER


def with_pwned(data, position):
    return data[:position] + TOUCH_PWNED + data[position + len(TOUCH_PWNED):]


# --- the space gate and the clean-up on the simulated device

REQUIRED = 26214400
PAGE = 4096  # tmpfs counts whole pages; every file of the device layouts below is whole pages
CLEANUP_ROOT_SIZE = "40M"
RUNNING_CLEANUP = "Running cleanup to allow for upgrade\n"
CLEANUP_FAILED = "Unable to sufficiently cleanup the OS\n"

STATIC_LINE = "Clearing unused static files"
MODULES_LINE = "Clearing unused kernel modules"
LOGS_LINE = "Clearing logs files"
EXTRA_LINE = "Clearing extra files"

STATIC_COMMANDS = [
    "rm -rf /usr/share/gtk-doc", "rm -rf /usr/share/info", "rm -rf /usr/local/share/doc/openswan",
    "rm -rf /etc/ipsec.d/examples", "rm -rf /share/man", "rm -rf /usr/local/man",
    "rm -rf /share/doc/",
]
MODULE_RELEASES = ["2.6.35.3", "2.6.35.3-00108-g29117d2", "2.6.35.3-00131-gbe8c2d2",
                   "2.6.35.3-00225-gcb58267", "2.6.35.3-00227-geccd148"]
EXTRA_COMMAND = "rm -rf /usr/share/glib-2.0"

# A device with something for every stage, each file a whole number of pages. The running
# kernel (the sandbox's default /proc/version) is release 2.6.35.3, whose tree stays.
# (stage, path, pages, modification time or None)
DEVICE = [
    ("static", "/usr/share/gtk-doc/html/index.html", 3, None),
    ("static", "/share/man/man1/ls.1", 1, None),
    ("static", "/web/config/ifaces-dmz.asp", 1, None),
    # Left over from an earlier attempt: the upgrader removes it before the gate measures.
    ("leftover", "/tmp/filesystem.db", 1, None),
    ("kept", "/lib/modules/2.6.35.3/kernel/net.ko", 1, None),
    ("modules", "/lib/modules/2.6.35.3-00108-g29117d2/kernel/net.ko", 2, None),
    ("modules", "/lib/modules/2.6.35.3-00227-geccd148/kernel/net.ko", 1, None),
    # Removed in the order sys.log.7, messages.12, log-00003.
    ("logs", "/var/log/sys.log.7.gz", 1, 1500000200),
    ("logs", "/var/log/messages.12.gz", 1, 1500000300),
    ("logs", "/home/logs/log-00003.txt.gz", 1, 1500000500),
    ("extra", "/usr/share/glib-2.0/schemas/gschemas.compiled", 1, None),
    ("extra", "/usr/bin/rsync", 2, None),
    ("kept", "/usr/lib/libqmi-glib.so.5.2.0", 1, None),
    ("extra", "/usr/lib/libqmi-glib.so.1", 1, None),
]
STAGES = ["static", "modules", "logs", "extra"]


def device_pages(stage):
    return sum(pages for s, _, pages, _ in DEVICE if s == stage)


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
        result = subprocess.run(self.sandbox_command(options, container), capture_output=True)
        self.assertIn(result.returncode, (0, 1), "sandbox failed: %s" % result.stderr.decode())
        report = json.loads(result.stdout)
        self.assertFalse(report["timed_out"])
        # The sandbox's status is the verdict's: 0 for an upgrade, 1 for any other ending.
        self.assertEqual(result.returncode, 0 if report["verdict"]["outcome"] == "upgraded" else 1,
                         report["verdict"])
        self.assertTimed(report)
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

    def assertStages(self, report, expected):
        """expected: per stage that ran, the files it removed (a set of paths) and the free space
        after it. The sandbox watches the upgrader's stage lines and measurements."""
        cleanup = report["cleanup"]
        self.assertTrue(cleanup["watched"])
        self.assertEqual(cleanup["ran"], bool(expected))
        got = [(s["line"], {r["path"] for r in s["removed"] if r["kind"] == "file"},
                s["free_space_after"]) for s in cleanup["stages"]]
        self.assertEqual(got, expected)

    def assertPassedAfterCleanup(self, report):
        self.assertLog(report, [(ERR, START), (DEBUG, RUNNING_CLEANUP), (DEBUG, SUCCESS)])
        self.assertEqual(report["verdict"]["exit_status"], 1)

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

    # --- the space gate

    def test_gate_threshold(self):
        static = entry("/usr/sbin/ip6tables", 1)
        report = self.cleanup_run([static], 0)
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertStages(report, [])
        self.assertEqual(self.cleanup_lines(report), [])
        self.assertTrue(self.present(report)["/usr/sbin/ip6tables"])
        self.assertNotIn("rm -rf /usr/share/gtk-doc", commands_of(report))

        report = self.cleanup_run([static], 1)
        self.assertPassedAfterCleanup(report)
        self.assertEqual(self.cleanup_lines(report),
                         [STATIC_LINE, "Enough space created after clearing static files",
                          "FreeSpace: %d" % REQUIRED, "Required: %d" % REQUIRED])
        self.assertFalse(self.present(report)["/usr/sbin/ip6tables"])
        # The gate comes after the feeder's launch and before the upgrade file is looked for.
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                         STATIC_COMMANDS + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])

    def test_enough_after_each_stage(self):
        entries = [entry(path, pages, mtime) for _, path, pages, mtime in DEVICE]
        reports = {
            "static": "Enough space created after clearing static files",
            "modules": "Enough space created after clearing kernel modules",
            "logs": "Enough space created after clearing old logs",
            "extra": "Enough space created after clearing extra files",
        }
        announcements = [STATIC_LINE, MODULES_LINE, LOGS_LINE, EXTRA_LINE]
        for n, stage in enumerate(STAGES):
            with self.subTest(stage=stage):
                earlier = STAGES[:n]
                short = device_pages("leftover") + sum(device_pages(s) for s in earlier)
                # The log stage stops after the second of its three logs.
                short += 2 if stage == "logs" else device_pages(stage)
                report = self.cleanup_run(entries, short)
                self.assertPassedAfterCleanup(report)
                # Exactly the shortfall freed: free space is the requirement to the byte.
                self.assertEqual(self.cleanup_lines(report),
                                 announcements[:n + 1] +
                                 [reports[stage], "FreeSpace: %d" % REQUIRED,
                                  "Required: %d" % REQUIRED])
                free = REQUIRED - (short - device_pages("leftover")) * PAGE
                expected = []
                for s in earlier + [stage]:
                    removed = {path for t, path, _, _ in DEVICE if t == s}
                    if s == "logs" and stage == "logs":
                        removed.discard("/home/logs/log-00003.txt.gz")
                    free += sum(pages for _, path, pages, _ in DEVICE if path in removed) * PAGE
                    expected.append((announcements[STAGES.index(s)], removed, free))
                self.assertStages(report, expected)
                self.assertEqual(report["cleanup"]["closing"], reports[stage])
                present = self.present(report)
                for s, path, _, _ in DEVICE:
                    if s == "logs" and stage == "logs":
                        removed = path != "/home/logs/log-00003.txt.gz"
                    else:
                        removed = s in earlier or s in (stage, "leftover")
                    self.assertEqual(present[path], not removed, path)
                commands = commands_of(report)
                self.assertEqual(EXTRA_COMMAND in commands, stage == "extra")
                self.assertEqual(any(c.startswith("rm -rf /lib/modules/") for c in commands),
                                 stage != "static")

    def test_still_short_after_the_last_stage(self):
        entries = [entry(path, pages, mtime) for _, path, pages, mtime in DEVICE]
        all_stages = device_pages("leftover") + sum(device_pages(s) for s in STAGES)
        report = self.cleanup_run(entries, all_stages + 1)
        self.assertEqual(self.stdout_lines(report),
                         [STATIC_LINE, MODULES_LINE, LOGS_LINE, EXTRA_LINE])
        self.assertLog(report, [(ERR, START), (DEBUG, RUNNING_CLEANUP), (ERR, CLEANUP_FAILED)])
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                         STATIC_COMMANDS +
                         ["rm -rf /lib/modules/%s/" % r for r in MODULE_RELEASES[1:]] +
                         [EXTRA_COMMAND, "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertEnded(report, status=0)
        final = report["final"]
        self.assertEqual(report["verdict"]["marker_at_end"], "present")
        self.assertTrue(final["wait_marker"])
        self.assertIn(report["upgrade_file"], [f["path"] for f in final["ramdisk"]])
        self.assertEqual(final["validator_calls"], [])
        # What the clean-up removed stays removed.
        present = self.present(report)
        self.assertEqual(sorted(p for p, there in present.items() if there),
                         sorted(path for s, path, _, _ in DEVICE if s == "kept"))
        # The last stage ends at its measurement: the feeder that the end deletes is no part of
        # it.
        free, expected = final["free_space_before"] + device_pages("leftover") * PAGE, []
        for line, stage in zip([STATIC_LINE, MODULES_LINE, LOGS_LINE, EXTRA_LINE], STAGES):
            free += device_pages(stage) * PAGE
            expected.append((line, {path for s, path, _, _ in DEVICE if s == stage}, free))
        self.assertStages(report, expected)
        self.assertIsNone(report["cleanup"]["closing"])
        # Everything the stages could free, and the pages of the feeder that the end deleted.
        feeder_pages = -(-final["feeder"]["bytes"] // PAGE)
        self.assertEqual(final["free_space_after"],
                         final["free_space_before"] + (all_stages + feeder_pages) * PAGE)

    def test_running_kernel_keeps_its_module_tree(self):
        trees = ["/lib/modules/%s/kernel/net.ko" % r for r in MODULE_RELEASES]
        entries = [entry(path, 1) for path in trees]
        other = "Linux version 5.10.0-7-orvel (builder@host) (gcc version 10.2.1) #1 SMP\n"
        cases = [
            # name, options, rows whose command runs, stdout lines of the stage
            ("2.6.35.3", (), [1, 2, 3, 4], []),
            ("2.6.35.3-00131-gbe8c2d2",
             ("--proc-version", "Linux version 2.6.35.3-00131-gbe8c2d2 (dev@k4) (gcc version "
                                "4.4.1) #7 PREEMPT Tue Mar 3 10:00:00 UTC 2015\n"),
             [0, 1, 3, 4], []),
            ("no row matches", ("--proc-version", other), [0, 1, 2, 3, 4], []),
            ("read fails", ("--proc-version-fails", "read"), [],
             ["Unsuccessful read from /proc/version"] * 5),
            ("open fails", ("--proc-version-fails", "open"), [],
             ["Unable to open /proc/version"] * 5),
        ]
        for name, options, rows, messages in cases:
            with self.subTest(kernel=name):
                # Short of more than the trees hold: every stage runs, and the gate fails.
                report = self.cleanup_run(entries, 10, *options)
                self.assertEqual(self.stdout_lines(report),
                                 [STATIC_LINE, MODULES_LINE] + messages +
                                 [LOGS_LINE, EXTRA_LINE])
                self.assertEqual([c for c in commands_of(report)
                                  if c.startswith("rm -rf /lib/modules/")],
                                 ["rm -rf /lib/modules/%s/" % MODULE_RELEASES[i] for i in rows])
                present = self.present(report)
                for i, path in enumerate(trees):
                    self.assertEqual(present[path], i not in rows, path)
                self.assertEqual(report["verdict"]["exit_status"], 0)

    def test_logs_oldest_first_across_families(self):
        # Within a family the scan order decides (home logs upwards from index 0, the others
        # downwards from 50), whatever the times; across families the times of those files.
        logs = [
            ("/home/logs/log-00017.txt.gz", 1500000100),
            ("/home/logs/log-00003.txt.gz", 1500000500),
            ("/var/log/messages.2.gz", 1500000050),
            ("/var/log/messages.12.gz", 1500000300),
            ("/var/log/sys.log.7.gz", 1500000200),
        ]
        order = ["/var/log/sys.log.7.gz", "/var/log/messages.12.gz", "/var/log/messages.2.gz",
                 "/home/logs/log-00003.txt.gz", "/home/logs/log-00017.txt.gz"]
        entries = [entry(path, 1, mtime) for path, mtime in logs]
        for passes in range(1, len(order) + 1):
            with self.subTest(passes=passes):
                report = self.cleanup_run(entries, passes)
                self.assertPassedAfterCleanup(report)
                self.assertEqual(self.cleanup_lines(report)[-3:],
                                 ["Enough space created after clearing old logs",
                                  "FreeSpace: %d" % REQUIRED, "Required: %d" % REQUIRED])
                present = self.present(report)
                self.assertEqual([p for p in order if not present[p]], order[:passes])
                # The report lists them in the order they went.
                self.assertEqual([r["path"] for r in report["cleanup"]["stages"][-1]["removed"]],
                                 order[:passes])

    def test_superseded_libraries(self):
        # The older files go only where the newer library is in place.
        entries = [
            entry("/usr/lib/libqmi-glib.so.5.2.0", 1),
            entry("/usr/lib/libqmi-glib.so.1", 1),
            entry("/usr/lib/libqmi-glib.so.1.3.0", 1),
            entry("/usr/lib/libgio-2.0.so.0.3200.4", 1),  # its newer library is absent
            entry("/usr/lib/libglib-2.0.so.0.3600.4", 1),
            entry("/usr/lib/libglib-2.0.so.0.3200.4", 1),
        ]
        report = self.cleanup_run(entries, 3)
        self.assertPassedAfterCleanup(report)
        self.assertEqual(self.cleanup_lines(report),
                         [STATIC_LINE, MODULES_LINE, LOGS_LINE, EXTRA_LINE,
                          "Enough space created after clearing extra files",
                          "FreeSpace: %d" % REQUIRED, "Required: %d" % REQUIRED])
        present = self.present(report)
        self.assertEqual(sorted(p for p, there in present.items() if not there),
                         ["/usr/lib/libglib-2.0.so.0.3200.4", "/usr/lib/libqmi-glib.so.1",
                          "/usr/lib/libqmi-glib.so.1.3.0"])

    def test_failed_measurement_passes_the_gate(self):
        # statfs refused: the gate cannot tell that space is short and lets the upgrade go on.
        static = entry("/usr/sbin/ip6tables", 1)
        report = self.cleanup_run([static], 10, "--fail-statfs")
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEqual(self.cleanup_lines(report), [])
        self.assertTrue(self.present(report)["/usr/sbin/ip6tables"])
        self.assertEqual(report["verdict"]["exit_status"], 1)

    # --- endings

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

    def test_components_larger_than_the_ramdisk(self):
        # Verified, extracted, and more than the 30 MiB tmpfs holds: the move of the database is
        # cut short by the full ramdisk. Nothing is validated, the marker stays, and the
        # components leave "/".
        components = self.components[:3] + [os.urandom(20 << 20), os.urandom(12 << 20)]
        report = self.sandbox("--root-size", "96M", container=self.pack(components))
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING[:-1] +
                         ["pkill -9 'wd-feeder'", WATCHDOG])
        got = report["verdict"]["log"][-1]["message"]
        self.assertTrue(got.startswith("Unable to stage /tmp/ramdisk/filesystem.db: "), got)
        self.assertLog(report, [(ERR, START), (ERR, got)])
        self.assertEnded(report, status=1)
        final = report["final"]
        self.assertEqual(final["validator_calls"], [])
        self.assertEqual(report["verdict"]["marker_at_end"], "present")
        self.assertEqual(final["extracted"], [])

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

    def test_no_upgrade_file(self):
        cases = [
            ("--no-upgrade-file",),
            # Not "ud" at the start of the name, case-sensitively.
            ("--upgrade-name", "Ud{N}.img"),
            ("--upgrade-name", "xud{N}.img"),
            # A stale name is removed before the scan.
            ("--upgrade-name", "ud{N-5}.img"),
        ]
        for options in cases:
            with self.subTest(options=options):
                report = self.sandbox(*options)
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertLog(report, [(ERR, START), (ERR, NOT_FOUND)])
                self.assertEnded(report, status=0)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertTrue(final["wait_marker"])
                self.assertEqual(final["validator_calls"], [])
                self.assertNotIn("Upgrade file size", report["stdout"])

    def test_container_rejected(self):
        good = self.pack(self.components)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        payload_flipped = bytearray(data)
        payload_flipped[128 + 128 + 3] ^= 1  # inside the payload of component 0
        header_flipped = bytearray(data)
        header_flipped[100] ^= 1  # reserved bytes of the file header
        cases = [
            ("payload", bytes(payload_flipped), "Header MD5 check failed"),
            ("file header", bytes(header_flipped), "Unable to parse header"),
            ("truncated header", bytes(data[:100]), "Unable to read header bytes"),
            ("cut inside a payload", bytes(data[:len(data) - 10]), "Unable to read bytes"),
        ]
        for what, content, message in cases:
            with self.subTest(what=what):
                path = os.path.join(self.dir, "bad.img")
                with open(path, "wb") as f:
                    f.write(content)
                report = self.sandbox(container=path)
                self.assertLog(report, [(ERR, START),
                                        (ERR, "Unable to parse file: %s\n" % message)])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                ramdisk = {f["path"]: f for f in final["ramdisk"]}
                self.assertEqual(ramdisk[report["upgrade_file"]]["sha256"], sha256(content))
                self.assertEqual(final["extracted"], [])

    def test_name_cut_at_31_characters(self):
        # 17 characters of the name fit the 32-byte path buffer behind "/tmp/ramdisk//".
        report = self.sandbox("--upgrade-name", "ud{N}-abcdefg")
        self.assertEqual(len(os.path.basename(report["upgrade_file"])), 17)
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        for name in ("ud{N}-abcdefgh", "ud{N}%n%s%x%n-format"):
            with self.subTest(name=name):
                report = self.sandbox("--upgrade-name", name)
                full = os.path.basename(report["upgrade_file"])
                cut = "/tmp/ramdisk//" + full[:17]
                self.assertEqual(len(cut), 31)
                self.assertLog(report, [(ERR, START), (ERR, "Unable to parse file: Couldn't open "
                                         "file %s: error: No such file or directory\n" % cut)])
                self.assertEnded(report, status=0)
                self.assertIn(report["upgrade_file"],
                              [f["path"] for f in report["final"]["ramdisk"]])

    def test_several_ud_entries_are_all_refused(self):
        # The container and an empty file, both named "ud...": any process may add a valid
        # container of its own beside the device's, so with more than one the run takes none,
        # in whichever order the directory yields them, and reads and deletes neither.
        container = self.pack(self.components)
        good = {"path": "/tmp/ramdisk/ud{N}-good", "from": container}
        empty = {"path": "/tmp/ramdisk/ud{N+1}-empty"}
        with open(container, "rb") as f:
            container_digest = sha256(f.read())
        for entries in ([good, empty], [empty, good]):
            layout = os.path.join(self.dir, "layout.json")
            with open(layout, "w") as f:
                json.dump(entries, f)
            report = self.sandbox("--layout", layout, "--no-upgrade-file", container="")
            order = [n for n in report["ramdisk_order_before"] if n.startswith("ud")]
            self.assertEqual(len(order), 2)
            with self.subTest(order=order):
                self.assertLog(report, [(ERR, START), (ERR, SEVERAL)])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                left = [f for f in report["final"]["ramdisk"]
                        if f["path"].startswith("/tmp/ramdisk/ud")]
                self.assertEqual(len(left), 2)
                self.assertIn(container_digest, [f["sha256"] for f in left])

    def test_fewer_than_five_components(self):
        for count in (2, 3, 4):
            with self.subTest(components=count):
                components = self.components[:count]
                report = self.sandbox(container=self.pack(components))
                self.assertLog(report, [(ERR, START),
                                        (DEBUG, "Unable to extract files: Invalid offset\n")])
                # Nothing unmounted, mounted, moved or validated.
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=1)
                final = report["final"]
                extracted = {f["path"]: f["sha256"] for f in final["extracted"]}
                expected = {}
                for index, path in ((2, "/tmp/fs-validator"), (3, "/tmp/kernel_image")):
                    if index < count:
                        expected[path] = sha256(components[index])
                self.assertEqual(extracted, expected)
                self.assertEqual(len([l for l in self.stdout_lines(report)
                                      if l.startswith("Bytes to extract ")]), count - 2)
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertIn(report["upgrade_file"], [f["path"] for f in final["ramdisk"]])
                self.assertEqual(len(final["ramdisk_mounts"]), 1)
                self.assertNotIn("size=30720k", final["ramdisk_mounts"][0]["options"])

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


    # --- hostile device states

    def layout(self, entries):
        path = os.path.join(self.dir, "layout.json")
        with open(path, "w") as f:
            json.dump(entries, f)
        return path

    def assertVictimUnchanged(self, report):
        found = [f for f in report["final"]["root"] if f["path"] == VICTIM]
        self.assertEqual([f.get("sha256") for f in found], [sha256(VICTIM_BYTES)])

    def test_fifo_as_the_upgrade_file(self):
        # A fifo, or a link to one, where the upgrade file is looked for: the reader must not
        # wait for a writer, and the run ends as for any unreadable container.
        victim = {"path": VICTIM, "content": VICTIM_BYTES.decode()}
        cases = {
            "fifo": [{"path": "/tmp/ramdisk/ud{N}.img", "kind": "fifo"}],
            "link to a fifo": [{"path": "/tmp/ramdisk/pipe", "kind": "fifo"},
                               {"path": "/tmp/ramdisk/ud{N}.img", "kind": "symlink",
                                "target": "/tmp/ramdisk/pipe"}],
        }
        for what, entries in cases.items():
            with self.subTest(what=what):
                report = self.sandbox("--layout", self.layout([victim] + entries),
                                      "--no-upgrade-file", container="")
                self.assertLog(report, [(ERR, START), (ERR, "Unable to parse file: Unable to "
                                                            "read header bytes\n")])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                self.assertVictimUnchanged(report)

    def test_planted_extraction_targets(self):
        # /tmp is everyone's: a symbolic link or a hard link to root's file, or a fifo, placed
        # where a component is extracted. The run removes the name itself at its start, as it
        # removes what an earlier attempt left there, writes nothing through it and upgrades.
        victim = {"path": VICTIM, "content": VICTIM_BYTES.decode()}
        for target in EXTRACTION_TARGETS:
            for kind in PLANTED_KINDS:
                with self.subTest(target=target, kind=kind):
                    planted = {"path": target, "kind": kind}
                    if kind != "fifo":
                        planted["target"] = VICTIM
                    report = self.sandbox("--layout", self.layout([victim, planted]))
                    self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
                    self.assertEqual(commands_of(report),
                                     preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                                     STAGING + ["rm /etc/upgrade_started",
                                                "pkill -9 'wd-feeder'", WATCHDOG])
                    self.assertEnded(report, status=1)
                    self.assertVictimUnchanged(report)
                    staged = {f["path"]: f["sha256"] for f in report["final"]["ramdisk"]}
                    self.assertEqual(staged["/tmp/ramdisk/" + os.path.basename(target)],
                                     sha256(self.components[2 + EXTRACTION_TARGETS.index(target)]))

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

    # --- the upgrade file changed after its verification

    def skip_unless_calls_watched(self):
        if os.environ.get("UPGRADER_EMULATOR"):
            result = subprocess.run(
                self.sandbox_command(("--change-after-verify", "inplace:0:00"), None,
                                     floor_record=False), capture_output=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"--change-after-verify needs a native upgrader", result.stderr)
            self.skipTest("the change falls at one of the upgrader's own calls; under emulation "
                          "they are the emulator's, and the sandbox refuses")

    def change_components(self):
        """The sample's components, with a validator that begins with a comment line and
        sources the database (its second argument), whose rows are comment lines: TOUCH_PWNED
        at CHANGE_POSITION turns either into a command."""
        validator = (SHEBANG + b"#" + b" " * 30 + b"\n" + b'. "$2"\n' +
                     self.validator[len(SHEBANG):])
        database = b"".join((b"# row %d" % i).ljust(DB_ROW - 1) + b"\n" for i in range(100))
        return self.components[:2] + [validator, self.components[3], database]

    def assertChanged(self, report, form):
        change = report["change_after_verify"]
        self.assertEqual((change["form"], change["made"], change["at_open"]), (form, True, 2))
        self.assertEqual(change["path"], "/tmp/ramdisk//" + os.path.basename(
            report["upgrade_file"]))
        self.assertIn({"at": change["at"], "kind": "change"},
                      [{"at": e["at"], "kind": e["kind"]} for e in report["timeline"]])

    def assertNotPwned(self, report):
        self.assertNotIn(PWNED, [f["path"] for f in report["final"]["root"]])

    def test_change_after_verification(self):
        # Another file renamed onto the upgrade file's name, or the file's own bytes rewritten,
        # after the verification and before the first extraction: nothing changed is staged or
        # run, and what was extracted before the changed component stays in /tmp.
        self.skip_unless_calls_watched()
        components = self.change_components()
        sound = self.pack(components)
        for form in ("rename", "inplace"):
            for index in (2, 4):
                with self.subTest(form=form, component=index):
                    changed = list(components)
                    changed[index] = with_pwned(components[index], CHANGE_POSITION[index])
                    if form == "rename":
                        # Sound in itself, with the same layout.
                        change = "rename:" + self.pack(changed, "other.img")
                        extracted = []
                    else:
                        offset = payload_offset(components, index) + CHANGE_POSITION[index]
                        change = "inplace:%d:%s" % (offset, TOUCH_PWNED.hex())
                        extracted = EXTRACTION_TARGETS[:index - 2]
                    report = self.sandbox("--change-after-verify", change, container=sound)
                    self.assertChanged(report, form)
                    reason = (NOT_VERIFIED % ("/tmp/ramdisk//" +
                                              os.path.basename(report["upgrade_file"]))
                              if form == "rename" else COMPONENT_CHANGED % index)
                    self.assertLog(report, [(ERR, START),
                                            (DEBUG, "Unable to extract files: %s\n" % reason)])
                    self.assertEqual(commands_of(report),
                                     preparation(report["stamp"]) +
                                     ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                    self.assertEnded(report, status=1)
                    final = report["final"]
                    self.assertEqual(final["validator_calls"], [])
                    self.assertEqual(report["verdict"]["marker_at_end"], "present")
                    self.assertNotPwned(report)
                    self.assertEqual(
                        {f["path"]: f["sha256"] for f in final["extracted"]},
                        {path: sha256(components[2 + EXTRACTION_TARGETS.index(path)])
                         for path in extracted})

    def test_change_the_upgrader_never_reads(self):
        # A byte after the last component changed in place: the upgrade goes on as before.
        self.skip_unless_calls_watched()
        components = self.change_components()
        container = self.pack(components)
        with open(container, "ab") as f:
            f.write(b"trailing bytes, never read\n")
        end = HEADER + sum(HEADER + len(c) for c in components)
        offset = end + 3
        report = self.sandbox("--change-after-verify", "inplace:0x%x:58" % offset,
                              container=container)
        self.assertChanged(report, "inplace")
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertEnded(report, status=1)
        final = report["final"]
        self.assertEqual(report["verdict"]["marker_at_end"], "absent")
        self.assertEqual({f["path"]: f["sha256"] for f in final["ramdisk"]},
                         {"/tmp/ramdisk/" + os.path.basename(path): sha256(components[2 + i])
                          for i, path in enumerate(EXTRACTION_TARGETS)})
        self.assertNotPwned(report)

    def test_change_whose_moment_never_comes(self):
        # A container rejected at its verification is never opened again: the report says that
        # the change was not made, and after how many openings.
        self.skip_unless_calls_watched()
        components = self.change_components()
        container = self.pack(components)
        with open(container, "r+b") as f:
            f.seek(payload_offset(components, 3))
            f.write(b"\xff")
        report = self.sandbox("--change-after-verify",
                              "inplace:%d:%s" % (payload_offset(components, 2),
                                                 TOUCH_PWNED.hex()), container=container)
        self.assertLog(report, [(ERR, START),
                                (ERR, "Unable to parse file: Header MD5 check failed\n")])
        change = report["change_after_verify"]
        self.assertEqual((change["made"], change["opens"], change["at"]), (False, 1, None))
        self.assertNotIn("change", [e["kind"] for e in report["timeline"]])
        self.assertEqual(report["verdict"]["exit_status"], 0)

    def test_change_after_verification_refused(self):
        # A one-line refusal, exit status 2, before anything runs.
        cases = [
            ("rename:", "rename: no FILE given"),
            ("rename:/nonexistent/other.img", "rename: no file at /nonexistent/other.img"),
            ("rename:/", "rename: / is not a regular file"),
            ("inplace:12", "inplace: expected OFFSET:HEX"),
            ("inplace:0x:00", "inplace: OFFSET must be decimal or 0x hexadecimal"),
            ("inplace:-1:00", "inplace: OFFSET must be decimal or 0x hexadecimal"),
            ("inplace:12:", "inplace: no HEX bytes given"),
            ("inplace:12:abc", "inplace: HEX must have an even number of digits"),
            ("inplace:12:0g", "inplace: HEX must be hexadecimal digits"),
            ("truncate:12", "takes rename:FILE or inplace:OFFSET:HEX"),
        ]
        for argument, message in cases:
            with self.subTest(argument=argument):
                result = subprocess.run(
                    self.sandbox_command(("--change-after-verify", argument), None,
                                         floor_record=False), capture_output=True)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("sandbox: --change-after-verify " + message, lines[0])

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

    # --- power cuts: the device restarts after a cut anywhere, and the next run completes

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

    def cut_sandbox(self, *options):
        result = subprocess.run(self.sandbox_command(options, None, floor_record=False),
                                capture_output=True)
        self.assertEqual(result.returncode, 0, "sandbox failed: %s" % result.stderr.decode())
        return json.loads(result.stdout)

    def assertCutInvariants(self, matrix):
        """At every moment of a run that has exactly the room it needs: the state after the
        cut is truthful, and the retry ends as the uninterrupted run did."""
        uninterrupted = matrix["uninterrupted"]
        self.assertEqual(uninterrupted["verdict"]["exit_status"], 1)
        self.assertEqual(uninterrupted["verdict"]["log"][-1]["message"], SUCCESS)
        commands = commands_of(uninterrupted)
        names = [p["name"] for m in matrix["points"] for p in m["points"]]
        self.assertEqual([n for n in names if n.startswith("command:")],
                         ["command:%d" % i for i in range(1, len(commands) + 1)])
        for target in EXTRACTION_TARGETS:
            self.assertIn("first-piece:" + target, names)
        self.assertIn("last-piece:/tmp/kernel_image", names)  # more than one piece
        self.assertIn("watchdog", [p["name"] for p in matrix["points"][-1]["points"]])

        def moment_of(command):
            name = "command:%d" % (commands.index(command) + 1)
            return next(m["moment"] for m in matrix["points"]
                        if name in [p["name"] for p in m["points"]])

        # The upgrader creates the marker itself before its first command: no moment of a cut
        # comes before it.
        marked = 0
        validated = moment_of(STAGING[-1])  # one here before the validator runs

        def paths(tree):
            return {f["path"] for f in tree if not (f["path"] + "/").startswith("/tmp/ramdisk/")}

        def log(run):
            return [(r["priority"], r["message"]) for r in run["verdict"]["log"]]

        def staged(run):
            return sorted((f["path"], f["sha256"]) for f in run["final"]["ramdisk"])

        kept = paths(uninterrupted["final"]["root"])
        self.assertEqual([r["moment"]["moment"] for r in matrix["rows"]],
                         [m["moment"] for m in matrix["points"]])
        self.assertEqual(matrix["summary"], {
            "moments": len(matrix["points"]), "upgraded": len(matrix["points"]), "failed": [],
            "left_out": [], "interrupted": False})
        for row in matrix["rows"]:
            self.assertIsNone(row["error"])
            # The row holds what differs from the uninterrupted run; whole again, it is the
            # records of its two runs.
            row = sandbox_result.full_row(uninterrupted, row)
            moment = row["moment"]
            with self.subTest(moment=moment["moment"],
                              point=" = ".join(p["name"] for p in moment["points"])):
                after, retry = row["after_restart"], row["retry"]
                self.assertEqual(row["cut_run"]["verdict"]["exit_status"], -9)
                if marked < moment["moment"] <= validated:
                    self.assertTrue(after["upgrade_started_marker"])
                # Nothing is gone that the uninterrupted run keeps, the clean-up's tables aside;
                # what is left in /tmp are components.
                self.assertEqual(kept - paths(after["root"]), set())
                left = {f["path"]: f["size"] for f in after["tmp_left"]}
                self.assertLessEqual(set(left), set(EXTRACTION_TARGETS))
                # The retry ends as the uninterrupted run did, its clean-up picking up where the
                # cut stopped the other: the same root, the same staged files.
                self.assertEqual(retry["verdict"]["exit_status"],
                                 uninterrupted["verdict"]["exit_status"])
                self.assertEqual(staged(retry), staged(uninterrupted))
                self.assertEqual(retry["final"]["validator_digests"],
                                 uninterrupted["final"]["validator_digests"])
                self.assertEqual(paths(retry["final"]["root"]), kept)
                # Its log too, but for the clean-up's record when the cut came after the
                # clean-up had made the room: the components left in /tmp go before the gate.
                room = retry["final"]["free_space_before"] + \
                    sum(-(-size // PAGE) * PAGE for size in left.values())
                expected = log(uninterrupted)
                if room >= REQUIRED:
                    expected = [r for r in expected if r != (DEBUG, RUNNING_CLEANUP)]
                self.assertEqual(log(retry), expected)

    def test_cut_sample_upgrade(self):
        # Exactly the room an uninterrupted run needs, and no clean-up.
        self.skip_unless_cuts()
        # --expect: the sandbox ends with status 0 only when every retry upgraded.
        matrix = self.cut_sandbox("--cut", "all", "--free-space", str(REQUIRED), "--expect",
                                  "upgraded")
        self.assertEqual(matrix["uninterrupted"]["final"]["free_space_before"], REQUIRED)
        self.assertLog(matrix["uninterrupted"], [(ERR, START), (DEBUG, SUCCESS)])
        self.assertCutInvariants(matrix)

    def test_cut_matrix_interrupted(self):
        # Ctrl-C on the terminal, sent to the sandbox's process group as a terminal sends it,
        # reaches the sandbox alone (its runs have sessions of their own): the matrix starts no
        # further cut and lets those under way end; a second Ctrl-C, once the first has been
        # heard, ends them. It ends with the rows finished so far, none failed, and names the
        # moments it left out. Its progress shows on the terminal, its report on standard
        # output. On one processor the matrix runs two devices at once, so that moments are
        # left out. No clock of the test's own: CTest's time limit guards against a hang.
        self.skip_unless_cuts()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        processor = min(os.sched_getaffinity(0))
        with tempfile.TemporaryFile() as out:
            proc = subprocess.Popen(
                self.sandbox_command(("--free-space", str(REQUIRED), "--cut", "all"), None,
                                     floor_record=False),
                stdin=subprocess.DEVNULL, stdout=out, stderr=slave, start_new_session=True,
                preexec_fn=lambda: os.sched_setaffinity(0, {processor}))
            self.addCleanup(lambda: proc.poll() is not None or os.killpg(proc.pid, signal.SIGKILL))
            os.close(slave)
            shown = b""

            def read_until(seen):
                """Reads the terminal until seen(what it showed) holds."""
                nonlocal shown
                while not seen(shown):
                    try:
                        piece = os.read(master, 4096)
                    except OSError:  # the terminal's last writer has gone
                        piece = b""
                    self.assertTrue(piece, b"the sandbox ended early: %s" % shown)
                    shown += piece

            def cuts_done(text):
                counts = re.findall(rb"cut matrix: (\d+) of \d+ cuts done", text)
                return int(counts[-1]) if counts else 0

            read_until(lambda text: cuts_done(text) >= 2)
            done = cuts_done(shown)
            os.killpg(proc.pid, signal.SIGINT)
            read_until(lambda text: b"interrupted: waiting for the" in text)
            os.killpg(proc.pid, signal.SIGINT)
            while True:
                try:
                    piece = os.read(master, 4096)
                except OSError:
                    break
                if not piece:
                    break
                shown += piece
            self.assertEqual(proc.wait(), 130, shown)
            out.seek(0)
            matrix = json.load(out)
        summary = matrix["summary"]
        self.assertTrue(summary["interrupted"])
        moments = [m["moment"] for m in matrix["points"]]
        finished = [r["moment"]["moment"] for r in matrix["rows"]]
        self.assertGreaterEqual(len(finished), done)
        self.assertTrue(summary["left_out"])
        self.assertEqual(sorted(finished + summary["left_out"]), moments)
        self.assertEqual(summary["failed"], [])
        for row in matrix["rows"]:
            row = sandbox_result.full_row(matrix["uninterrupted"], row)
            self.assertEqual(row["retry"]["verdict"]["log"][-1]["message"], SUCCESS)

    def test_cut_upgrade_with_cleanup(self):
        # Short of the room by what the static and module stages and two of three logs free,
        # and by a database an earlier attempt left in /tmp: cuts fall before, inside and after
        # the clean-up.
        self.skip_unless_cuts()
        entries = [entry("/tmp/filesystem.db", 1),
                   entry("/usr/share/gtk-doc/html/index.html", 3),
                   entry("/web/config/ifaces-dmz.asp", 1),
                   entry("/lib/modules/2.6.35.3/kernel/net.ko", 1),
                   entry("/lib/modules/2.6.35.3-00108-g29117d2/kernel/net.ko", 2),
                   entry("/var/log/sys.log.7.gz", 1, 1500000200),
                   entry("/var/log/messages.12.gz", 1, 1500000300),
                   entry("/home/logs/log-00003.txt.gz", 1, 1500000500),
                   entry("/usr/bin/rsync", 2)]
        short = 1 + 4 + 2 + 2
        matrix = self.cut_sandbox("--cut", "all", "--root-size", CLEANUP_ROOT_SIZE,
                                  "--free-space", str(REQUIRED - short * PAGE),
                                  "--layout", self.layout(entries), "--expect", "upgraded")
        uninterrupted = matrix["uninterrupted"]
        self.assertPassedAfterCleanup(uninterrupted)
        self.assertEqual(self.cleanup_lines(uninterrupted)[-3:],
                         ["Enough space created after clearing old logs",
                          "FreeSpace: %d" % REQUIRED, "Required: %d" % REQUIRED])
        self.assertEqual(sorted(p for p, there in self.present(uninterrupted).items() if there),
                         ["/home/logs/log-00003.txt.gz", "/lib/modules/2.6.35.3/kernel/net.ko",
                          "/usr/bin/rsync"])
        self.assertCutInvariants(matrix)

    def test_cut_after_extraction_on_a_full_root(self):
        # The components extracted to /tmp, which lies on "/", then the power goes: on a root
        # with exactly the room an uninterrupted run needs, the next run removes them before the
        # gate measures and upgrades, without a clean-up.
        self.skip_unless_cuts()
        report = self.cut_sandbox("--free-space", str(REQUIRED), "--cut",
                                  "last-piece:/tmp/filesystem.db")
        cut = report["cut_run"]
        self.assertEqual(cut["verdict"]["exit_status"], -9)
        self.assertEqual(cut["final"]["validator_calls"], [])
        after = report["after_restart"]
        sizes = {path: len(self.components[2 + i]) for i, path in enumerate(EXTRACTION_TARGETS)}
        self.assertEqual({f["path"]: f["size"] for f in after["tmp_left"]}, sizes)
        self.assertEqual(after["free_space"],
                         REQUIRED - sum(-(-n // PAGE) * PAGE for n in sizes.values()))
        self.assertTrue(after["upgrade_started_marker"])
        retry = report["retry"]
        self.assertLog(retry, [(ERR, START), (DEBUG, SUCCESS)])
        # The retry's records are its own: one run's commands, one watchdog call.
        self.assertEqual(commands_of(retry),
                         preparation(retry["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertEnded(retry, status=1)
        self.assertEqual(self.cleanup_lines(retry), [])
        staged = {f["path"]: f["sha256"] for f in retry["final"]["ramdisk"]}
        for i, path in enumerate(EXTRACTION_TARGETS):
            self.assertEqual(staged["/tmp/ramdisk/" + os.path.basename(path)],
                             sha256(self.components[2 + i]))
        self.assertEqual(retry["final"]["extracted"], [])
        self.assertEqual(retry["verdict"]["marker_at_end"], "absent")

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


def main():
    return sandbox_script.run("UpgraderTest", "the end-to-end tests",
                              ("UPGRADER", "UPGRADE_PACK", "SANDBOX"))


if __name__ == "__main__":
    sys.exit(main())
