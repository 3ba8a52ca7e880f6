#!/usr/bin/env python3
"""End-to-end tests of the space gate: the free space the upgrader measures before it looks for
the upgrade file, and the clean-up's stages that make room, on simulated devices laid out page by
page. The fixture and the environment: tests/support/end_to_end.py.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... space_gate_test.py NAME
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
import end_to_end  # noqa: E402
from end_to_end import (DEBUG, ERR, PAGE, REQUIRED, RUNNING_CLEANUP, STAGING, START,  # noqa: E402
                        SUCCESS, WATCHDOG, commands_of, entry, preparation)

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


class SpaceGateTest(end_to_end.UpgraderTest):
    def assertStages(self, report, expected):
        """expected: per stage that ran, the files it removed (a set of paths) and the free space
        after it. The sandbox watches the upgrader's stage lines and measurements."""
        cleanup = report["cleanup"]
        self.assertTrue(cleanup["watched"])
        self.assertEqual(cleanup["ran"], bool(expected))
        got = [(s["line"], {r["path"] for r in s["removed"] if r["kind"] == "file"},
                s["free_space_after"]) for s in cleanup["stages"]]
        self.assertEqual(got, expected)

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


if __name__ == "__main__":
    sys.exit(end_to_end.main("SpaceGateTest", "the end-to-end tests of the space gate"))
