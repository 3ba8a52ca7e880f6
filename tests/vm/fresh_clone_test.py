#!/usr/bin/env python3
"""tools/vm-run from a fresh clone of this checkout, with no build/: it installs and builds what
it needs (upgrade-pack, the x86 upgrader, busybox) and runs the upgrade to the restart, once;
and a build that fails shows the compiler's own message and ends the run before any machine.

The clone is of the commit checked out here, into a temporary directory. It reuses what the
suite has already made, as a second clone on the same machine would: ccache's cache (the
user's), zig and its cache (build/zig, linked), the kernel package (copied from build/vm) and
the busybox build (copied from build/device-era), whose source the clone, with no ../shared/
beside it, is pointed at through ORVEL_DEVICE_ERA. It runs at the normal priority: at the
lowest, a busy machine's other work would starve it for minutes.

Run:  fresh_clone_test.py NAME
When the kernel package cannot be fetched the case skips (status 77), and fails in CI (CI=true),
as in vm_test.py."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sandbox_script  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build")
DEVICE_ERA = "ORVEL_DEVICE_ERA"
# What makes the clone use a build from outside instead of its own.
OUTSIDE_BUILDS = ("UPGRADER", "UPGRADE_PACK", "VM_UPGRADER")
STEPS = ("vm-run: building busybox 1.17.4 for x86 (tools/build-busybox)...",
         "vm-run: building upgrade-pack (build/host)...",
         "vm-run: building the x86 upgrader (build/musl-x86)...")
BROKEN = "a fault planted in the clone"


def kernel():
    """The x86 machine's kernel in this checkout's cache (fetched when missing), or why it
    cannot be had here."""
    sys.path.insert(0, os.path.join(REPO, "tools", "harness"))
    from vmlib import arch, common, kernel as kernels
    try:
        return kernels.fetch(arch.X86), None
    except common.Unavailable as e:
        return None, str(e)


def device_era():
    """Where this checkout's tools/build-busybox finds busybox's source: the variable, else
    ../shared/device-era beside the checkout or beside the repository it was cloned from."""
    if os.environ.get(DEVICE_ERA):
        return os.environ[DEVICE_ERA]
    candidates = [os.path.join(REPO, "..", "shared", "device-era")]
    origin = subprocess.run(["git", "-C", REPO, "remote", "get-url", "origin"],
                            capture_output=True, text=True).stdout.strip()
    if os.path.isdir(origin):
        candidates.append(os.path.join(origin, "..", "shared", "device-era"))
    return next((os.path.abspath(c) for c in candidates if os.path.isdir(c)), None)


def git(*arguments):
    subprocess.run(["git", *arguments], check=True, capture_output=True)


class FreshCloneTest(unittest.TestCase):
    def setUp(self):
        self.era = device_era()
        self.assertIsNotNone(self.era, "no busybox source for the clone (%s)" % DEVICE_ERA)
        temporary = tempfile.TemporaryDirectory(prefix="vm-fresh-clone-")
        self.addCleanup(temporary.cleanup)
        self.clone = os.path.join(temporary.name, "clone")
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
        git("clone", "--quiet", "--shared", "--no-checkout", REPO, self.clone)
        git("-C", self.clone, "checkout", "--quiet", "--detach", head)
        self.assertFalse(os.path.exists(os.path.join(self.clone, "build")))
        os.makedirs(os.path.join(self.clone, "build"))
        if os.path.isdir(os.path.join(BUILD, "zig")):
            os.symlink(os.path.join(BUILD, "zig"), os.path.join(self.clone, "build", "zig"))
        self.reuse_machine_caches()

    def reuse_machine_caches(self):
        found, missing = kernel()
        self.assertIsNotNone(found, missing)
        build = os.path.join(self.clone, "build")
        kernel_cache = os.path.dirname(found.image)
        shutil.copytree(kernel_cache,
                        os.path.join(build, os.path.relpath(kernel_cache, BUILD)))
        era = os.path.join(BUILD, "device-era")
        for name in os.listdir(era) if os.path.isdir(era) else ():
            if not name.endswith(".build"):
                shutil.copytree(os.path.join(era, name), os.path.join(build, "device-era", name))

    def vm_run(self):
        return subprocess.run([os.path.join(self.clone, "tools", "vm-run"), "--json"],
                              capture_output=True, text=True, env=self.environment())

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in OUTSIDE_BUILDS}
        env[DEVICE_ERA] = self.era
        # ccache hashes the paths below the clone relative to it, as tools/run-tests has it.
        env["CCACHE_BASEDIR"] = self.clone
        env["CCACHE_NOHASHDIR"] = "true"
        return env

    def test_vm_run_builds_what_it_needs_and_upgrades(self):
        started = time.monotonic()
        result = self.vm_run()
        print("vm-run in the fresh clone: %.1f s, status %d"
              % (time.monotonic() - started, result.returncode))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual([line for line in lines if line in STEPS], list(STEPS), result.stderr)
        report = json.loads(result.stdout)
        self.assertTrue(report["upgrade"]["restarted"])

        # Built once: a second request finds everything up to date and leaves it alone.
        built = [os.path.join(self.clone, "build", "musl-x86", "driver", "upgrader"),
                 os.path.join(self.clone, "build", "host", "tools", "upgrade-pack")]
        times = [os.stat(p).st_mtime_ns for p in built]
        for tree, target in (("musl-x86", "upgrader"), ("host", "upgrade-pack")):
            subprocess.run([os.path.join(self.clone, "tools", "build-tree"), tree, target],
                           check=True, env=self.environment())
        self.assertEqual([os.stat(p).st_mtime_ns for p in built], times)

    def test_a_failed_build_shows_its_log_and_boots_nothing(self):
        source = os.path.join(self.clone, "tools", "upgrade_pack", "main.cpp")
        with open(source, "r+") as f:
            text = f.read()
            f.seek(0)
            f.write("#error %s\n%s" % (BROKEN, text))
        result = self.vm_run()
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn(BROKEN, result.stderr)
        log = os.path.join(self.clone, "build", "host", "build.log")
        self.assertIn("its whole output: %s" % log, result.stderr)
        self.assertIn("vm-run: building upgrade-pack failed", result.stderr)
        self.assertNotIn("building the x86 upgrader", result.stderr)


def main():
    found, missing = kernel()
    if found is None:
        return sandbox_script.unavailable("the virtual machine's kernel", missing)
    return sandbox_script.run("FreshCloneTest", "vm-run from a fresh clone", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
