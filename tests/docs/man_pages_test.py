#!/usr/bin/env python3
"""Tests of the manual pages in docs/man: each formats without a warning and has the sections
its readers look for; each tool's options in its page are the ones its --help lists, with the
same metavariables, none more and none fewer (upgrade-pack command by command, its synopsis
too), so that the two cannot drift apart; and each install component installs its pages,
stamped and compressed.

Run one case:  man_pages_test.py NAME   (needs groff and man-db; UPGRADE_PACK, the tool, and
ORVEL_BUILD_DIR, its build tree, default to build/host's)
"""

import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import sandbox_script  # noqa: E402

PAGES = os.path.join(ROOT, "docs", "man")
BUILD = os.environ.get("ORVEL_BUILD_DIR", os.path.join(ROOT, "build", "host"))
# Where the host tree puts it, after tools/ was split by what ships and before.
UPGRADE_PACK = os.environ.get("UPGRADE_PACK") or next(
    (path for path in (os.path.join(BUILD, "tools", "upgrade_pack", "upgrade-pack"),
                       os.path.join(BUILD, "tools", "upgrade-pack")) if os.path.exists(path)),
    "upgrade-pack")
CMAKE = os.environ.get("CMAKE", "cmake")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"]
UPGRADE_PACK_COMMANDS = ["create", "info", "verify", "extract"]
# What each install of a tree installs, below its prefix.
INSTALLS = [
    (None, ["bin/upgrade-pack", "share/man/man1/upgrade-pack.1.gz"]),
    ("harness", ["share/man/man1/sandbox.1.gz", "share/man/man1/vm-run.1.gz"]),
    ("upgrader", ["sbin/upgrader", "share/man/man8/upgrader.8.gz"]),
]

# An option's definition in a --help text: two blanks, then its forms up to two blanks or the end.
HELP_DEFINITION = re.compile(r"^  (-\S.*?)(?:\s{2,}|$)")
# An option named anywhere in a text, '--' alone included.
MENTION = re.compile(r"(?<![\w-])(--(?:[a-z0-9][-a-z0-9]*)?|-[a-zA-Z])(?![\w-])")
SYNOPSIS_OPTION = re.compile(r"(?<![\w-])(--?[a-z][-a-z0-9]*)(?: ([A-Z][A-Z0-9_]*(?:\.[a-z]+)?)(?![\w.]))?")
FORM = re.compile(r"^(--?[A-Za-z0-9][-A-Za-z0-9]*|--)(?:[ =](.+))?$")
FONT_MACROS = {"B", "I", "R", "BI", "BR", "IB", "IR", "RB", "RI", "SB", "SM"}
SPECIAL_CHARACTERS = {"aq": "'", "dq": '"', "lq": '"', "rq": '"', "em": "--", "bu": "*"}


