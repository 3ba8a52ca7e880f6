"""The suite's steps in order: install what is missing, check the sources' form, build and test
every configuration into build/NAME, fuzz, run the virtual machines."""

import os
import re
import signal
import subprocess
import sys

from runtests import ahead, coverage, fuzz
from runtests.steps import Failed, Steps, minutes

# ctest's closing line, counted into the run's own.
CTEST_SUMMARY = re.compile(rb"tests passed, (\d+) tests failed out of (\d+)")
# build-busybox's status when the source cannot be had: the era is skipped (failed under CI).
BUSYBOX_MISSING = 3
ERA_KERNEL_FLOOR = "2.6.35"
# The virtual machine's tests have a step of their own.
VM_LABEL = "^vm$"
# A cross build passes only with these families run on its target. ARM before ARMv6 has no
# atomic instructions; the helpers that stand in for them must run.
CROSS_FAMILIES = ["Md5Test", "UpgradeFileTest", "driver_e2e"]
ARM_FAMILIES = ["ArmAtomicsTest"]
INTERRUPTED = 128 + signal.SIGINT


class Terminated(Exception):
    pass


def terminated(signal_number, frame):
    raise Terminated()


class Suite:
    def __init__(self, root, jobs):
        self.root = root
        self.jobs = jobs
        self.steps = Steps(jobs)
        self.passed = 0
        self.failed = 0
        self.ahead = None

    def tool(self, name):
        return os.path.join(self.root, "tools", name)

    def call(self, command, **options):
        """COMMAND's status, its output in its place among this run's."""
        sys.stdout.flush()
        return subprocess.call(command, **options)

    def check(self, command, **options):
        """Fails the run with COMMAND's own status when it fails."""
        status = self.call(command, **options)
        if status != 0:
            raise Failed(status)

    def build_tree(self, name, *targets):
        """build/NAME configured by its preset (CMakePresets.json) and built; its output stays
        in build/NAME/build.log, shown when it fails."""
        self.check(self.build_tree_command() + [name, *targets])

    def build_tree_command(self):
        return [self.tool("build-tree"), "--configure", "--jobs", str(self.jobs)]

    def ctest(self, *arguments):
        """ctest's output as it comes, its counts added to the run's; a failed test fails the
        run with status 1, as --help says (ctest's own, 8, tells nothing more)."""
        sys.stdout.flush()
        process = subprocess.Popen(["ctest", *arguments], stdout=subprocess.PIPE)
        summary = None
        out = sys.stdout.buffer
        for line in process.stdout:
            out.write(line)
            out.flush()
            found = CTEST_SUMMARY.search(line)
            if found:
                summary = found
        status = process.wait()
        if summary:
            failed, total = int(summary.group(1)), int(summary.group(2))
            self.failed += failed
            self.passed += total - failed
        if status != 0:
            raise Failed(1)

    def await_build(self, name):
        """Waits for NAME's build, prints its output, fails when it failed."""
        self.steps.start(name + ": build")
        result = self.ahead.wait(name)
        if result is None:
            print("run-tests: the builds ended before %s's" % name, file=sys.stderr)
            raise Failed(1)
        status, seconds = result
        sys.stdout.flush()
        with open(self.ahead.log(name), "rb") as log:
            sys.stdout.buffer.write(log.read())
        sys.stdout.buffer.flush()
        self.steps.note(name + ": build",
                        "waited for; built in %s beside the tests" % minutes(seconds))
        if status != 0:
            print("run-tests: the %s build failed" % name, file=sys.stderr)
            raise Failed(status)

    def era_missing(self, why):
        """Says what is skipped; fails under CI."""
        if os.environ.get("CI") == "true":
            print("run-tests: CI must test the device build and the device's era: " + why,
                  file=sys.stderr)
            raise Failed(1)
        print("== device build and era skipped: " + why, flush=True)

    def era_busybox(self):
        """busybox 1.17.4's path once it and zig are ready, else None."""
        sys.stdout.flush()
        result = subprocess.run([self.tool("build-busybox")], stdout=subprocess.PIPE, text=True)
        if result.returncode == BUSYBOX_MISSING:
            self.era_missing("busybox 1.17.4 cannot be built (its message is above)")
            return None
        if result.returncode != 0:
            raise Failed(result.returncode)
        if self.call([self.tool("install-zig")], stdout=subprocess.DEVNULL) != 0:
            self.era_missing("zig, the musl builds' compiler, cannot be installed (its message "
                             "is above)")
            return None
        return result.stdout.strip()

    def cross_test(self, name, toolchain):
        """The device's ARM and a big-endian target (PowerPC), their unit tests under qemu-user,
        and the end-to-end suite with each target's static upgrader run by the sandbox under
        qemu-user-static; the musl builds the same on the device's era, natively for x86. A run
        fails when a test family that must run on the target is missing, so that no target can
        pass by testing nothing."""
        directory = os.path.join(self.root, "build", name)
        print("== %s (cross: %s)" % (name, toolchain), flush=True)
        self.await_build(name)
        families = CROSS_FAMILIES + (ARM_FAMILIES if toolchain.startswith("arm-") else [])
        for family in families:
            listed = subprocess.run(["ctest", "--test-dir", directory, "-N", "-R",
                                     "^%s\\." % family], stdout=subprocess.PIPE, text=True)
            if not re.search(r"Test *#", listed.stdout):
                print("run-tests: the %s build has no %s tests" % (name, family),
                      file=sys.stderr)
                raise Failed(1)
        try:
            os.unlink(os.path.join(directory, "kernel-floor-record.jsonl"))
        except FileNotFoundError:
            pass
        self.steps.start(name + ": tests")
        self.ctest("--test-dir", directory, "--output-on-failure", "--no-tests=error",
                   "-j", str(self.jobs), "-LE", VM_LABEL)

    def vm(self, title, step, tree):
        print("== " + title, flush=True)
        self.steps.start(step)
        self.ctest("--test-dir", os.path.join(self.root, "build", tree), "--output-on-failure",
                   "--no-tests=error", "-j", str(self.jobs), "-L", VM_LABEL)

    def run(self):
        host = os.path.join(self.root, "build", "host")
        self.steps.start("install-deps")
        self.check([self.tool("install-deps"), "tests"])
        self.set_up_environment()

        # The sources' form: clang-format, shellcheck, pyflakes (seconds, so before every build).
        self.steps.start("lint")
        self.check([self.tool("lint")])

        # Host build: product in C++11 with warnings as errors, static upgrader, all tests.
        print("== host", flush=True)
        self.steps.start("host: build")
        self.build_tree("host", "all")

        # The musl builds, the one for the device (ARM, run under qemu-arm as an ARMv5TE
        # processor) and two that run natively (x86-64, 32-bit x86), with the end-to-end suite on
        # busybox 1.17.4 and under the Linux 2.6.35 system-call floor. qemu implements every call,
        # so the ARM guest's calls past the floor are taken from its trace and must be calls
        # whose refusal the 32-bit native run met and survived. Outside CI, a missing busybox
        # tarball or compiler skips this part.
        self.steps.start("busybox 1.17.4, zig")
        busybox = self.era_busybox()
        era = busybox is not None
        # The builds in the order of the tests below: the musl builds, whose first one fills
        # zig's cache for each target (about a minute and a half of two processors each), while
        # the foreground runs the suites that wait most; the fuzz targets, which keep every
        # processor busy, last, and then the virtual machine, which does the same.
        later = ["sanitize"]
        if era:
            os.environ.update(ORVEL_ERA_BUSYBOX=busybox, ORVEL_ERA_KERNEL_FLOOR=ERA_KERNEL_FLOOR)
            later += ["musl-x86_64", "musl-x86", "device"]
        later += ["arm", "powerpc", "fuzz"]
        self.ahead = ahead.Ahead(os.path.join(self.root, "build", "ahead"),
                                 self.build_tree_command(), later)
        self.ahead.start()

        self.steps.start("host: tests")
        self.ctest("--test-dir", host, "--output-on-failure", "-j", str(self.jobs))

        print("== sanitize", flush=True)
        self.await_build("sanitize")
        self.steps.start("sanitize: tests")
        self.ctest("--test-dir", os.path.join(self.root, "build", "sanitize"),
                   "--output-on-failure", "-j", str(self.jobs))

        if era:
            self.cross_test("musl-x86_64", "x86_64-linux-musl")
            self.cross_test("musl-x86", "x86-linux-musl")
            self.cross_test("device", "arm-linux-musleabi")
            print("== ARM guest calls past %s against the 32-bit native run" % ERA_KERNEL_FLOOR,
                  flush=True)
            self.steps.start("floor record check")
            self.check([self.tool("check-floor-record"),
                        os.path.join(self.root, "build", "musl-x86", "kernel-floor-record.jsonl"),
                        os.path.join(self.root, "build", "device", "kernel-floor-record.jsonl")])
        self.cross_test("arm", "arm-linux-gnueabi")
        self.cross_test("powerpc", "powerpc-linux-gnu")

        print("== fuzz", flush=True)
        self.await_build("fuzz")
        self.steps.start(fuzz.STEP)
        if not fuzz.run(self.root, self.jobs):
            raise Failed(1)

        if era:
            # The 32-bit x86 upgrader on Debian's kernel under qemu (tools/vm-run, software
            # emulation): one upgrade and its restart, the watchdog applet that never restarts,
            # the six named cuts, ten random cuts by phase (a sample of a long campaign), and
            # vm-run from a fresh clone of the checkout, which builds what it needs. A kernel
            # package that cannot be fetched skips the cases here and fails them under CI=true.
            self.vm("virtual machine (x86, Debian's kernel)", "virtual machine (x86)",
                    "musl-x86")
            # The device's build on the ARM board with Debian's armmp kernel and softdog: one
            # upgrade and its restart (about a minute emulated).
            self.vm("virtual machine (ARM, Debian's kernel)", "virtual machine (ARM)", "device")
        # Every build has ended by now.
        self.ahead.join()

    def run_coverage(self):
        if os.geteuid() != 0:
            # Without root the end-to-end suite skips, and the upgrader's own code would count
            # as unrun.
            print("run-tests: --coverage needs root: the end-to-end suite runs the upgrader in "
                  "the sandbox", file=sys.stderr)
            raise Failed(1)
        self.steps.start("install-deps")
        self.check([self.tool("install-deps"), "coverage"])
        self.set_up_environment()
        status = coverage.run(self)
        if status != 0:
            raise Failed(status)

    def set_up_environment(self):
        # Debian's ccache in front of Debian's gcc and clang (every configuration but the musl
        # builds): its cache is the user's (~/.cache/ccache), outside the build trees, so a
        # rerun, on a fresh clone too, compiles little; a first run gains nothing from it. Paths
        # below the repository are hashed relative to it, and the working directory not at all,
        # so that a clone elsewhere finds the same entries (the debug information then names the
        # first clone's directories). zig, the musl builds' compiler, keeps a cache of its own in
        # build/. The presets read ORVEL_CCACHE.
        os.environ["ORVEL_CCACHE"] = "ccache"
        os.environ["CCACHE_BASEDIR"] = os.environ.get("CCACHE_BASEDIR") or self.root
        os.environ["CCACHE_NOHASHDIR"] = os.environ.get("CCACHE_NOHASHDIR") or "true"
        # The device's era for the musl builds' end-to-end suites, set once busybox 1.17.4 is
        # built.
        os.environ.update(ORVEL_ERA_BUSYBOX="", ORVEL_ERA_KERNEL_FLOOR="")


def main(root, coverage_mode):
    """The run's exit status; the time table printed whatever ended it."""
    sys.stdout.reconfigure(line_buffering=True)
    signal.signal(signal.SIGTERM, terminated)
    suite = Suite(root, len(os.sched_getaffinity(0)))
    status = 0
    try:
        if coverage_mode:
            suite.run_coverage()
        else:
            suite.run()
    except Failed as failure:
        status = failure.status
    except KeyboardInterrupt:
        status = INTERRUPTED
    except Terminated:
        status = 128 + signal.SIGTERM
    except BaseException:
        status = 1
        raise
    finally:
        # A failure or Ctrl-C stops the builds under way.
        if suite.ahead is not None:
            suite.ahead.stop()
        suite.steps.table(status)
    if status == 0 and not coverage_mode:
        print("== all configurations passed")
        print("%d passed, %d failed" % (suite.passed, suite.failed))
    return status
