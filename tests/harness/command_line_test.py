#!/usr/bin/env python3
"""The command lines of the set-up and build tools, run as a user runs them: --help prints at
once and an unknown option is refused with the usage, both without installing or building
anything (the programs that would, first on PATH, record any call); install-deps' profiles
name what their commands need; build-busybox without its source says where it looked; the
musl compilers' filter drops only the warnings about zig's own libraries; lint finds the
includes that cross the layout's dependency rules.

Run one case:  command_line_test.py NAME   (needs nothing but Python, bash and awk)
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import sandbox_script  # noqa: E402

TOOLS = ["tools/run-tests", "tools/install-deps", "tools/install-zig", "tools/build-busybox",
         "tools/measure-size", "tools/harness/kernel-floor/make-table", "bench/run",
         "tools/check-floor-record", "tools/build-tree"]
# Tools that hand the options they do not know to another (sandbox-demo's go to tools/sandbox,
# after its set-up): --help only.
PASSING_ON = ["tools/sandbox-demo"]
# What installs or builds: none of them may run for --help or a wrong option.
BUILDERS = ["apt-get", "dpkg", "npm", "cmake", "ctest", "make", "gcc", "cc", "musl-gcc",
            "arm-linux-gnueabi-gcc", "tar", "zig", "gcovr"]
LIBRARY_WARNINGS = os.path.join(ROOT, "cmake", "toolchains", "zig-library-warnings.awk")
ZIG_LIB = "/opt/zig/lib/"


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.calls = os.path.join(self.work, "calls")
        bin_directory = os.path.join(self.work, "bin")
        os.mkdir(bin_directory)
        for name in BUILDERS:
            path = os.path.join(bin_directory, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho %s \"$@\" >>'%s'\nexit 1\n" % (name, self.calls))
            os.chmod(path, 0o755)
        self.environment = dict(os.environ, PATH=bin_directory + ":" + os.environ["PATH"])
        self.environment.pop("ORVEL_DEVICE_ERA", None)

    def run_tool(self, tool, *arguments, **environment):
        return subprocess.run([os.path.join(ROOT, tool), *arguments], capture_output=True,
                              text=True, timeout=60, env=dict(self.environment, **environment))

    def assert_nothing_built(self, tool):
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                self.fail("%s ran %s" % (tool, f.read().strip()))

    def test_help_prints_at_once(self):
        for tool in TOOLS + PASSING_ON:
            with self.subTest(tool=tool):
                result = self.run_tool(tool, "--help")
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith("usage: "), result.stdout)
                self.assertIn("xit status", result.stdout)
                self.assert_nothing_built(tool)

    def test_an_unknown_option_gets_the_usage_on_stderr_and_status_2(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                result = self.run_tool(tool, "--no-such-option")
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn("usage: ", result.stderr)
                self.assert_nothing_built(tool)

    def packages(self, *profiles):
        result = self.run_tool("tools/install-deps", "--list", *profiles)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = result.stdout.split()
        self.assertEqual(len(listed), len(set(listed)), "listed twice: %s" % listed)
        return listed

    def test_install_deps_profiles_install_what_their_command_needs(self):
        demo, device, tests, machines, coverage = (
            set(self.packages(p)) for p in ("demo", "device", "tests", "machines", "coverage"))
        # name: (profile, packages it must have, packages it must not pull in)
        cases = {
            "demo": (demo, {"cmake", "g++", "python3", "dash", "busybox-static", "util-linux"},
                     {"chromium", "qemu-system-x86", "qemu-system-arm", "qemu-user-static",
                      "clang", "g++-arm-linux-gnueabi", "musl-tools", "gcovr"}),
            "device": (device, demo | {"qemu-user", "qemu-user-static", "musl-tools"},
                       {"chromium", "qemu-system-x86", "qemu-system-arm", "clang", "gcovr"}),
            "machines": (machines, {"cmake", "g++", "qemu-user", "musl-tools", "xz-utils",
                                    "gcc-arm-linux-gnueabi", "qemu-system-x86",
                                    "qemu-system-arm", "e2fsprogs", "apt", "dpkg"},
                         {"chromium", "clang", "qemu-user-static", "gcovr"}),
            "tests": (tests, demo | device | machines | {"chromium", "clang", "ccache"},
                      {"gcovr"}),
            "coverage": (coverage, tests | {"gcovr"}, set()),
        }
        for name, (listed, wanted, unwanted) in cases.items():
            with self.subTest(profile=name):
                self.assertEqual(wanted - listed, set())
                self.assertEqual(listed & unwanted, set())
        self.assertEqual(coverage - tests, {"gcovr"})
        self.assertEqual(self.packages(), self.packages("tests"))
        self.assertEqual(set(self.packages("demo", "machines")), demo | machines)

    def test_install_deps_old_coverage_option_and_unknown_profile(self):
        result = self.run_tool("tools/install-deps", "--list", "--coverage")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.split(), self.packages("coverage"))
        self.assertIn("tools/install-deps coverage", result.stderr)
        result = self.run_tool("tools/install-deps", "--list", "everything")
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertIn("unknown profile everything", result.stderr)

    def test_build_busybox_without_its_source_says_where_it_looked(self):
        empty = os.path.join(self.work, "era")
        os.mkdir(empty)
        tarball = "busybox-1.17.4.tar.xz"
        # name: (arguments, environment, the file it must name)
        cases = {
            "variable, a directory": ((), {"ORVEL_DEVICE_ERA": empty},
                                      os.path.join(empty, tarball)),
            "variable, no such directory": ((), {"ORVEL_DEVICE_ERA": empty + "/gone"},
                                            os.path.join(empty, "gone", tarball)),
            "argument, a tarball": ((os.path.join(empty, "other.tar.xz"),), {},
                                    os.path.join(empty, "other.tar.xz")),
        }
        for name, (arguments, environment, looked_for) in cases.items():
            with self.subTest(case=name):
                result = self.run_tool("tools/build-busybox", *arguments, **environment)
                self.assertEqual((result.returncode, result.stdout), (3, ""))
                self.assertIn("looked for %s\n" % looked_for, result.stderr)
                self.assertIn("ORVEL_DEVICE_ERA=DIRECTORY", result.stderr)
                self.assertIn("../shared/device-era/", result.stderr)
                self.assertIn("README.md", result.stderr)
                self.assert_nothing_built("tools/build-busybox")

    def test_only_warnings_about_zig_libraries_are_dropped(self):
        library = (
            "In file included from {lib}libcxx/src/mutex.cpp:14:\n"
            "{lib}libcxx/src/include/atomic_support.h:66:5: warning: large atomic operation "
            "may incur significant performance penalty [-Watomic-alignment]\n"
            "    __atomic_store_n(__dest, __val, _AO_Relaxed);\n"
            "    ^\n"
            "{lib}libc/musl/crt/rcrt1.c:11:13: note: conflicting prototype is here\n"
            "hidden void __dls2(unsigned char *base, size_t *sp)\n"
            "            ^\n"
            "2 warnings generated.\n").format(lib=ZIG_LIB)
        ours = ("/src/driver/main.cpp:3:9: warning: unused variable 'x' [-Wunused-variable]\n"
                "    int x;\n"
                "        ^\n"
                "1 warning generated.\n")
        # name: (what the command said, dropped)
        cases = {
            "zig's libraries only": (library, True),
            "a warning about the program too": (library + ours, False),
            "included from the program": (
                "In file included from /src/driver/main.cpp:2:\n" + library, False),
            "a message of the linker": (library + "ld.lld: warning: undefined symbol\n", False),
            "a message of zig": ("warning(link): unexpected LLD stderr\n", False),
            "nothing": ("", False),
        }
        for name, (said, dropped) in cases.items():
            with self.subTest(case=name):
                path = os.path.join(self.work, "said")
                with open(path, "w") as f:
                    f.write(said)
                result = subprocess.run(["awk", "-v", "lib=" + ZIG_LIB, "-f", LIBRARY_WARNINGS,
                                         path], capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0 if dropped else 1, "", ""))

    def test_lint_holds_the_includes_to_the_layout(self):
        # A repository of its own with lint and files that include across folders: only the
        # includes the layout forbids are findings.
        repo = os.path.join(self.work, "repo")
        # path: (the folder it includes, allowed)
        files = {
            "fileutils/a.cpp": ("fileutils", True),
            "container/md5/a.cpp": ("fileutils", True),
            "container/b.cpp": ("driver", False),
            "cleanup/a.cpp": ("container", False),
            "driver/a.cpp": ("cleanup", True),
            "tools/upgrade_pack/a.cpp": ("container", True),
            "tools/upgrade_pack/b.cpp": ("driver", False),
            "tools/harness/a.c": ("fileutils", False),
            "bench/a.cpp": ("driver", False),
            "tests/driver/a.cpp": ("driver", True),
        }
        for path, (folder, _) in files.items():
            os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
            with open(os.path.join(repo, path), "w") as f:
                f.write('#include "%s/x.h"\n' % folder)
        os.makedirs(os.path.join(repo, "tools"), exist_ok=True)
        for copied in ("tools/lint", ".clang-format"):
            with open(os.path.join(ROOT, copied)) as f, open(os.path.join(repo, copied), "w") as g:
                g.write(f.read())
        os.chmod(os.path.join(repo, "tools", "lint"), 0o755)
        subprocess.run(["git", "init", "-q", repo], check=True)
        subprocess.run(["git", "-C", repo, "add", "."], check=True)
        result = subprocess.run([os.path.join(repo, "tools", "lint")], capture_output=True,
                                text=True, timeout=60, env=self.environment)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        found = sorted(line.split(":")[0] for line in result.stdout.splitlines()
                       if "which the layout does not let it use" in line)
        self.assertEqual(found, sorted(p for p, (_, allowed) in files.items() if not allowed))


def main():
    return sandbox_script.run("CommandLineTest", "the tools' command-line tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
