#!/usr/bin/env python3
"""Tests of the sandbox's stand-in program cache: a run after the first copies the program it
finds for the same source and compiler instead of compiling, another source is compiled again,
and a cache that cannot be written costs only the compilation. The cache is a temporary
directory here, never the build tree's.

Run one case:  standin_cache_test.py NAME   (needs the C compiler the sandbox uses, not root)
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import sandbox_script  # noqa: E402
from sandboxlib import standins  # noqa: E402


class StandinCacheTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.cache = os.path.join(self.dir, "cache")
        self.source = os.path.join(self.dir, "standin.c")
        shutil.copy(standins.STANDIN_SOURCE, self.source)
        self.compilations = 0
        real_run = standins.run

        def counting_run(*command):
            self.compilations += 1
            return real_run(*command)

        for name, value in (("STANDIN_CACHE", self.cache), ("STANDIN_SOURCE", self.source),
                            ("run", counting_run)):
            self.addCleanup(setattr, standins, name, getattr(standins, name))
            setattr(standins, name, value)

    def build(self):
        work = tempfile.mkdtemp(dir=self.dir)
        program = standins.build_standin(work)
        self.assertEqual(program, os.path.join(work, "standin"))
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, "rb") as f:
            return f.read()

    def test_the_same_source_and_compiler_compile_once(self):
        first = self.build()
        self.assertEqual(first[:4], b"\x7fELF")
        self.assertEqual(self.build(), first)
        self.assertEqual(self.build(), first)
        self.assertEqual(self.compilations, 1)
        self.assertEqual(len(os.listdir(self.cache)), 1, "no temporary file stays")

    def test_a_changed_source_compiles_again(self):
        self.build()
        with open(self.source, "a") as f:
            f.write("\nint standin_cache_test_marker = 1;\n")
        self.build()
        self.assertEqual(self.compilations, 2)
        self.assertEqual(len(os.listdir(self.cache)), 2)

    def test_a_cache_that_cannot_be_written_still_builds(self):
        with open(self.cache, "w"):
            pass  # a file where the directory would go
        first = self.build()
        self.assertEqual(self.build(), first)
        self.assertEqual(self.compilations, 2)


def main():
    return sandbox_script.run("StandinCacheTest", "the stand-in cache tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
