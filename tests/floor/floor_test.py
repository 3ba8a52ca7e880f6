#!/usr/bin/env python3
"""Tests of the sandbox's kernel floor (tools/sandbox --kernel-floor 2.6.35): a static probe
(probe.c) runs in the sandbox as the upgrader, as a 64-bit and a 32-bit x86 program and, under
qemu-arm-static, as an ARM one, and makes the calls a C library of today tries on an old kernel.
Under the floor those the release lacks must fail as they would there, the rest must work, and
the report must name each refusal; without the floor everything works. The expected numbers are
written out here from the kernel headers, not read from the sandbox's table.

Run one case:  SANDBOX=... PROBE64=... PROBE32=... [PROBE_ARM=... QEMU_ARM_STATIC=...]
               floor_test.py NAME
The sandbox needs root: without it the sandbox cases skip (exit status 77), except in CI
(CI=true), where they fail.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
import sandbox_script  # noqa: E402

RELEASE = "2.6.35"
TOOLS = os.path.dirname(os.environ.get("SANDBOX", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "sandbox")))
CHECKER = os.path.join(TOOLS, "check-floor-record")
MAKE_TABLE = os.path.join(TOOLS, "harness", "kernel-floor", "make-table")
AT_NO_AUTOMOUNT, AT_EMPTY_PATH = 0x800, 0x1000

# Per probe: its variable, the audit architecture's name in the report, and the numbers of the
# calls it makes (asm/unistd_64.h, asm/unistd_32.h).
PROBES = {
    "64": {"variable": "PROBE64", "arch": "x86_64", "statx": 332, "getrandom": 318,
           "newfstatat": 262, "fchownat": 260, "linkat": 265},
    "32": {"variable": "PROBE32", "arch": "i386", "statx": 383, "getrandom": 355,
           "clock_gettime64": 403, "fstatat64": 300, "fchownat": 298, "linkat": 303},
}
# Cases that need no sandbox, and so no root.
WITHOUT_ROOT = {"test_checker_cases", "test_table_matches_its_sources"}


class FloorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kernel-floor-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    # --- helpers

    def run_probe(self, probe, checks, *options, floor=True):
        """Runs the probe in the sandbox with checks as its arguments; returns the report and
        the probe's results as {check: [words]}."""
        # The probe logs nothing: its verdict is unknown, which --expect turns into status 0.
        command = [os.environ["SANDBOX"], "--json", "--no-upgrade-file", "--no-feeder-file",
                   "--expect", "unknown"]
        if probe == "arm":
            command += ["--upgrader", os.environ["PROBE_ARM"],
                        "--emulator", os.environ["QEMU_ARM_STATIC"]]
        else:
            command += ["--upgrader", os.environ[PROBES[probe]["variable"]]]
        if floor:
            command += ["--kernel-floor", RELEASE]
        command += list(options)
        for check in checks:
            command += ["--extra-arg", check]
        result = subprocess.run(command, capture_output=True)
        self.assertEqual(result.returncode, 0, "sandbox failed: %s" % result.stderr.decode())
        report = json.loads(result.stdout)
        self.assertEqual(report["verdict"]["exit_status"], 0, report["stderr"])
        results = {}
        for line in report["stdout"].splitlines():
            words = line.split()
            results[words[0]] = words[1:]
        self.assertEqual(sorted(results), sorted(checks), report["stdout"])
        if floor:
            self.assertEqual(report["kernel_floor"]["release"], RELEASE)
        else:
            self.assertIsNone(report["kernel_floor"])
        return report, results

    def refused(self, report, **match):
        """The refusals of the report with these fields."""
        return [r for r in report["kernel_floor"]["refused"]
                if all(r.get(k) == v for k, v in match.items())]

    def assertRefused(self, report, call, number, errno, arch, process, flags=None):
        found = self.refused(report, call=call, number=number, errno=errno, arch=arch,
                             process=process)
        if flags is not None:
            found = [r for r in found if r.get("flags") == flags]
        self.assertTrue(found, "no refusal of %s (%s) with %s in %s" % (
            call, number, errno, json.dumps(report["kernel_floor"]["refused"])))
        self.assertGreaterEqual(found[0]["count"], 1)
        return found[0]

    def probe_name(self, probe):
        return os.path.basename(os.environ[PROBES[probe]["variable"]])

    # --- native runs

    def test_new_calls_answer_enosys(self):
        """Direct calls of later releases fail with ENOSYS and are named in the report."""
        for probe, calls in (("64", ["statx", "getrandom"]),
                             ("32", ["statx", "getrandom", "clock_gettime64"])):
            with self.subTest(probe=probe):
                numbers = PROBES[probe]
                report, results = self.run_probe(probe, calls + ["comm"])
                process = results["comm"][0]
                self.assertEqual(process, self.probe_name(probe)[:15],
                                 "the floor changed the program's name")
                # The sandbox starts the program with fexecve, whose execveat must go through
                # uncounted: it is not the program's call.
                self.assertFalse(self.refused(report, call="execveat"))
                for call in calls:
                    self.assertEqual(results[call], ["ENOSYS"], call)
                    self.assertRefused(report, call, numbers[call], "ENOSYS", numbers["arch"],
                                       process)
                _, results = self.run_probe(probe, calls, floor=False)
                for call in calls:
                    self.assertEqual(results[call], ["ok"], call)

    def test_x32_calls_answer_enosys(self):
        """The x32 range (bit 0x40000000 under the x86-64 audit architecture) did not exist."""
        report, results = self.run_probe("64", ["x32"])
        self.assertEqual(results["x32"], ["ENOSYS"])
        found = self.refused(report, arch="x32", number=0x40000000 | 39, errno="ENOSYS")
        self.assertEqual(len(found), 1, report["kernel_floor"])

    def test_unknown_at_flags_answer_einval(self):
        """*at calls with flags of later releases fail with EINVAL; the flags the release knew
        still work."""
        cases = [("fstatat-empty-path", "stat", AT_EMPTY_PATH, "EINVAL"),
                 ("fstatat-no-automount", "stat", AT_NO_AUTOMOUNT, "EINVAL"),
                 ("fchownat-empty-path", "fchownat", AT_EMPTY_PATH, "EINVAL"),
                 ("linkat-empty-path", "linkat", AT_EMPTY_PATH, "EINVAL"),
                 ("fstatat-nofollow", "stat", None, "ok")]
        checks = [c[0] for c in cases]
        for probe in PROBES:
            numbers = PROBES[probe]
            stat_call = "newfstatat" if probe == "64" else "fstatat64"
            with self.subTest(probe=probe):
                report, results = self.run_probe(probe, checks)
                for check, call, flags, expected in cases:
                    self.assertEqual(results[check], [expected], check)
                    if flags is None:
                        continue
                    call = stat_call if call == "stat" else call
                    refusal = self.assertRefused(report, call, numbers[call], "EINVAL",
                                                 numbers["arch"], self.probe_name(probe),
                                                 flags=flags)
                    self.assertEqual(refusal["flag_names"],
                                     ["AT_EMPTY_PATH" if flags == AT_EMPTY_PATH
                                      else "AT_NO_AUTOMOUNT"])
                _, results = self.run_probe(probe, checks, floor=False)
                for check in checks:
                    self.assertEqual(results[check], ["ok"], check)

    def test_c_library_opendir_fails_and_stat_works(self):
        """glibc's opendir checks the directory with fstat, which is fstatat(fd, "",
        AT_EMPTY_PATH): refused, as on the device; stat takes a path and works."""
        for probe in PROBES:
            with self.subTest(probe=probe):
                report, results = self.run_probe(probe, ["opendir", "stat"])
                self.assertEqual(results["opendir"], ["EINVAL"])
                self.assertEqual(results["stat"], ["ok"])
                _, results = self.run_probe(probe, ["opendir", "stat"], floor=False)
                self.assertEqual(results, {"opendir": ["ok"], "stat": ["ok"]})

    def test_32bit_clock_without_vdso(self):
        """The 32-bit program starts without a vDSO and still has the system-call entry; its
        C library's clock_gettime tries clock_gettime64, is refused, and falls back to the old
        call, which returns the time. Without the floor the vDSO is there."""
        checks = ["vdso", "syscall-entry", "clock"]
        before = time.time()
        report, results = self.run_probe("32", checks)
        after = time.time()
        self.assertEqual(results["vdso"], ["absent"])
        self.assertEqual(results["syscall-entry"], ["present"])
        self.assertEqual(results["clock"][0], "ok")
        self.assertGreaterEqual(int(results["clock"][1]), int(before) - 1)
        self.assertLessEqual(int(results["clock"][1]), after + 1)
        self.assertTrue(report["kernel_floor"]["vdso_hidden"])
        with_clock = self.assertRefused(report, "clock_gettime64", 403, "ENOSYS", "i386",
                                        self.probe_name("32"))["count"]
        # The C library may ask for the time at start-up too: the clock check's own call is
        # the difference to a run without it.
        report, _ = self.run_probe("32", checks[:2])
        without = sum(r["count"] for r in self.refused(report, call="clock_gettime64"))
        self.assertGreater(with_clock, without)

        report, results = self.run_probe("32", checks, floor=False)
        self.assertEqual(results["vdso"], ["present"])
        self.assertEqual(results["syscall-entry"], ["present"])
        self.assertEqual(results["clock"][0], "ok")

        # A 64-bit program keeps its vDSO: the device's kernel has no 64-bit form to mimic.
        report, results = self.run_probe("64", ["vdso"])
        self.assertEqual(results["vdso"], ["present"])
        self.assertFalse(report["kernel_floor"]["vdso_hidden"])

    def test_children_inherit_the_floor(self):
        """A forked child of another name is refused too, and the report names it."""
        for probe in PROBES:
            with self.subTest(probe=probe):
                numbers = PROBES[probe]
                report, results = self.run_probe(probe, ["child"])
                self.assertEqual(results["child"], ["ENOSYS"])
                self.assertRefused(report, "getrandom", numbers["getrandom"], "ENOSYS",
                                   numbers["arch"], "probe-child")

    def test_combines_with_fail_statfs(self):
        """Both filters act, on the 32-bit program (statfs64) too."""
        for probe in PROBES:
            numbers = PROBES[probe]
            with self.subTest(probe=probe):
                report, results = self.run_probe(probe, ["statfs", "statx", "stat"],
                                                 "--fail-statfs")
                self.assertEqual(results, {"statfs": ["EIO"], "statx": ["ENOSYS"],
                                           "stat": ["ok"]})
                self.assertRefused(report, "statx", numbers["statx"], "ENOSYS",
                                   numbers["arch"], self.probe_name(probe))
                self.assertFalse([r for r in report["kernel_floor"]["refused"]
                                  if r["call"] and r["call"].startswith("statfs")])
                _, results = self.run_probe(probe, ["statfs"], "--fail-statfs", floor=False)
                self.assertEqual(results, {"statfs": ["EIO"]})

    # --- emulated runs

    def test_emulated_guest_calls_from_the_trace(self):
        """Under qemu the guest's calls past the ARM floor are read from qemu's trace: the
        program sees a kernel of today, its output carries no trace, and the forked child's
        calls are in the trace too. --emulator-cpu picks the device's processor."""
        checks = ["statx", "clock_gettime64", "fstatat-empty-path", "child"]
        report, results = self.run_probe("arm", checks, "--emulator-cpu", "arm926")
        self.assertEqual(results, {"statx": ["ok"], "clock_gettime64": ["ok"],
                                   "fstatat-empty-path": ["ok"], "child": ["ok"]})
        self.assertNotIn("statx(", report["stderr"])
        record = report["kernel_floor"]
        self.assertEqual(record["mode"], "emulated")
        calls = {c["call"]: c for c in record["guest_calls"]}
        # asm/unistd-eabi.h: statx 397, getrandom 384, clock_gettime64 403
        self.assertEqual(calls["statx"]["number"], 397)
        self.assertEqual(calls["statx"]["since"], "4.11")
        self.assertEqual(calls["clock_gettime64"]["number"], 403)
        self.assertEqual(calls["getrandom"]["number"], 384)
        self.assertGreaterEqual(record["guest_pids"], 2)
        flags = [(c["call"], c["number"], c["flag_names"]) for c in record["guest_flags"]]
        self.assertIn(("fstatat64", 327, ["AT_EMPTY_PATH"]), flags)

        _, results = self.run_probe("arm", ["statx"], "--emulator-cpu", "arm926", floor=False)
        self.assertEqual(results, {"statx": ["ok"]})

    def test_emulated_record_checked_against_native(self):
        """--floor-record lines of real runs: the checker fails while the 32-bit native runs
        lack what the ARM run used (here fchownat with AT_EMPTY_PATH), and passes once a
        native run had it refused."""
        native, emulated = (os.path.join(self.dir, n) for n in ("native32", "emulated"))
        self.run_probe("arm", ["statx", "fchownat-empty-path"], "--floor-record", emulated)
        self.run_probe("32", ["statx"], "--floor-record", native)
        with open(native) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["mode"], "native")
        self.assertIn({"statx", "i386"}, [{r["call"], r["arch"]} for r in lines[0]["refused"]])
        with open(emulated) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([line["mode"] for line in lines], ["emulated"])
        self.assertIn("statx", [c["call"] for c in lines[0]["guest_calls"]])

        first = subprocess.run([CHECKER, native, emulated], capture_output=True, text=True)
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        named = [line for line in first.stdout.splitlines() if "never refused" in line]
        self.assertEqual(len(named), 1, first.stdout)
        self.assertIn("fchownat with AT_EMPTY_PATH", named[0])

        self.run_probe("32", ["fchownat-empty-path"], "--floor-record", native)
        with open(native) as f:
            self.assertEqual(len(f.readlines()), 2)
        second = subprocess.run([CHECKER, native, emulated], capture_output=True, text=True)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)

    # --- without the sandbox

    def test_checker_cases(self):
        def native(*refused):
            return {"release": RELEASE, "mode": "native", "refused": [
                dict({"process": "upgrader", "count": 1}, **r) for r in refused]}

        def emulated(calls=(), flags=()):
            return {"release": RELEASE, "mode": "emulated", "arch": "arm",
                    "guest_calls": [{"call": c, "number": n, "since": "9.9", "count": 2}
                                    for c, n in calls],
                    "guest_flags": [{"call": c, "number": n, "flags": AT_EMPTY_PATH,
                                     "flag_names": ["AT_EMPTY_PATH"], "count": 1}
                                    for c, n in flags]}

        statx32 = {"arch": "i386", "call": "statx", "number": 383, "errno": "ENOSYS"}
        statx64 = dict(statx32, arch="x86_64", number=332)
        empty32 = {"arch": "i386", "call": "fstatat64", "number": 300, "errno": "EINVAL",
                   "flags": AT_EMPTY_PATH, "flag_names": ["AT_EMPTY_PATH"]}
        # (native lines, emulated lines, exit status, calls that must be named)
        cases = [
            ([native(statx32)], [emulated([("statx", 397)])], 0, []),
            ([native(statx32)], [emulated([("statx", 397), ("getrandom", 384)])], 1,
             ["getrandom"]),
            # Only the 32-bit x86 runs count: a 64-bit refusal exercised another C library.
            ([native(statx64)], [emulated([("statx", 397)])], 1, ["statx"]),
            ([native(empty32)], [emulated(flags=[("fstatat64", 327)])], 0, []),
            ([native(statx32)], [emulated(flags=[("fstatat64", 327)])], 1,
             ["fstatat64 with AT_EMPTY_PATH"]),
            # Calls spread over several runs on either side.
            ([native(statx32), native(empty32)],
             [emulated([("statx", 397)]), emulated(flags=[("fstatat64", 327)])], 0, []),
            ([], [emulated()], 0, []),
        ]
        for i, (native_lines, emulated_lines, status, named) in enumerate(cases):
            with self.subTest(case=i):
                paths = []
                for name, lines in (("native", native_lines), ("emulated", emulated_lines)):
                    path = os.path.join(self.dir, "%s-%d" % (name, i))
                    with open(path, "w") as f:
                        f.write("".join(json.dumps(line) + "\n" for line in lines))
                    paths.append(path)
                result = subprocess.run([CHECKER] + paths, capture_output=True, text=True)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                failures = [l for l in result.stdout.splitlines() if "never refused" in l]
                self.assertEqual(len(failures), len(named), result.stdout)
                for call in named:
                    self.assertTrue(any(l.startswith("check-floor-record: %s " % call)
                                        for l in failures), result.stdout)

        bad = os.path.join(self.dir, "bad")
        with open(bad, "w") as f:
            f.write("not json\n")
        for arguments in ([bad, bad], [bad], [os.path.join(self.dir, "missing"), bad]):
            result = subprocess.run([CHECKER] + arguments, capture_output=True, text=True)
            self.assertEqual(result.returncode, 2, arguments)

    def test_table_matches_its_sources(self):
        """The committed table is what make-table builds from syscalls(2) and the headers."""
        table = os.path.join(TOOLS, "harness", "kernel-floor", "linux-%s.json" % RELEASE)
        result = subprocess.run([MAKE_TABLE, "--check", table], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(table) as f:
            data = json.load(f)
        lasts = {arch: (a["last"], a["last_call"]) for arch, a in data["architectures"].items()}
        self.assertEqual(lasts, {"x86_64": (299, "recvmmsg"), "i386": (337, "recvmmsg"),
                                 "arm": (365, "recvmmsg")})
        arm = data["architectures"]["arm"]
        self.assertEqual(arm["after"][0]["name"], "accept4")
        self.assertEqual(arm["after"][0]["since"], "2.6.36")
        self.assertEqual(sorted(arm["private_within"].values()), list(range(0xF0001, 0xF0006)))


def main():
    cases = [n for n in sys.argv[1:] if not n.startswith("-")]
    needs_root = not cases or any(n.split(".")[-1] not in WITHOUT_ROOT for n in cases)
    return sandbox_script.run("FloorTest", "the kernel-floor tests",
                              ("SANDBOX", "PROBE64", "PROBE32"), needs_root)


if __name__ == "__main__":
    sys.exit(main())
