#!/usr/bin/env python3
"""Tests of the registration of Python test scripts (cmake/AddScriptTests.cmake's
orvel_script_tests and tests/support/script_cases.py), through CMake itself: a small project
registers a script made here, CTest lists and runs its cases, and a script that cannot be listed
fails the configuration with its reason.

Run one case:  script_cases_test.py NAME   (needs CMAKE and CTEST, CMake's programs)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import sandbox_script  # noqa: E402

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(listing NONE)
include({module})
enable_testing()
orvel_script_tests(listed ${{CMAKE_CURRENT_SOURCE_DIR}}/listed_test.py {skip})
"""
# A base shared by scripts, in a file of its own, as a folder's common fixture would be.
SHARED = """import unittest


class Shared(unittest.TestCase):
    def test_inherited(self):
        self.assertEqual(type(self).__name__, "Second")
"""
# Cases that a reading of "    def test_" lines would miss: in a second class, inherited, and at
# another indentation.
GOOD = """import sys
import unittest

from shared import Shared


class First(unittest.TestCase):
    def test_first(self):
        pass


class Second(Shared):
    def test_second(self):
        pass


if True:
    class Indented(unittest.TestCase):
        def test_indented(self):
            pass


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
"""


class ScriptCasesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="script-cases-")
        self.addCleanup(shutil.rmtree, self.work)
        self.source = os.path.join(self.work, "source")
        self.build = os.path.join(self.work, "build")
        os.mkdir(self.source)
        with open(os.path.join(self.source, "shared.py"), "w") as f:
            f.write(SHARED)

    def configure(self, script, skip=""):
        with open(os.path.join(self.source, "listed_test.py"), "w") as f:
            f.write(script)
        module = os.path.join(REPO, "cmake", "AddScriptTests.cmake")
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(module=module, skip='SKIP_REGEX "%s"' % skip if skip else ""))
        return subprocess.run([os.environ["CMAKE"], "-S", self.source, "-B", self.build],
                              capture_output=True, text=True)

    def listed(self):
        result = subprocess.run([os.environ["CTEST"], "--test-dir", self.build, "-N"],
                                capture_output=True, text=True, check=True)
        return sorted(line.split(": ", 1)[1] for line in result.stdout.splitlines()
                      if line.lstrip().startswith("Test") and ": " in line)

    def test_every_case_of_every_class_is_registered_and_runs(self):
        result = self.configure(GOOD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listed(), ["listed.test_first", "listed.test_indented",
                                         "listed.test_inherited", "listed.test_second"])
        # Each by its class: the inherited case runs as the subclass's.
        run = subprocess.run([os.environ["CTEST"], "--test-dir", self.build,
                              "--output-on-failure"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        # SKIP_REGEX still leaves cases out, by name.
        result = self.configure(GOOD, skip="^test_(first|inherited)$")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listed(), ["listed.test_indented", "listed.test_second"])

    def test_a_script_that_cannot_be_listed_fails_the_configuration(self):
        cases = {
            "does not import": ("import unittest\nimport no_such_module_here\n",
                                ["does not import", "No module named 'no_such_module_here'"]),
            "exits on import": ("import sys\nsys.exit(3)\n", ["does not import", "SystemExit"]),
            "no cases": ("import unittest\n\n\nclass Empty(unittest.TestCase):\n"
                         "    def helper(self):\n        pass\n", ["has no test cases"]),
            "one name in two classes": (
                "import unittest\n\n\nclass A(unittest.TestCase):\n    def test_x(self):\n"
                "        pass\n\n\nclass B(unittest.TestCase):\n    def test_x(self):\n"
                "        pass\n", ["test_x is a case of both A and B"]),
        }
        for name, (script, said) in cases.items():
            with self.subTest(case=name):
                shutil.rmtree(self.build, ignore_errors=True)
                result = self.configure(script)
                self.assertNotEqual(result.returncode, 0)
                said_by_cmake = " ".join(result.stderr.split())  # which wraps its messages
                for text in ["the cases of %s cannot be listed"
                             % os.path.join(self.source, "listed_test.py")] + said:
                    self.assertIn(text, said_by_cmake)
                self.assertFalse(os.path.exists(os.path.join(self.build, "CTestTestfile.cmake")))


def main():
    return sandbox_script.run("ScriptCasesTest", "the script registration's tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
