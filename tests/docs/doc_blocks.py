#!/usr/bin/env python3
"""Runs the command blocks of Markdown pages, so that what a page shows is what the commands do.

usage: doc_blocks.py --repo DIR --build BUILD_TREE [--list] PAGE.md...

A fenced block whose info string is `sh` or `console` is a command block; every other block is
shown text and never runs. A command block is an illustration, and is not run, when the line
just before its opening fence (blank lines aside) is `<!-- illustration: REASON -->`.

Every other command block runs under bash with pipefail, in a fresh empty directory of its own
where the repository's tracked top-level entries and its build/ are symlinked in (so that
`tools/sandbox ...` and `build/host/...` work as from the clone's root, and what the block makes
stays there), with the build tree's upgrade-pack first on PATH, stdin from /dev/null, LC_ALL,
TZ and COLUMNS fixed (C.UTF-8, UTC, 80), and at most 120 s. The block ends when its shell does:
what it left running then, in a session of its own too, is killed. Inside a block this runner
only lists (a block that ran the pages' tests again would run itself again).
- `sh`: runs with -e as well, and must exit 0; its output is shown only when it fails.
- `console`: a line starting with `$ ` is a command (a line ending in `\\` continues it), the
  lines after it are its expected output, stdout and stderr together. Each command runs in the
  same shell as an interactive user types it, so a failing command does not end the block by
  itself; a block stops at the first command whose exit status is not the expected one.
  Lines compare after trailing whitespace is stripped, blank lines at the end of an output
  aside; a line that is only `...` matches any number of lines (none included), and `...`
  inside a line matches any text within that line. A last output line `[exit status N]` says
  the command exits with N; without it, it must exit 0.

Errors of a page, found before any of its blocks runs: an info string bash, shell or
shell-session (a command block is `sh` or `console`, so that none escapes the check), an
illustration marker without a reason or that marks no command block, a fence that is never
closed, output before the first command of a console block.

--list prints the command blocks and what would be done with each, runs nothing.

Exit status: 0 every block passed (or, with --list, the pages have no error), 1 a block failed
or a page has an error, 2 a wrong argument (or a run inside a block).
"""

import argparse
import ctypes
import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

COMMAND_KINDS = ("sh", "console")
# Info strings that name a shell but would be shown text only: a block so marked would escape
# the check, so it is refused.
SHELL_LOOKALIKES = ("bash", "shell", "shell-session", "shellsession", "sh-session", "zsh")
MARKER = re.compile(r"^\s*<!--\s*illustration\s*:\s*(.*?)\s*-->\s*$")
MARKER_START = re.compile(r"^\s*<!--\s*illustration\b")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
PROMPT = "$ "
ANY_LINES = "..."
IN_LINE = "..."
EXIT_LINE = re.compile(r"^\[exit status (\d+)\]$")
BLOCK_SECONDS = 120
FIXED_ENVIRONMENT = {"LC_ALL": "C.UTF-8", "TZ": "UTC", "COLUMNS": "80"}
# Set in the blocks' environment: a block that ran the pages' tests again (ctest, say) would run
# its own page again, and so on, so a runner inside a block only lists.
INSIDE_A_BLOCK = "DOC_BLOCKS_INSIDE"
PR_SET_CHILD_SUBREAPER = 36
# Where the build trees put upgrade-pack, before and after tools/ was split by what ships.
UPGRADE_PACK_PLACES = ("tools/upgrade_pack/upgrade-pack", "tools/upgrade-pack", "upgrade-pack")
SHOWN_OUTPUT_LINES = 40


class Block:
    def __init__(self, page, line, kind, lines, reason=None):
        self.page, self.line, self.kind, self.lines, self.reason = page, line, kind, lines, reason

    def where(self, line=None):
        return "%s:%d" % (self.page, self.line if line is None else line)


class PageError(Exception):
    pass


