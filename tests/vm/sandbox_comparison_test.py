#!/usr/bin/env python3
"""tools/vm-run and tools/sandbox given the same container (the one vm-run packed, taken from its
--keep directory) and the same free space on "/": their verdicts, log records, commands, staged
components, what stays in /tmp on "/" and the device release's modules tree must agree. The cases:
an ordinary upgrade; a container whose components fit the free space only where /tmp is not on
"/" (the gate passes at exactly 25 MiB, the extraction to /tmp then runs out of space); and too
little space, where the clean-up removes the modules of every release but the one /proc/version
names.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX_BUSYBOX=... sandbox_comparison_test.py NAME
SANDBOX_KERNEL_FLOOR=2.6.35 runs the sandbox's side under that release's system calls. Without
the machine's kernel a case skips (status 77), and fails in CI (CI=true); the sandbox needs
root."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
sys.path.insert(0, os.path.join(REPO, "tests", "vm"))
sys.path.insert(0, os.path.join(REPO, "tools", "harness"))
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
import vm_test  # noqa: E402

VM_RUN = os.path.join(REPO, "tools", "vm-run")
SANDBOX = os.path.join(REPO, "tools", "sandbox")
MIB = 1 << 20
# The components the validator is given, by name, as both tools stage them on the ramdisk.
STAGED = ("kernel_image", "filesystem.db")
RAMDISK = "/tmp/ramdisk/"
# Each tool places its own feeder stand-in there, of its own size.
FEEDER = "/tmp/wd-feeder"
DEVICE_MODULES = "/lib/modules/2.6.35.3"
RELEASE_TREE = os.path.basename(DEVICE_MODULES)
# What the machine's disk holds in the device release's tree, placed on the sandbox's root too.
MODULES_ENTRY = {"path": DEVICE_MODULES + "/modules.dep"}


def vm_run(work, free_space, kernel_image_size):
    command = [VM_RUN, "--json", "--arch", "x86", "--upgrader", os.environ["UPGRADER"],
               "--keep", work, "--free-space", str(free_space),
               "--kernel-image-size", str(kernel_image_size)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode not in (0, 1) or not result.stdout:
        raise AssertionError("vm-run failed (%d): %s" % (result.returncode, result.stderr))
    report = json.loads(result.stdout)
    faults = report_schema.errors(report, report_schema.load())
    if faults:
        raise AssertionError("the report does not fit the schema: %s" % "; ".join(faults))
    return report


def sandbox(container, free_space):
    command = [SANDBOX, "--json", "--upgrader", os.environ["UPGRADER"],
               "--free-space", str(free_space), "--entry", json.dumps(MODULES_ENTRY)]
    for variable, option in (("SANDBOX_BUSYBOX", "--busybox"),
                             ("SANDBOX_KERNEL_FLOOR", "--kernel-floor")):
        if os.environ.get(variable):
            command += [option, os.environ[variable]]
    result = subprocess.run(command + [container], capture_output=True, text=True)
    if result.returncode not in (0, 1) or not result.stdout:
        raise AssertionError("sandbox failed (%d): %s" % (result.returncode, result.stderr))
    return json.loads(result.stdout)


def vm_side(report):
    """What the machine's run shows, in the form both sides are compared in."""
    u = report["upgrade"]
    v = u["verdict"]
    d = u["disk_after"]
    return {
        "verdict": (v["outcome"], v["title"], v["detail"], v["exit_status"], v["marker_at_end"]),
        "log": [(r["priority"], r["tag"], r["message"]) for r in v["log"]],
        "commands": [c["text"] for c in v["commands"]],
        "staged": sorted((os.path.basename(f["path"]), f["size"], f["sha256"])
                         for f in u["validator_files"]),
        "tmp": sorted((path, int(size)) for path, size in d["tmp"] if path != FEEDER),
        "free_space": u["free_space_at_start"],
        "device_modules": RELEASE_TREE in d["modules"],
    }


def sandbox_side(report):
    v = report["verdict"]
    final = report["final"]
    files = [f for f in final["tmp"] if f["kind"] == "file"]
    return {
        "verdict": (v["outcome"], v["title"], v["detail"], v["exit_status"], v["marker_at_end"]),
        "log": [(r["priority"], r["tag"], r["message"]) for r in v["log"]],
        "commands": [c["text"] for c in v["commands"]],
        # Those the validator was given: on the ramdisk, where they stay after it ran.
        "staged": sorted((os.path.basename(f["path"]), f["size"], f["sha256"]) for f in files
                         if f["path"] in [RAMDISK + name for name in STAGED]),
        "tmp": sorted((f["path"], f["size"]) for f in files
                      if not f["path"].startswith(RAMDISK) and f["path"] != FEEDER),
        "free_space": final["free_space_before"],
        "device_modules": any(e["path"] == MODULES_ENTRY["path"] and e["exists"]
                              for e in final["entries"]),
    }


class SandboxComparisonTest(unittest.TestCase):
    def compare(self, free_space, kernel_image_size=vm_test.KERNEL_IMAGE_SIZE):
        """Both tools' runs on vm-run's container with free_space bytes free on "/"; asserts
        that they agree and returns what they showed (vm_side's form)."""
        with tempfile.TemporaryDirectory(prefix="comparison-") as work:
            machine = vm_run(work, free_space, kernel_image_size)
            simulated = sandbox(os.path.join(work, "upgrade.img"), free_space)
        vm, sb = vm_side(machine), sandbox_side(simulated)
        for key in vm:
            with self.subTest(compared=key):
                self.assertEqual(vm[key], sb[key])
        self.assertEqual(vm["free_space"], free_space)
        # The release /proc/version names, on both: the clean-up keeps its modules.
        self.assertTrue(vm["device_modules"])
        return vm, machine

    def test_ordinary_upgrade(self):
        vm, machine = self.compare(40 * MIB)
        self.assertEqual(vm["verdict"][0], "upgraded")
        self.assertEqual(vm["staged"], sorted((c["name"], c["size"], c["sha256"])
                                              for c in machine["components"]))

    def test_extraction_to_tmp_runs_out_of_the_space_on_root(self):
        # The gate asks for 25 MiB on "/" and finds it; the 26.5 MiB of components go to /tmp,
        # which is on "/".
        vm, _ = self.compare(25 * MIB, 26 * MIB)
        self.assertEqual(vm["verdict"][0], "extraction-failed")
        self.assertIn("No space left on device", vm["verdict"][2])
        self.assertEqual(vm["staged"], [])

    def test_cleanup_keeps_the_reported_release_modules(self):
        vm, _ = self.compare(24 * MIB)
        self.assertEqual(vm["verdict"][0], "not-enough-space")
        removed = [c for c in vm["commands"] if c.startswith("rm -rf /lib/modules/")]
        self.assertEqual(len(removed), 4)
        self.assertNotIn("rm -rf %s/" % DEVICE_MODULES, removed)


def main():
    missing = vm_test.kernel_missing()
    if missing is not None:
        return sandbox_script.unavailable("the virtual machine's kernel", missing)
    return sandbox_script.run("SandboxComparisonTest", "the comparison of the machine with the "
                              "sandbox", ("UPGRADER", "UPGRADE_PACK"))


if __name__ == "__main__":
    sys.exit(main())
