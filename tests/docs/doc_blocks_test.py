#!/usr/bin/env python3
"""Tests of tests/docs/doc_blocks.py, the runner of the pages' command blocks, on small pages
made for each case and run as CTest runs them: in a repository of two files (one of them not
tracked) and a build tree whose upgrade-pack is a script that says who it is.

Run one case:  doc_blocks_test.py NAME   (needs nothing but Python, bash and git)
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import sandbox_script  # noqa: E402

RUNNER = os.path.join(HERE, "doc_blocks.py")

# (case, page, exit status, texts the output must hold). In the pages, @ stands for the test's
# scratch directory (outside the blocks' own), where a block leaves evidence of having run.
PAGES = [
    ("a console block whose output is as shown", """
        ```console
        $ printf 'one\\ntwo\\n'
        one
        two
        $ echo to stderr >&2
        to stderr
        ```
        """, 0, ["page.md:2: console ...", "page.md:2: ok"]),
    ("a block that makes its input first", """
        ```sh
        printf 'b\\na\\n' >input
        ```

        ```console
        $ printf 'c\\nb\\n' >input
        $ sort input
        b
        c
        ```
        """, 0, ["page.md:2: ok", "page.md:6: ok"]),
    ("a wrong output line", """
        ```console
        $ printf 'one\\ntwo\\nthree\\n'
        one
        too
        three
        ```
        """, 1, ["page.md:3: $ printf 'one\\ntwo\\nthree\\n': the output differs",
                 "    -too", "    +two", "page.md:2: FAILED",
                 "1 blocks run, 0 passed, 1 failed"]),
    ("... for any lines, none included, and for any text in a line", """
        ```console
        $ seq 1 5; echo size 116,116 bytes
        1
        ...
        5
        ...
        size ... bytes
        $ echo only
        ...
        only
        ...
        ```
        """, 0, ["page.md:2: ok"]),
    ("... matches no line that is not there", """
        ```console
        $ seq 1 3
        ...
        4
        ```
        """, 1, ["the output differs", "    -4"]),
    ("... inside a line spans that line only", """
        ```console
        $ printf 'a\\nb\\n'
        a...b
        ```
        """, 1, ["the output differs"]),
    ("an exit status line", """
        ```console
        $ echo refused >&2; exit 3
        refused
        [exit status 3]
        ```

        ```console
        $ sh -c 'exit 2'
        ```

        ```console
        $ sh -c 'exit 2'
        [exit status 1]
        $ touch @/after-failure
        ```
        """, 1, ["page.md:2: ok",
                 "page.md:9: $ sh -c 'exit 2': exit status 2, expected 0",
                 "page.md:13: $ sh -c 'exit 2': exit status 2, expected 1"]),
    ("an unmarked block that fails, by -e and by pipefail", """
        ```sh
        false
        true
        ```

        ```sh
        false | true
        ```

        ```sh
        echo its output
        exit 4
        ```
        """, 1, ["page.md:2: sh block: exit status 1, expected 0",
                 "page.md:7: sh block: exit status 1, expected 0",
                 "page.md:11: sh block: exit status 4, expected 0; its last output:",
                 "    its output"]),
    ("an illustration is not run", """
        <!-- illustration: needs the device build -->

        ```sh
        touch @/illustration-ran
        ```
        """, 0, ["page.md:4: sh illustration, not run: needs the device build"]),
    ("shown text never runs", """
        ```text
        $ touch @/text-ran
        ```

        ```
        $ touch @/plain-ran
        ```
        """, 0, ["0 blocks run"]),
    ("each block in a fresh directory, with the tracked entries and PATH's upgrade-pack", """
        ```sh
        touch made
        test -x tools/hello
        test ! -e untracked
        ```

        ```console
        $ ls
        build
        tools
        $ upgrade-pack --version
        upgrade-pack stand-in
        ```
        """, 0, ["page.md:2: ok", "page.md:8: ok"]),
    ("a continued command", """
        ```console
        $ echo one \\
            two
        one two
        ```
        """, 0, ["page.md:2: ok"]),
    ("a shell's info string", """
        ```bash
        touch @/bash-ran
        ```

        ```shell-session
        $ touch @/session-ran
        ```
        """, 1, ["error: page.md:2: info string 'bash'",
                 "error: page.md:6: info string 'shell-session'"]),
    ("an illustration marker without a reason, or marking nothing", """
        <!-- illustration -->
        ```sh
        true
        ```

        <!-- illustration: a reason -->
        A paragraph between it and the block.

        ```sh
        true
        ```
        """, 1, ["error: page.md:2: an illustration marker without a reason",
                 "error: page.md:7: an illustration marker that marks no command block"]),
    ("an unterminated fence", """
        ```sh
        touch @/unterminated-ran
        """, 1, ["error: page.md:2: a fence that is never closed"]),
    ("output before the first command", """
        ```console
        stray
        $ true
        ```
        """, 1, ["error: page.md:3: output before the first command"]),
]
# What no case may leave: blocks that must not run, and commands after a failed one.
NEVER_MADE = ["after-failure", "illustration-ran", "text-ran", "plain-ran", "bash-ran",
              "session-ran", "unterminated-ran"]


class DocBlocksTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.repo = os.path.join(self.work, "repo")
        os.makedirs(os.path.join(self.repo, "tools"))
        hello = os.path.join(self.repo, "tools", "hello")
        with open(hello, "w") as f:
            f.write("#!/bin/sh\necho hello\n")
        os.chmod(hello, 0o755)
        with open(os.path.join(self.repo, "untracked"), "w") as f:
            f.write("not in the index\n")
        subprocess.run(["git", "init", "-q", self.repo], check=True)
        subprocess.run(["git", "-C", self.repo, "add", "tools/hello"], check=True)
        self.build = os.path.join(self.repo, "build", "host")
        pack = os.path.join(self.build, "tools", "upgrade-pack")
        os.makedirs(os.path.dirname(pack))
        with open(pack, "w") as f:
            f.write("#!/bin/sh\necho upgrade-pack stand-in\n")
        os.chmod(pack, 0o755)
        self.scratch = os.path.join(self.work, "scratch")
        os.mkdir(self.scratch)

    def run_runner(self, *arguments):
        return subprocess.run([sys.executable, RUNNER, *arguments], capture_output=True,
                              text=True, timeout=120, cwd=self.work)

    def write_page(self, text):
        page = os.path.join(self.repo, "page.md")
        with open(page, "w") as f:
            f.write(textwrap.dedent(text).replace("@", self.scratch))
        return page

    def test_pages(self):
        for case, text, status, expected in PAGES:
            with self.subTest(case):
                page = self.write_page(text)
                result = self.run_runner("--repo", self.repo, "--build", self.build, page)
                output = result.stdout.replace(self.scratch, "@")
                self.assertEqual(result.returncode, status, output + result.stderr)
                for line in expected:
                    self.assertIn(line, output)
                for name in NEVER_MADE:
                    self.assertFalse(os.path.exists(os.path.join(self.scratch, name)), name)
                self.assertEqual(sorted(os.listdir(self.repo)),
                                 [".git", "build", "page.md", "tools", "untracked"])

    def test_list_runs_nothing(self):
        page = self.write_page("""
            ```sh
            touch @/listed-ran
            ```

            <!-- illustration: shown only -->
            ```console
            $ true
            ```
            """)
        result = self.run_runner("--repo", self.repo, "--build", self.build, "--list", page)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("page.md:2: sh, runs", result.stdout)
        self.assertIn("page.md:7: console illustration, not run: shown only", result.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "listed-ran")))

    def test_what_a_block_leaves_running_ends_with_it(self):
        # In a session of its own, out of the block's process group, and orphaned at once.
        page = self.write_page("""
            ```sh
            (setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >@/daemon)
            ```
            """)
        result = self.run_runner("--repo", self.repo, "--build", self.build, page)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.scratch, "daemon")) as f:
            daemon = int(f.read())
        # Gone, or at most a zombie that init has yet to reap.
        try:
            with open("/proc/%d/stat" % daemon) as f:
                self.assertEqual(f.read().rsplit(")", 1)[1].split()[0], "Z")
        except FileNotFoundError:
            pass

    def test_a_block_that_runs_the_pages_tests_again_is_refused(self):
        page = self.write_page("""
            ```console
            $ python3 %s --repo . --build build/host @/other.md
            doc_blocks: run from a command block: only --list runs there ...
            [exit status 2]
            $ python3 %s --repo . --build build/host --list @/other.md
            @/other.md:1: sh, runs
            ...
            ```
            """ % (RUNNER, RUNNER))
        with open(os.path.join(self.scratch, "other.md"), "w") as f:
            f.write("```sh\ntouch %s/other-ran\n```\n" % self.scratch)
        result = self.run_runner("--repo", self.repo, "--build", self.build, page)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "other-ran")))

    def test_wrong_arguments(self):
        page = self.write_page("```sh\ntrue\n```\n")
        empty_tree = os.path.join(self.work, "empty-tree")
        os.mkdir(empty_tree)
        for case, arguments in [
                ("no page", ["--repo", self.repo, "--build", self.build]),
                ("a missing page", ["--repo", self.repo, "--build", self.build, "missing.md"]),
                ("no build tree", ["--repo", self.repo, page]),
                ("a missing build tree", ["--repo", self.repo, "--build", "nowhere", page]),
                ("a build tree without upgrade-pack",
                 ["--repo", self.repo, "--build", empty_tree, page]),
                ("an unknown option", ["--repo", self.repo, "--build", self.build, "-x", page])]:
            with self.subTest(case):
                result = subprocess.run([sys.executable, RUNNER, *arguments],
                                        capture_output=True, text=True, timeout=60,
                                        cwd=self.work, env=dict(os.environ, PATH="/usr/bin:/bin"))
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("usage: doc_blocks.py", result.stderr)


def main():
    return sandbox_script.run("DocBlocksTest", "the doc-block runner's tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