def read_page(path, shown_name):
    """The page's command blocks and its errors (each "page:line: what")."""
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    blocks, errors = [], []
    marker = None  # (line number, reason) of the last marker not yet given to a block
    number = 0
    while number < len(text):
        line = text[number]
        number += 1
        fence = FENCE.match(line)
        if not fence:
            if MARKER_START.match(line):
                if marker:
                    errors.append("%s:%d: an illustration marker that marks no command block"
                                  % (shown_name, marker[0]))
                found = MARKER.match(line)
                if not found or not found.group(1):
                    errors.append("%s:%d: an illustration marker without a reason: "
                                  "<!-- illustration: REASON -->" % (shown_name, number))
                    marker = None
                else:
                    marker = (number, found.group(1))
            elif line.strip() and marker:
                errors.append("%s:%d: an illustration marker that marks no command block"
                              % (shown_name, marker[0]))
                marker = None
            continue
        indent, mark, info = fence.group(1), fence.group(2), fence.group(3).strip()
        if mark[0] == "`" and "`" in info:
            continue  # an inline code span that starts a line, not a fence
        opened = number
        body, closed = [], False
        while number < len(text):
            inner = text[number]
            number += 1
            stripped = inner.strip()
            if stripped.startswith(mark) and stripped == mark[0] * len(stripped):
                closed = True
                break
            body.append(inner[len(indent):] if inner.startswith(indent) else inner.lstrip())
        if not closed:
            errors.append("%s:%d: a fence that is never closed" % (shown_name, opened))
            break
        kind = info.split()[0].lower() if info else ""
        given, marker = marker, None
        if kind in SHELL_LOOKALIKES:
            errors.append("%s:%d: info string %r: a command block is `sh` (runs, must exit 0) "
                          "or `console` (commands and their output)" % (shown_name, opened, kind))
            continue
        if kind not in COMMAND_KINDS:
            if given:
                errors.append("%s:%d: an illustration marker that marks no command block"
                              % (shown_name, given[0]))
            continue
        block = Block(shown_name, opened, kind, body, given[1] if given else None)
        if kind == "console" and not block.reason:
            try:
                console_commands(block)
            except PageError as error:
                errors.append(str(error))
                continue
        blocks.append(block)
    if marker:
        errors.append("%s:%d: an illustration marker that marks no command block"
                      % (shown_name, marker[0]))
    return blocks, errors


def console_commands(block):
    """[(line number, command text, expected lines, expected status)] of a console block."""
    commands = []
    lines = block.lines
    index = 0
    while index < len(lines):
        line = lines[index]
        number = block.line + 1 + index
        index += 1
        if line.startswith(PROMPT) or line.rstrip() == PROMPT.strip():
            command = [line[len(PROMPT):]]
            while command[-1].endswith("\\") and index < len(lines):
                command.append(lines[index])
                index += 1
            commands.append([number, "\n".join(command), [], 0])
        elif not commands:
            if line.strip():
                raise PageError("%s: output before the first command (a command starts with "
                                "%r)" % (block.where(number), PROMPT))
        else:
            commands[-1][2].append(line.rstrip())
    for command in commands:
        expected = command[2]
        while expected and not expected[-1]:
            expected.pop()
        if expected:
            status = EXIT_LINE.match(expected[-1])
            if status:
                command[3] = int(status.group(1))
                expected.pop()
    return commands


def line_matches(expected, actual):
    if IN_LINE not in expected:
        return expected == actual
    pattern = ".*".join(re.escape(part) for part in expected.split(IN_LINE))
    return re.fullmatch(pattern, actual, re.DOTALL) is not None


def output_matches(expected, actual):
    """Whether the actual lines match the expected ones, `...` lines matching any run of lines."""
    # after[i]: whether expected[i:] matches the actual lines from the one after the line in
    # hand; filled one actual line at a time from the end, so that memory stays linear.
    rows = len(expected)
    after = [False] * (rows + 1)  # against actual[len(actual):], i.e. nothing
    after[rows] = True
    for i in range(rows - 1, -1, -1):
        after[i] = expected[i] == ANY_LINES and after[i + 1]
    for j in range(len(actual) - 1, -1, -1):
        here = [False] * (rows + 1)
        for i in range(rows - 1, -1, -1):
            if expected[i] == ANY_LINES:
                here[i] = here[i + 1] or after[i]
            else:
                here[i] = after[i + 1] and line_matches(expected[i], actual[j])
        after = here
    return after[0]


def quoted(path):
    return "'" + path.replace("'", "'\\''") + "'"


def tracked_entries(repo):
    """The repository's tracked top-level names (all its entries but .git when git cannot say)."""
    try:
        listed = subprocess.run(["git", "-C", repo, "ls-files", "-z"], capture_output=True,
                                check=True).stdout.decode("utf-8", "replace")
        names = {path.split("/")[0] for path in listed.split("\0") if path}
    except (OSError, subprocess.CalledProcessError):
        names = set(os.listdir(repo)) - {".git"}
    names.discard("build")
    return sorted(names)