def unescape(text):
    text = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\\((..)", lambda m: SPECIAL_CHARACTERS.get(m.group(1), ""), text)
    for escape, meaning in (("\\-", "-"), ("\\ ", " "), ("\\~", " "), ("\\&", ""), ("\\%", ""),
                            ("\\c", ""), ("\\|", ""), ("\\^", ""), ("\\e", "\\")):
        text = text.replace(escape, meaning)
    return text


def macro_arguments(text):
    """The arguments of a macro line as roff splits them: at blanks, "..." kept together, an
    escaped blank part of its argument."""
    arguments, current, quoted, i = [], "", False, 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            current += text[i:i + 2]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif c in " \t" and not quoted:
            if current:
                arguments.append(current)
            current = ""
        else:
            current += c
        i += 1
    if current:
        arguments.append(current)
    return arguments


def rendered(line):
    """The text a source line shows, fonts aside."""
    if line.startswith((".", "'")):
        words = line[1:].split(None, 1)
        if not words or words[0] not in FONT_MACROS:
            return ""
        return unescape("".join(macro_arguments(words[1] if len(words) > 1 else "")))
    return unescape(line)


def heading(text):
    """The words of a .SH or .SS line, as they show."""
    return unescape(" ".join(macro_arguments(text)))


def forms(text):
    """{option: metavariable or None} of a list of forms such as "-h, --help" or "--cut POINT";
    a choice {a,b} is written a|b."""
    found = {}
    for form in text.split(", "):
        match = FORM.match(form.strip())
        if match:
            metavariable = match.group(2)
            if metavariable and re.fullmatch(r"\{[^}]*\}", metavariable):
                metavariable = metavariable[1:-1].replace(",", "|")
            found[match.group(1)] = metavariable
    return found


def synopses(path):
    """[(command, {option: metavariable})] of a page's .SY blocks: the command's name as .SY
    gives it, and the options shown, with the metavariable that follows one (capitals)."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith('.\\"')]
    found, block = [], None
    for line in lines:
        if line.startswith(".SY"):
            block = (heading(line[3:]), [])
        elif line.startswith(".YS") and block:
            text = " ".join(rendered(shown) for shown in block[1])
            options = {m.group(1): m.group(2) for m in SYNOPSIS_OPTION.finditer(text)}
            found.append((block[0], options))
            block = None
        elif block:
            block[1].append(line)
    return found


def page_options(path):
    """{(section, subsection): {option: metavariable}} of the options a page lists, as the tags
    of its .TP and .TQ paragraphs; and the page's section names."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith('.\\"')]
    listed, sections = {}, []
    section = subsection = None
    for number, line in enumerate(lines):
        if line.startswith(".SH "):
            section, subsection = heading(line[4:]), None
            sections.append(section)
        elif line.startswith(".SS "):
            subsection = heading(line[4:])
        elif line in (".TP", ".TQ") and number + 1 < len(lines):
            tag = rendered(lines[number + 1])
            if tag.startswith("-"):
                listed.setdefault((section, subsection), {}).update(forms(tag))
    return listed, sections


def help_options(text):
    """{option: metavariable} of the options a --help text defines, a line each."""
    defined = {}
    for line in text.split("\n"):
        match = HELP_DEFINITION.match(line)
        if match:
            defined.update(forms(match.group(1)))
    return defined


def mentioned(text):
    return set(MENTION.findall(text))


def help_text(*command):
    result = subprocess.run(list(command) + ["--help"], capture_output=True, text=True,
                            timeout=60, cwd=ROOT)
    if result.returncode != 0:
        raise AssertionError("%s --help: status %d: %s" % (" ".join(command), result.returncode,
                                                           result.stderr))
    return result.stdout


def disagreements(what, page, defined, known=()):
    """How page ({option: metavariable}) and the help's definitions disagree; known: what else
    the help names, which the page may list too (in prose, with no metavariable to compare)."""
    found = []
    for option, metavariable in sorted(defined.items()):
        if option not in page:
            found.append("%s: --help lists %s, the page does not" % (what, option))
        elif page[option] != metavariable:
            found.append("%s: %s takes %s in --help, %s in the page"
                         % (what, option, metavariable, page[option]))
    for option in sorted(set(page) - set(defined)):
        if option not in known:
            found.append("%s: the page lists %s, --help does not" % (what, option))
        elif page[option] is not None:
            found.append("%s: the page gives %s a metavariable (%s) its --help does not define"
                         % (what, option, page[option]))
    return found


class ManPagesTest(unittest.TestCase):
    def pages(self):
        return sorted(os.path.join(PAGES, name) for name in os.listdir(PAGES)
                      if re.fullmatch(r"[a-z-]+\.[1-8]", name))

    def test_pages_format_cleanly_with_their_sections(self):
        for page in self.pages():
            with self.subTest(os.path.basename(page)):
                groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual((groff.returncode, groff.stderr), (0, ""))
                lexgrog = subprocess.run(["lexgrog", page], capture_output=True, text=True,
                                         timeout=60)
                self.assertEqual(lexgrog.returncode, 0, lexgrog.stdout + lexgrog.stderr)
                _, sections = page_options(page)
                for section in SECTIONS:
                    self.assertIn(section, sections)

    def check_harness_tool(self, tool):
        defined = help_options(help_text(os.path.join(ROOT, "tools", tool)))
        listed, _ = page_options(os.path.join(PAGES, tool + ".1"))
        page = {}
        for options in listed.values():
            page.update(options)
        self.assertGreater(len(defined), 5, "no options read from tools/%s --help" % tool)
        self.assertEqual(disagreements(tool, page, defined), [])

    def test_sandbox_options_agree_with_help(self):
        self.check_harness_tool("sandbox")

    def test_vm_run_options_agree_with_help(self):
        self.check_harness_tool("vm-run")

    def test_upgrade_pack_options_agree_with_help(self):
        listed, _ = page_options(os.path.join(PAGES, "upgrade-pack.1"))
        general = listed.get(("OPTIONS", None), {})
        top = help_text(UPGRADE_PACK)
        everything = mentioned(top)
        found = []
        for command in UPGRADE_PACK_COMMANDS:
            text = help_text(UPGRADE_PACK, command)
            everything |= mentioned(text)
            page = dict(general)
            for (section, subsection), options in listed.items():
                if section == "COMMANDS" and subsection.split()[0] == command:
                    page.update(options)
            defined = help_options(text)
            self.assertTrue(defined, "no options read from upgrade-pack %s --help" % command)
            found += disagreements("upgrade-pack " + command, page, defined,
                                   known=mentioned(text) | set(general))
        # The synopsis shows each command's options as its --help defines them.
        for name, shown in synopses(os.path.join(PAGES, "upgrade-pack.1")):
            words = name.split()
            command = words[1] if len(words) > 1 else None
            defined = help_options(help_text(UPGRADE_PACK, command)) if command else {}
            for option, metavariable in sorted(shown.items()):
                if command and option not in defined:
                    found.append("upgrade-pack: the synopsis of %s shows %s, its --help does "
                                 "not define it" % (command, option))
                elif command and metavariable and defined[option] != metavariable:
                    found.append("upgrade-pack: the synopsis of %s shows %s %s, its --help %s"
                                 % (command, option, metavariable, defined[option]))
                elif not command and option not in general:
                    found.append("upgrade-pack: the synopsis shows %s, the page's OPTIONS do "
                                 "not list it" % option)
        # The tool's own options are named in its --help's prose, not defined a line each.
        for option in sorted(mentioned(top) - set(general)):
            found.append("upgrade-pack: --help names %s, the page's OPTIONS do not" % option)
        for option in sorted(set(general) - everything):
            if option == "-h" and self.same_help(UPGRADE_PACK, "-h"):
                continue
            found.append("upgrade-pack: the page's OPTIONS list %s, no --help names it" % option)
        self.assertEqual(found, [])

    def same_help(self, tool, alias):
        """Whether the tool takes alias as --help, which its help texts need not name."""
        result = subprocess.run([tool, alias], capture_output=True, text=True, timeout=60)
        return result.returncode == 0 and result.stdout == help_text(tool)

    def test_each_component_installs_its_pages(self):
        for component, expected in INSTALLS:
            with self.subTest(component or "the default install"), \
                    tempfile.TemporaryDirectory() as prefix:
                command = [CMAKE, "--install", BUILD, "--prefix", prefix]
                if component:
                    command += ["--component", component]
                result = subprocess.run(command, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                installed = sorted(os.path.relpath(os.path.join(directory, name), prefix)
                                   for directory, _, names in os.walk(prefix) for name in names)
                self.assertEqual(installed, expected)
                for path in installed:
                    if "/man/" not in path:
                        continue
                    with gzip.open(os.path.join(prefix, path), "rt", encoding="utf-8") as f:
                        self.assertNotIn("@PROJECT_VERSION@", f.read())
                    shown = subprocess.run(["man", "-l", os.path.join(prefix, path)],
                                           capture_output=True, text=True, timeout=60,
                                           env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertIn("EXIT STATUS", shown.stdout)


def main():
    return sandbox_script.run("ManPagesTest", "the manual pages' tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
