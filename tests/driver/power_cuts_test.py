#!/usr/bin/env python3
"""End-to-end tests of power cuts: the device restarts after a cut at any point of a run, and
the next run completes; the cut matrices run the upgrader about twice per point at which a cut
can fall. The fixture and the environment: tests/support/end_to_end.py.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... power_cuts_test.py NAME
"""

import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "harness"))
import end_to_end  # noqa: E402
from end_to_end import (CLEANUP_ROOT_SIZE, DEBUG, ERR, EXTRACTION_TARGETS, PAGE,  # noqa: E402
                        REQUIRED, RUNNING_CLEANUP, STAGING, START, SUCCESS, WATCHDOG, commands_of,
                        entry, preparation, sha256)
from sandboxlib import result as sandbox_result  # noqa: E402


class PowerCutsTest(end_to_end.UpgraderTest):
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


if __name__ == "__main__":
    sys.exit(end_to_end.main("PowerCutsTest", "the end-to-end tests of power cuts"))