def find_upgrade_pack(build):
    for place in UPGRADE_PACK_PLACES:
        path = os.path.join(build, place)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.dirname(path)
    for directory, subdirectories, files in os.walk(build):
        subdirectories[:] = [d for d in subdirectories if d != "CMakeFiles"]
        path = os.path.join(directory, "upgrade-pack")
        if "upgrade-pack" in files and os.access(path, os.X_OK):
            return directory
    return None


def become_subreaper():
    """Has the processes a block leaves behind, in sessions of their own too, become this
    process's children when their parents end, so that end_descendants finds them."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # without it a block's daemons that left its process group outlive it


def children():
    mine = str(os.getpid())
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                # pid (comm) state ppid ...: comm may hold blanks and parentheses.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[1] == mine:
            found.append(int(name))
    return found


def end_descendants():
    """Kills what is left of a block, a generation at a time: killed children leave theirs to
    this process."""
    for _ in range(100):
        pids = children()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


class Runner:
    def __init__(self, repo, upgrade_pack_directory):
        self.repo = repo
        self.entries = tracked_entries(repo)
        self.environment = dict(os.environ, **FIXED_ENVIRONMENT)
        self.environment[INSIDE_A_BLOCK] = "1"
        if upgrade_pack_directory:
            self.environment["PATH"] = upgrade_pack_directory + os.pathsep + \
                self.environment.get("PATH", "")

    def fresh_directory(self, scratch):
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        for name in self.entries:
            os.symlink(os.path.join(self.repo, name), os.path.join(work, name))
        build = os.path.join(self.repo, "build")
        if os.path.isdir(build):
            os.symlink(build, os.path.join(work, "build"))
        return work

    def shell(self, options, script, work):
        """(exit status, output) of bash running the script; status None when it took too long.
        The block ends when its shell does: the output goes to a file, so that what it left
        running in the background cannot hold it open, and is killed with it."""
        log = script + ".log"
        with open(os.devnull) as nothing, open(log, "wb") as out:
            process = subprocess.Popen(["bash", *options, script], cwd=work, stdin=nothing,
                                       stdout=out, stderr=subprocess.STDOUT,
                                       env=self.environment, start_new_session=True)
            try:
                status = process.wait(timeout=BLOCK_SECONDS)
            except subprocess.TimeoutExpired:
                status = None
            finally:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
                end_descendants()
        with open(log, "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def run(self, block):
        """The block's failures, as lines to print (none when it passed)."""
        scratch = tempfile.mkdtemp(prefix="doc-block-")
        try:
            work = self.fresh_directory(scratch)
            if block.kind == "sh":
                return self.run_sh(block, scratch, work)
            return self.run_console(block, scratch, work)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def run_sh(self, block, scratch, work):
        script = os.path.join(scratch, "block.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(block.lines) + "\n")
        status, output = self.shell(["-e", "-o", "pipefail"], script, work)
        if status == 0:
            return []
        lines = output.rstrip("\n").split("\n") if output.strip() else []
        what = "took more than %d s" % BLOCK_SECONDS if status is None else \
            "exit status %d, expected 0" % status
        return ["%s: sh block: %s; %s" % (block.where(), what,
                                           "its last output:" if lines else "no output")] + \
            ["    " + line for line in lines[-SHOWN_OUTPUT_LINES:]]

    def run_console(self, block, scratch, work):
        commands = console_commands(block)
        script = os.path.join(scratch, "block.sh")
        parts = []
        for index, (_, text, _, status) in enumerate(commands):
            out = quoted(os.path.join(scratch, "out.%d" % index))
            got = quoted(os.path.join(scratch, "status.%d" % index))
            parts.append("{\n%s\n} >%s 2>&1 </dev/null\ndoc_block_status=$?\n"
                         "echo \"$doc_block_status\" >%s\n"
                         "[ \"$doc_block_status\" -eq %d ] || exit 0\n" % (text, out, got, status))
        with open(script, "w", encoding="utf-8") as f:
            f.write("".join(parts))
        shell_status, shell_output = self.shell(["-o", "pipefail"], script, work)
        failures = []
        for index, (number, text, expected, status) in enumerate(commands):
            try:
                with open(os.path.join(scratch, "out.%d" % index), "rb") as f:
                    output = f.read().decode("utf-8", "replace")
            except FileNotFoundError:
                output = None
            try:
                with open(os.path.join(scratch, "status.%d" % index)) as f:
                    got = int(f.read())
            except FileNotFoundError:
                got = None
            if output is None:
                # Earlier failures end the loop: the shell itself ended before this command.
                failures.append("%s: $ %s: did not run, the shell ended (status %s):"
                                % (block.where(number), text, shell_status))
                failures += ["    " + line for line in shell_output.rstrip("\n").split("\n")]
                break
            if got is None:
                # The command ended the shell (exit, a syntax error) or took too long.
                if shell_status is None:
                    failures.append("%s: $ %s: took more than %d s (the block's limit)"
                                    % (block.where(number), text, BLOCK_SECONDS))
                    break
                got = shell_status
                output += shell_output
            actual = [line.rstrip() for line in output.split("\n")]
            while actual and not actual[-1]:
                actual.pop()
            if got != status:
                failures.append("%s: $ %s: exit status %d, expected %d; %s"
                                % (block.where(number), text, got, status,
                                   "its output:" if actual else "no output"))
                failures += ["    " + line for line in actual[-SHOWN_OUTPUT_LINES:]]
                break
            if not output_matches(expected, actual):
                failures.append("%s: $ %s: the output differs (- shown, + actual):"
                                % (block.where(number), text))
                failures += ["    " + line.rstrip("\n") for line in difflib.unified_diff(
                    expected, actual, "shown", "actual", lineterm="")][2:]
        return failures


def arguments():
    parser = argparse.ArgumentParser(
        prog="doc_blocks.py", description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 every block passed, 1 a block failed or a page has an error, "
               "2 a wrong argument.")
    parser.add_argument("--repo", required=True, metavar="DIR", help="the repository's root")
    parser.add_argument("--build", required=True, metavar="BUILD_TREE",
                        help="the build tree whose upgrade-pack goes on PATH (e.g. build/host)")
    parser.add_argument("--list", action="store_true",
                        help="print the command blocks and what would be done, run nothing")
    parser.add_argument("pages", nargs="+", metavar="PAGE.md")
    options = parser.parse_args()
    options.repo = os.path.abspath(options.repo)
    if not os.path.isdir(options.repo):
        parser.error("--repo %s: not a directory" % options.repo)
    if not os.path.isdir(options.build):
        parser.error("--build %s: not a directory" % options.build)
    for page in options.pages:
        if not os.path.isfile(page):
            parser.error("%s: no such page" % page)
    options.upgrade_pack = None
    if not options.list:
        options.upgrade_pack = find_upgrade_pack(os.path.abspath(options.build))
        if not options.upgrade_pack and not shutil.which("upgrade-pack"):
            parser.error("--build %s: no upgrade-pack in it (build the target upgrade-pack)"
                         % options.build)
    return options


def shown_name(repo, page):
    path = os.path.abspath(page)
    relative = os.path.relpath(path, repo)
    return path if relative.startswith("..") else relative


def main():
    options = arguments()
    if os.environ.get(INSIDE_A_BLOCK) and not options.list:
        print("doc_blocks: run from a command block: only --list runs there (a block that runs "
              "the pages' tests should be an illustration)", file=sys.stderr)
        return 2
    become_subreaper()
    runner = Runner(options.repo, options.upgrade_pack)
    ran = passed = illustrations = errors = 0
    for page in options.pages:
        blocks, page_errors = read_page(page, shown_name(options.repo, page))
        for error in page_errors:
            print("error: " + error, flush=True)
        errors += len(page_errors)
        for block in blocks:
            if block.reason:
                illustrations += 1
                print("%s: %s illustration, not run: %s" % (block.where(), block.kind,
                                                            block.reason), flush=True)
                continue
            if options.list:
                print("%s: %s, runs" % (block.where(), block.kind), flush=True)
                continue
            print("%s: %s ..." % (block.where(), block.kind), flush=True)
            started = time.monotonic()
            failures = runner.run(block)
            ran += 1
            if failures:
                print("\n".join(failures))
                print("%s: FAILED" % block.where(), flush=True)
            else:
                passed += 1
                print("%s: ok (%.1f s)" % (block.where(), time.monotonic() - started),
                      flush=True)
    if options.list:
        print("doc_blocks: %d errors, %d illustrations" % (errors, illustrations))
        return 1 if errors else 0
    print("doc_blocks: %d blocks run, %d passed, %d failed, %d illustrations, %d page errors"
          % (ran, passed, ran - passed, illustrations, errors))
    return 0 if passed == ran and not errors else 1


if __name__ == "__main__":
    sys.exit(main())
