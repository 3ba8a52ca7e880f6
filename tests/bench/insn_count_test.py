#!/usr/bin/env python3
"""Tests of bench/insn_count: the reading of the plugin's output and its split by symbol
(counts.py), and the plugin in a real qemu, compiled here as bench/CMakeLists.txt builds it.

Run one case:  insn_count_test.py NAME   (no root; the plugin's cases need cc, qemu-x86_64 from
qemu-user and Debian's static busybox, and skip without them outside CI)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PLUGIN_SOURCE = os.path.join(REPO, "bench", "insn_count", "insn_count.c")
sys.path.insert(0, os.path.join(REPO, "bench", "insn_count"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import counts  # noqa: E402
import sandbox_script  # noqa: E402

QEMU = "qemu-x86_64"
BUSYBOX = "/bin/busybox"

# nm -S -l -n of a small ARM program: a sized function, its alias, an assembly function without
# a size whose local labels follow it, a local function without a size after a sized one.
LISTING = """\
00001000 00000010 T first\t/src/a.c:1
00001000 00000010 W first_alias\t/src/a.c:1
00001010 00000008 t second\t/src/b.c:4
00001018 T memcpy\t/musl/src/string/arm/memcpy.S:57
00001020 t loop16\t/musl/src/string/arm/memcpy.S:90
00001028 t tail\t/musl/src/string/arm/memcpy.S:99
00001030 00000004 T third\t/src/c.c:2
00001040 t __restore\t/musl/src/signal/arm/restore.s:3
00001048 00000004 T last\t/src/d.c:8
00002000 00000004 D data\t/src/d.c:1
"""


def output(total, blocks):
    return "insn_count 1\ntotal %d\n" % total + "".join(
        "block %x %d %d %d\n" % block for block in blocks)


class ReadingTest(unittest.TestCase):
    def test_blocks_go_to_the_symbols_their_instructions_lie_in(self):
        symbols = counts.Symbols(LISTING)
        cases = (
            ("inside one function", [(0x1000, 8, 2, 5)], {"first": 10}),
            ("running on into the next", [(0x1008, 16, 4, 3)], {"first": 6, "second": 6}),
            ("an assembly function through its labels", [(0x1018, 24, 6, 2)],
             {"memcpy": 12}),
            ("a function without a size ends at the next", [(0x1040, 12, 3, 1)],
             {"__restore": 2, "last": 1}),
            ("past every symbol", [(0x104c, 8, 2, 7)], {counts.OUTSIDE: 14}),
            ("a block translated twice", [(0x1030, 4, 1, 4), (0x1030, 4, 1, 6)],
             {"third": 10}))
        for name, blocks, expected in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile("w") as f:
                f.write(output(sum(b[2] * b[3] for b in blocks), blocks))
                f.flush()
                self.assertEqual(dict(counts.by_symbol(counts.read(f.name), symbols)),
                                 expected)

    def test_groups_take_symbols_by_name_and_source_and_the_rest_takes_the_others(self):
        symbols = counts.Symbols(LISTING)
        per_symbol = {"first": 4, "second": 3, "memcpy": 2, "last": 1}
        groups = [("a and b", lambda name, source: source in ("/src/a.c", "/src/b.c")),
                  ("copying", lambda name, source: name == "memcpy")]
        self.assertEqual(dict(counts.by_group(per_symbol, symbols, groups)),
                         {"a and b": 7, "copying": 2, "the rest": 1})

    def test_output_that_is_not_the_plugins_or_does_not_add_up_is_refused(self):
        for name, text in (("empty", ""), ("another header", "insn_count 2\ntotal 0\n"),
                           ("a total short of its blocks", output(5, [(0x1000, 8, 2, 3)])),
                           ("a line of another kind", output(0, []) + "insn 1000 4 1 1\n")):
            with self.subTest(name), tempfile.NamedTemporaryFile("w") as f:
                f.write(text)
                f.flush()
                with self.assertRaises(ValueError):
                    counts.read(f.name)


class PluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="insn-count-test.")
        cls.plugin = os.path.join(cls.work, "insn_count.so")
        subprocess.run(["cc", "-std=gnu11", "-Wall", "-Wextra", "-Werror", "-O2", "-fPIC",
                        "-shared", "-fvisibility=hidden", "-pthread", "-o", cls.plugin,
                        PLUGIN_SOURCE], check=True)
        cls.data = os.path.join(cls.work, "data")
        with open(cls.data, "wb") as f:
            f.write(bytes(range(256)) * 1024)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_counted(self, argument, *argv):
        return subprocess.run([QEMU, "-plugin", "%s%s" % (self.plugin, argument), BUSYBOX] +
                              list(argv), capture_output=True, text=True)

    def test_the_same_run_counts_the_same_and_more_work_counts_more(self):
        found = []
        for argv in (("md5sum", self.data), ("md5sum", self.data), ("md5sum", self.data,
                                                                    self.data)):
            out = os.path.join(self.work, "counts")
            child = self.run_counted(",out=" + out, *argv)
            self.assertEqual(child.returncode, 0, child.stderr)
            self.assertIn(self.data, child.stdout)
            found.append(counts.read(out))  # which checks that its blocks add up
            os.unlink(out)
        self.assertGreater(found[0].total, 0)
        self.assertEqual(found[0].total, found[1].total)
        # The second digest of the same bytes costs about what the first did.
        self.assertGreater(found[2].total, 1.5 * found[0].total)

    def test_without_a_result_file_or_with_an_unknown_argument_qemu_refuses_it(self):
        for argument, said in (("", "needs out=PATH"),
                               (",depth=2", "unknown argument depth=2")):
            with self.subTest(argument):
                child = self.run_counted(argument, "true")
                self.assertNotEqual(child.returncode, 0)
                self.assertIn("insn_count: " + said, child.stderr)


def main():
    """Runs the cases named on the command line (all without one); CTest names one a process."""
    classes = {name: cls.__name__ for cls in (ReadingTest, PluginTest) for name in dir(cls)
               if name.startswith("test_")}
    cases = ["%s.%s" % (classes[arg], arg) if arg in classes else arg for arg in sys.argv[1:]]
    if not cases or any(case.startswith("PluginTest") for case in cases):
        missing = [name for name in ("cc", QEMU) if shutil.which(name) is None]
        missing += [] if os.path.isfile(BUSYBOX) else [BUSYBOX]
        if missing:
            return sandbox_script.unavailable("the plugin's cases", "no " + ", ".join(missing))
    program = unittest.main(module=__name__, argv=[sys.argv[0]] + cases, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
