#!/usr/bin/env python3
"""Tests of what the sandbox's report and its page (--html) say a run did: the verdict of every
ending the upgrader has, each from a real run, --expect, and the clean-up's account (the removals
in the order they happened with the bytes each freed, a gate that never measured, a run that ended
inside a stage, what a cut removed from a device root).

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... report_test.py NAME
Needs root. Without root the case skips (exit status 77), except in CI (CI=true), where it fails.
"""

import concurrent.futures
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "tools", "harness")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
from page_reader import DomReader, read_page  # noqa: E402
from sandboxlib import html_page, options as sandbox_options, report as report_writer  # noqa: E402

PAGE = 4096
REQUIRED = 26214400
ROOT_SIZE = "40M"
HEADER = 128  # bytes of the file header and of each component header
KILLED_VALIDATOR = ("Firmware validation failed: killed by signal 9",
                    "Firmware validation failed with status 137 (killed by signal 9)")
LOGS_LINE = "Clearing logs files"
SCHEMA = report_schema.load()


def text_of(record):
    out = io.StringIO()
    report_writer.print_report(record, out)
    return out.getvalue().splitlines()


def page_of(record):
    reader = DomReader()
    reader.feed(html_page.page(record))
    return reader


def cleanup_end(reader):
    """The page's last word on the clean-up: the line after its stages, or why none ran."""
    return reader.by_id.get("closing", reader.by_id.get("no-cleanup"))


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sandbox-report-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        validator = subprocess.run([os.environ["SANDBOX"], "--sample-validator"], check=True,
                                   stdout=subprocess.PIPE).stdout
        self.components = [b"manifest\n", b"loader", validator, b"k" * 5000, b"d" * 3000]

    def pack(self, components=None, name="sample.img"):
        return sandbox_script.pack(self.dir, components or self.components, name)

    def layout(self, entries, name="layout.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(entries, f)
        return path

    def sandbox(self, *options):
        command = [os.environ["SANDBOX"], "--upgrader", os.environ["UPGRADER"]] + \
            sandbox_script.gcov_options() + list(options)
        return subprocess.run(command, capture_output=True, text=True)

    def page_path(self, name):
        return os.path.join(self.dir, name.replace(" ", "-") + ".html")

    def run_json(self, *options, status=None):
        """The report; status: the sandbox's exit status, by default the run's verdict's (0
        when it upgraded, 1 otherwise)."""
        result = self.sandbox("--json", *options)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        record = json.loads(result.stdout)
        if status is None:
            status = 0 if record["verdict"]["outcome"] == "upgraded" else 1
        self.assertEqual(result.returncode, status, result.stderr)
        return record

    # --- the verdict

    def test_every_ending_has_its_verdict(self):
        # One real run of each way the upgrader ends, checked by --expect (status 0 only when
        # the outcome is the one given) and in the record; the gate's finding beside it.
        sample = self.pack()
        with open(sample, "rb") as f:
            corrupt = bytearray(f.read())
        corrupt[-10] ^= 0xFF
        with open(os.path.join(self.dir, "corrupt.img"), "wb") as f:
            f.write(corrupt)
        unstartable = self.pack(self.components[:2] + [b"#!/no/such/interpreter\n"] +
                                self.components[3:], "unstartable.img")
        kernel = HEADER + sum(HEADER + len(c) for c in self.components[:3]) + HEADER
        cases = [
            # name, options, outcome, title, detail (or the details it may be), gate
            ("upgraded", [sample], "upgraded", "upgraded",
             "the validator accepted the staged components", "enough"),
            ("validator exit 1", ["--validator-status", "1", sample], "validator-failed",
             "validator failed", "Firmware validation failed with status 1", "enough"),
            ("validator killed", ["--validator-signal", "9", sample], "validator-failed",
             "validator failed", KILLED_VALIDATOR, "enough"),
            ("validator not startable", [unstartable], "validator-failed", "validator failed",
             "Firmware validation failed with status 127", "enough"),
            ("not enough space", ["--root-size", ROOT_SIZE, "--free-space",
                                  str(REQUIRED - PAGE), sample],
             "not-enough-space", "not enough space", "Unable to sufficiently cleanup the OS",
             "short"),
            ("not found", ["--no-upgrade-file"], "not-found", "upgrade file not found",
             "Unable to locate upgrade file", "enough"),
            ("rejected", [os.path.join(self.dir, "corrupt.img")], "rejected",
             "container rejected", "Unable to parse file: ", "enough"),
            ("extraction failed", ["--change-after-verify", "inplace:%d:00" % kernel, sample],
             "extraction-failed", "extraction failed",
             "Unable to extract files: Component 3 changed since it was verified", "enough"),
            ("no argument", ["--no-argument", sample], "no-argument", "no watchdog argument",
             "upgrader: No watchdog provided", "not reached"),
            # The upgrader pauses a second before the gate.
            ("timed out", ["--timeout", "0.3", sample], "timed-out", "did not finish",
             "killed after the time the sandbox allows", "not reached"),
            ("statfs fails", ["--fail-statfs", sample], "upgraded", "upgraded",
             "the validator accepted the staged components", "unmeasured"),
        ]

        def run(case):
            name, options, outcome = case[:3]
            return self.sandbox("--json", "--expect", outcome, "--html", self.page_path(name),
                                *options)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(run, cases))
        for (name, _, outcome, title, detail, gate), result in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, result.stderr)
                record = json.loads(result.stdout)
                verdict = record["verdict"]
                self.assertEqual((verdict["outcome"], verdict["title"]), (outcome, title))
                if isinstance(detail, tuple):
                    self.assertIn(verdict["detail"], detail)
                elif detail.endswith(": "):
                    self.assertTrue(verdict["detail"].startswith(detail), verdict["detail"])
                else:
                    self.assertEqual(verdict["detail"], detail)
                self.assertEqual(record["cleanup"]["gate"], gate)
                lines = text_of(record)
                self.assertIn("  verdict:      %s: %s" % (title, verdict["detail"]), lines)
                # Only a run that measured enough says no clean-up was needed.
                needed = [l for l in lines if l.startswith("Clean-up: not needed")]
                self.assertEqual(bool(needed), gate == "enough", lines)
                if gate == "unmeasured":
                    self.assertIn("Clean-up: no stage ran; free space was never measured "
                                  "(every statfs of the run failed)", lines)
                if gate == "not reached":
                    self.assertIn("Clean-up: no stage ran; the run ended before the upgrader "
                                  "measured free space", lines)
                # The page: the record's verdict with its outcome word, the text's account.
                page = read_page(self.page_path(name))
                self.assertEqual((page.by_id["verdict-title"], page.by_id["outcome"],
                                  page.by_id.get("verdict-detail", "")),
                                 (title, outcome, verdict["detail"]))
                end = cleanup_end(page)
                self.assertEqual("not needed" in end, gate == "enough", end)
                if gate == "short":
                    self.assertEqual(end, "Space stayed short after the last stage.")
                else:
                    self.assertEqual(end, [l[0].upper() + l[1:] + "." for l in lines
                                           if l.startswith("Clean-up: ")][0])

    def test_expect(self):
        sample = self.pack()
        result = self.sandbox("--expect", "not-found", sample)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "sandbox: expected not-found; the run ended upgraded\n")
        self.assertIn("  verdict:      upgraded: the validator accepted the staged components",
                      result.stdout.splitlines())
        result = self.sandbox("--expect", "nothing", sample)
        self.assertEqual(result.returncode, 2)
        self.assertIn("invalid choice: 'nothing'", result.stderr)
        result = self.sandbox("--expect", "upgraded", "--cut", "command:3", "--no-retry", sample)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--expect cannot go with --no-retry", result.stderr)
        # A cut, then the retry, which is what --expect judges: the cut run was killed.
        record = self.run_json("--expect", "upgraded", "--cut", "command:3", sample, status=0)
        verdict = record["cut_run"]["verdict"]
        self.assertEqual((verdict["outcome"], verdict["title"], verdict["detail"],
                          verdict["exit_status"]), ("killed", "killed by signal 9", "", -9))
        self.assertEqual(record["retry"]["verdict"]["outcome"], "upgraded")
        result = self.sandbox("--expect", "rejected", "--cut", "command:3", sample)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "sandbox: expected rejected; the retry ended upgraded\n")

    def test_exit_statuses(self):
        # 0 for an upgrade, 1 for any other verdict, 2 when the sandbox could not run; --expect
        # turns the verdict it names into 0. Without --expect nothing is said on standard error.
        sample = self.pack()
        busybox = shutil.which("busybox")  # a static program that logs nothing
        cases = [
            # name, options, status, outcome (None: no run), standard error
            ("upgraded", [sample], 0, "upgraded", ""),
            ("validator failed", ["--validator-status", "1", sample], 1, "validator-failed", ""),
            ("an unknown ending", ["--upgrader", busybox, sample], 1, "unknown", ""),
            ("timed out", ["--timeout", "0.3", sample], 1, "timed-out", ""),
            ("an unknown option", ["--no-such-option", sample], 2, None,
             "unrecognized arguments: --no-such-option"),
            ("options that do not go together", ["--cut", "command:3", "--cuts", "2", sample],
             2, None, "sandbox: --cut and --cuts cannot be combined\n"),
            ("no upgrader", ["--upgrader", os.path.join(self.dir, "none"), sample], 2, None,
             "sandbox: no upgrader at "),
            ("--expect met", ["--validator-status", "1", "--expect", "validator-failed",
                              sample], 0, "validator-failed", ""),
            ("--expect missed", ["--expect", "validator-failed", sample], 1, "upgraded",
             "sandbox: expected validator-failed; the run ended upgraded\n"),
        ]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: self.sandbox("--json", *case[1]), cases))
        for (name, _, status, outcome, stderr), ran in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(ran.returncode, status, ran.stderr)
                if stderr:
                    self.assertIn(stderr, ran.stderr)
                else:
                    self.assertEqual(ran.stderr, "")
                if outcome is None:
                    self.assertEqual(ran.stdout, "")
                else:
                    self.assertEqual(json.loads(ran.stdout)["verdict"]["outcome"], outcome)

    def test_real_reports_fit_the_schema(self):
        # Every form of report, from real runs, against docs/report.schema.json.
        sample = self.pack()
        cases = [
            ("a run", [sample]),
            ("the points listing", ["--list-cuts", sample]),
            ("a cut and its retry", ["--cut", "command:3", sample]),
            ("a cut alone", ["--cut", "command:3", "--no-retry", sample]),
            ("a matrix over two points", ["--cut", "command:2", "--cut", "command:3", sample]),
            ("a matrix of random cuts", ["--cuts", "2", "--seed", "5", sample]),
            ("another user's process and the retry",
             ["--attacker", os.path.join(HARNESS, "sandbox-attacker.c"), "--attacker-arg",
              "marker-link", "--then-retry", sample]),
            ("no upgrade file", ["--no-upgrade-file"]),
        ]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: self.sandbox("--json", *case[1]), cases))
        records = {}
        for (name, _), ran in zip(cases, results):
            with self.subTest(name):
                self.assertIn(ran.returncode, (0, 1), ran.stderr)
                records[name] = record = json.loads(ran.stdout)
                self.assertEqual((record["tool"], record["schema"]),
                                 ("sandbox", "report.schema.json"))
                self.assertEqual(report_schema.errors(record, SCHEMA), [])
        # What tells the forms apart, and each matrix's choice.
        self.assertIsNone(records["a cut alone"]["retry"])
        self.assertEqual(records["a matrix over two points"]["chosen"]["how"], "named")
        self.assertEqual(len(records["a matrix over two points"]["rows"]), 2)
        random_cuts = records["a matrix of random cuts"]
        self.assertEqual((random_cuts["chosen"]["how"], random_cuts["chosen"]["seed"],
                          len(random_cuts["rows"])), ("random", 5, 2))
        self.assertEqual(records["another user's process and the retry"]["retry"]["verdict"]
                         ["outcome"], "upgraded")
        # A record the schema refuses: the old copies are gone, and the checker notices a
        # verdict that lacks one of its facts.
        run = records["a run"]
        for old in ("syslog", "commands", "exit_status"):
            self.assertNotIn(old, run)
        self.assertNotIn("upgrade_started_marker", run["final"])
        damaged = json.loads(json.dumps(run))
        del damaged["verdict"]["log"][0]["tag"]
        self.assertIn(".verdict.log[0]: no tag", report_schema.errors(damaged, SCHEMA))

    def test_old_option_names(self):
        # Each old name still means what it meant, with one line on standard error.
        notes = {
            "--cut-points": "sandbox: --cut-points is now --list-cuts; the old name goes in "
                            "the next release",
            "--cut-at": "sandbox: --cut-at is now --cut (and retries unless --no-retry); the "
                        "old name goes in the next release",
            "--then-retry": "sandbox: --then-retry with a cut is now what --cut does unless "
                            "--no-retry; the old name goes in the next release",
            "--cut-matrix": "sandbox: --cut-matrix is now --cut all; the old name goes in the "
                            "next release",
        }
        for arguments, means, noted in (
                (["--cut-points"], {"list_cuts": True, "cut": []}, ["--cut-points"]),
                (["--cut-at", "sync:2"], {"cut": ["sync:2"], "no_retry": True}, ["--cut-at"]),
                (["--cut-at", "sync:2", "--then-retry"], {"cut": ["sync:2"], "no_retry": False},
                 ["--cut-at", "--then-retry"]),
                (["--cut-matrix"], {"cut": ["all"], "no_retry": False}, ["--cut-matrix"]),
                (["--cut", "sync:2"], {"cut": ["sync:2"], "no_retry": False}, []),
                (["--attacker", "a.c", "--then-retry"], {"cut": [], "then_retry": True}, [])):
            with self.subTest(arguments=arguments):
                args = sandbox_options.build_parser().parse_args(arguments + ["c.img"])
                err = io.StringIO()
                sandbox_options.take_old_names(args, err)
                self.assertEqual({name: getattr(args, name) for name in means}, means)
                self.assertEqual(err.getvalue().splitlines(), [notes[n] for n in noted])
        # And through the command: the old listing is the new one.
        ran = self.sandbox("--json", "--cut-points", self.pack())
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stderr, notes["--cut-points"] + "\n")
        self.assertIn("points", json.loads(ran.stdout))

    # --- the clean-up's account

    # --- the sandbox's own faults

    def patched(self, patch, *options):
        """A run of the sandbox with a fault put into its own code (tests/support/sandbox_patch)."""
        environment = dict(os.environ, SANDBOX_PATCH=patch, SANDBOX_TOOLS=HARNESS,
                           PYTHONPATH=os.path.join(HERE, "..", "support", "sandbox_patch"))
        command = [os.environ["SANDBOX"], "--upgrader", os.environ["UPGRADER"]] + \
            sandbox_script.gcov_options() + list(options)
        return subprocess.run(command, capture_output=True, text=True, env=environment)

    def test_a_fault_of_the_sandbox_ends_as_the_sandboxs(self):
        # Each observer of the upgrader's calls, and the kernel floor's listener, failing: the
        # run ends as a sandbox error (status 2), one line that says so, the traceback in the
        # report; never a verdict on the upgrader, never an answer made up for its call.
        sample = self.pack()
        cases = [
            ("stage_watch:Observer.observe", []),
            ("file_change:Observer.observe", ["--change-after-verify", "inplace:0:00"]),
            ("intercept:Watch.upgrader_call", ["--list-cuts"]),
            ("stages:Stages.on_measure", []),
            ("kernel_floor:NativeFloor.refuses", ["--kernel-floor", "2.6.35"]),
        ]
        for patch, options in cases:
            for form in ("--json", "--text"):
                with self.subTest(patch=patch, form=form):
                    ran = self.patched(patch + ":raise", *options,
                                       *(["--json"] if form == "--json" else []), sample)
                    self.assertEqual(ran.returncode, 2, ran.stderr)
                    line, = ran.stderr.splitlines()
                    self.assertRegex(line, r"^sandbox: a fault of the sandbox's own code in .*"
                                           r"the run says nothing about the upgrader$")
                    if form == "--json":
                        record = json.loads(ran.stdout)
                        self.assertEqual(sorted(record), ["error", "schema", "tool", "traceback"])
                        self.assertEqual(report_schema.errors(record, SCHEMA), [])
                        trace = record["traceback"]
                    else:
                        self.assertRegex(ran.stdout, r"^Sandbox fault \(not the upgrader's\)")
                        trace = ran.stdout
                    self.assertIn("RuntimeError: a fault put into %s by the test"
                                  % patch.split(":")[1], trace)

    def test_a_removal_the_watch_missed_is_said_to_be(self):
        # The watch sees no removal: the stages still list what went, each said to have gone
        # unseen, instead of an order the upgrader never followed.
        layout = self.layout([{"path": "/usr/share/gtk-doc/html/index.html", "size": 2 * PAGE}])
        ran = self.patched("stages:Stages.on_remove:skip", "--json", "--root-size", ROOT_SIZE,
                           "--free-space", str(REQUIRED - PAGE), "--layout", layout,
                           self.pack())
        self.assertEqual(ran.returncode, 0, ran.stderr)
        record = json.loads(ran.stdout)
        removed = [r for s in record["cleanup"]["stages"] for r in s["removed"]]
        self.assertIn("/usr/share/gtk-doc/html/index.html", [r["path"] for r in removed])
        self.assertEqual({r["seen"] for r in removed}, {False})
        self.assertIn("    removed /usr/share/gtk-doc/html/index.html (file, 8192 bytes, 8192 freed), gone "
                      "without a removal the call watch saw: the watch missed it",
                      text_of(record))

    def test_removals_in_order_with_the_bytes_they_freed(self):
        # Logs of the three families, removed oldest first across them; one whose data a second
        # name outside the clean-up keeps frees nothing, and a file of less than whole pages
        # frees its pages.
        logs = [("/home/logs/log-00017.txt.gz", 1500000100),
                ("/home/logs/log-00003.txt.gz", 1500000500),
                ("/var/log/messages.2.gz", 1500000050),
                ("/var/log/messages.12.gz", 1500000300),
                ("/var/log/sys.log.7.gz", 1500000200)]
        order = ["/var/log/sys.log.7.gz", "/var/log/messages.12.gz", "/var/log/messages.2.gz",
                 "/home/logs/log-00003.txt.gz", "/home/logs/log-00017.txt.gz"]
        entries = [{"path": "/usr/share/gtk-doc/html/index.html", "size": 3 * PAGE - 7}]
        entries += [{"path": p, "size": PAGE, "mtime": t} for p, t in logs]
        entries.append({"path": "/etc/kept-copy", "kind": "hardlink",
                        "target": "/var/log/messages.12.gz"})
        # Short by what the static stage and four logs free: messages.12 frees nothing.
        short = 3 + 4
        record = self.run_json("--root-size", ROOT_SIZE, "--free-space",
                               str(REQUIRED - short * PAGE), "--layout", self.layout(entries),
                               "--html", self.page_path("removals"), self.pack())
        stages = record["cleanup"]["stages"]
        self.assertEqual([s["line"] for s in stages][-1], LOGS_LINE)
        static, logs_stage = stages[0], stages[-1]
        self.assertEqual([(r["path"], r["kind"], r["size"], r["freed"])
                          for r in static["removed"]],
                         [("/usr/share/gtk-doc/html/index.html", "file", 3 * PAGE - 7,
                           3 * PAGE),
                          ("/usr/share/gtk-doc/html", "dir", 0, 0),
                          ("/usr/share/gtk-doc", "dir", 0, 0)])
        self.assertEqual([(r["path"], r["freed"]) for r in logs_stage["removed"]],
                         [(p, 0 if p == "/var/log/messages.12.gz" else PAGE) for p in order])
        for stage in stages:
            self.assertEqual(stage["freed_bytes"],
                             stage["free_space_after"] - stage["free_space_before"])
        self.assertEqual(record["cleanup"]["ended"], "enough")
        lines = text_of(record)
        start = lines.index("  %s: %d bytes free after it, enough" % (LOGS_LINE, REQUIRED))
        self.assertEqual(lines[start + 1:start + 3],
                         ["    removed /var/log/sys.log.7.gz (file, 4096 bytes, 4096 freed)",
                          "    removed /var/log/messages.12.gz (file, 4096 bytes, 0 freed)"])
        # The page: every removal in the same order, its size beside what it freed.
        page = read_page(self.page_path("removals"))
        rows = page.of_class("removed", inside="removed")
        self.assertEqual(rows, ["%s%d bytes%d bytes%s" % (r["path"], r["size"], r["freed"],
                                                          r["kind"])
                                for stage in stages for r in stage["removed"]])
        self.assertIn("/var/log/messages.12.gz4096 bytes0 bytesfile", rows)
        self.assertEqual(page.by_id["stage-%d" % (len(stages) - 1)],
                         "%s%d bytes free after%d bytesenough" % (LOGS_LINE, REQUIRED, 4 * PAGE))
        self.assertEqual(cleanup_end(page), "Enough space created after clearing old logs")

    def test_cut_inside_a_stage(self):
        # A device root whose static files go in the first stage, then a cut after the first
        # log: the cut run's account ends inside the log stage, and what the restart finds gone
        # counts the device root's files as well as the entries.
        tree = os.path.join(self.dir, "device")
        for path, size in (("/usr/share/gtk-doc/html/index.html", 2 * PAGE),
                           ("/usr/share/gtk-doc/html/more.html", PAGE),
                           ("/etc/config/device.conf", 100)):
            os.makedirs(os.path.dirname(tree + path), exist_ok=True)
            with open(tree + path, "wb") as f:
                f.write(b"x" * size)
        entries = [{"path": "/var/log/sys.log.7.gz", "size": PAGE, "mtime": 1500000200},
                   {"path": "/var/log/messages.12.gz", "size": PAGE, "mtime": 1500000300}]
        record = self.run_json("--device-root", tree, "--root-size", ROOT_SIZE,
                               "--free-space", str(REQUIRED - 5 * PAGE),
                               "--layout", self.layout(entries), "--cut", "removed:1",
                               "--expect", "upgraded", self.pack(), status=0)
        cleanup = record["cut_run"]["cleanup"]
        self.assertEqual((cleanup["gate"], cleanup["ended"], cleanup["closing"]),
                         ("short", "run ended", None))
        self.assertEqual(cleanup["stages"][-1]["line"], LOGS_LINE)
        self.assertEqual(cleanup["stages"][-1]["ended_by"], "the run's end")
        lines = text_of(record["cut_run"])
        self.assertIn("  the run ended inside the stage %s" % LOGS_LINE, lines)
        self.assertNotIn("  space stayed short after the last stage", lines)
        self.assertEqual(cleanup_end(page_of(record["cut_run"])),
                         "The run ended inside the stage %s." % LOGS_LINE)
        self.assertEqual(record["after_restart"]["removed_entries"],
                         ["/usr/share/gtk-doc/html/index.html",
                          "/usr/share/gtk-doc/html/more.html", "/var/log/sys.log.7.gz"])

    # --- faults (--fail, --fail-command)

    def fault_of(self, report, text):
        return next(f for f in report["call_faults"] if f["text"] == text)

    def test_a_failed_call_and_whether_it_came(self):
        # The upgrader's 7th openat is its first of the upgrade file (the host build); one far
        # past its last never comes, and the report says the run is no failure at it. Under the
        # floor (where Debian's shell cannot start) its listener serves the fault, and a call
        # the floor refuses (clone3, which the C library tries before clone) is not counted.
        sample = self.pack()
        cases = [
            # options, fault text, came, outcome
            ([], "openat:7:EACCES", True, "rejected"),
            ([], "openat:100000:EACCES", False, "upgraded"),
            (["--kernel-floor", "2.6.35"], "openat:1:EACCES", True, None),
            (["--kernel-floor", "2.6.35"], "clone3:1:EAGAIN", False, None),
        ]
        for options, text, came, outcome in cases:
            with self.subTest(options=options, fault=text):
                report = self.run_json(*options, "--fail", text, sample)
                fault = self.fault_of(report, text)
                self.assertEqual(fault["came"], came, fault)
                if outcome:
                    self.assertEqual(report["verdict"]["outcome"], outcome)
                if outcome == "rejected":
                    self.assertIn("Couldn't open file", report["verdict"]["detail"])
                line = next(l for l in text_of(report) if l.startswith("  fault:"))
                if came:
                    self.assertGreaterEqual(fault["met"], fault["occurrence"])
                    self.assertEqual((fault["failed"]["process"], fault["failed"]["command"]),
                                     ("upgrader", None))
                    self.assertIn(": came: the upgrader's own", line)
                else:
                    self.assertIsNone(fault["failed"])
                    self.assertLess(fault["met"], fault["occurrence"])
                    self.assertIn("never came", line)
                    self.assertIn("no failure of the upgrader's", line)
                if text.startswith("clone3"):
                    self.assertEqual(fault["met"], 0)

    def test_a_call_that_cannot_fail_faithfully_is_refused(self):
        sample = self.pack()
        for option, text, reason in (
                ("--fail", "close:1:EIO", "frees the descriptor"),
                ("--fail", "brk:1:ENOMEM", "old break"),
                ("--fail", "execve:1:ENOMEM", "--fail-command"),
                ("--fail-command", "mv*:exit_group:1:EIO", "never returns"),
                ("--fail", "write:1:ENOSUCH", "no errno named")):
            with self.subTest(fault=text):
                result = self.sandbox(option, text, sample)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr)

    def test_a_fault_that_breaks_the_stand_ins_records_is_the_sandboxs(self):
        # Every command's shell is faulted, the stand-ins' own appends to their records too: what
        # the upgrader did is then unknown, which is no verdict on it.
        result = self.sandbox("--fail-command", "*:write:1:ENOSPC", self.pack())
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("could not write it", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_what_the_fault_matrix_refuses(self):
        # It runs the upgrader natively many times, a fault of its own in each run.
        sample = self.pack()
        for options, reason in (
                (("--cut", "all"), "cannot be combined with --cut"),
                (("--emulator", "/bin/true"), None),
                (("--html", "page.html"), "cannot be combined with --html"),
                (("--attacker", "/bin/true"), None),
                (("--fail", "write:1:EIO"), "cannot be combined with --fail"),
                (("--expect", "upgraded"), "--expect sound, not upgraded")):
            with self.subTest(options=options):
                result = self.sandbox("--fault-matrix", *options, sample)
                self.assertEqual(result.returncode, 2, result.stderr)
                if reason:
                    self.assertIn(reason, result.stderr)
        result = self.sandbox("--expect", "sound", sample)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--expect sound is the fault matrix's", result.stderr)

    def test_a_failed_call_in_a_command(self):
        # Debian's busybox mv copies with sendfile and falls back to write when it fails. The
        # pkill's execve 1 is the sandbox's /bin/sh executing the real shell, 2 the utility's.
        sample = self.pack()
        report = self.run_json(
            "--fail-command", "mv /tmp/filesystem.db*:sendfile:1:EINVAL",
            "--fail-command", "mv /tmp/filesystem.db*:write:1:ENOSPC",
            "--fail-command", "pkill -9*:execve:2:ENOMEM", sample)
        fault = self.fault_of(report, "mv /tmp/filesystem.db*:write:1:ENOSPC")
        self.assertTrue(fault["came"], fault)
        self.assertEqual(fault["failed"]["process"], "mv")
        self.assertEqual(fault["failed"]["command"],
                         "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db")
        self.assertIn("mv: write error: No space left on device", report["stderr"])
        fault = self.fault_of(report, "pkill -9*:execve:2:ENOMEM")
        self.assertTrue(fault["came"], fault)
        self.assertEqual(fault["failed"]["command"], "pkill -9 'wd-feeder'")
        # The shell could not execute the utility: the stand-in never ran.
        self.assertEqual([c for c in report["final"]["pkill_calls"] if c[0] == "-9"], [])


def main():
    return sandbox_script.run("ReportTest", "the report tests",
                              ("SANDBOX", "UPGRADER", "UPGRADE_PACK"))


if __name__ == "__main__":
    sys.exit(main())
