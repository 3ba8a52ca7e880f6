#!/usr/bin/env python3
"""Tests of the sandbox's rehearsal on a device's own root: --device-root from a directory and
from tar archives (what is copied, what is skipped, what is refused), and the page of a clean-up
rehearsal (--html) opened in headless Chromium, whose DOM must show the verdict, every stage's
free space and the removed paths, and which must run no script; a page of names that are not
UTF-8 or hold a newline, among a long list of removals; the chart's labels as Chromium lays them
out. The screenshot is kept at $REHEARSAL_SCREENSHOT.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... rehearsal_test.py NAME
Needs root; Chromium for the page. Without root, or without Chromium, the case skips (exit
status 77), except in CI (CI=true), where it fails.
"""

import bz2
import gzip
import hashlib
import io
import json
import lzma
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sandbox_script  # noqa: E402
from page_reader import DomReader, read_page  # noqa: E402

PAGE = 4096
REQUIRED = 26214400
ROOT_SIZE = "40M"
MTIME = 1500000000
# A file name that a page would run as a script if it took it for markup ("/" cannot be in a
# name, so the element is not closed: it would swallow the rest of the page).
PLANTED = "<script>document.title='ran'<script>"

# Names as the page must show them: bytes that are not UTF-8, a newline, and names that would
# read alike (an escape's own text, a decomposed accent).
HOSTILE = {b"caf\xe9.html": "caf\\xe9.html", "caf\u00e9.html".encode(): "caf\u00e9.html",
           "cafe\u0301.html".encode(): "cafe\\u{0301}.html",
           b"caf\\xe9.html": "caf\\\\xe9.html", b"new\nline.html": "new\\nline.html"}
LONG = 150  # removals of one stage
GOOD_COLOUR, BAD_COLOUR = "#1e8e3e", "#c5221f"

STATIC_LINE = "Clearing unused static files"
MODULES_LINE = "Clearing unused kernel modules"
LOGS_LINE = "Clearing logs files"
EXTRA_LINE = "Clearing extra files"

# A device's root: (path, pages) of the files the clean-up finds, by stage, and of files it
# keeps. The running kernel is the sandbox's default, 2.6.35.3, whose module tree stays.
DEVICE_FILES = {
    "static": [("/usr/share/gtk-doc/html/index.html", 3),
               ("/usr/share/gtk-doc/html/%s.html" % PLANTED, 1),
               ("/web/config/ifaces-dmz.asp", 2)],
    "modules": [("/lib/modules/2.6.35.3-00108-g29117d2/kernel/net.ko", 4)],
    "logs": [("/var/log/messages.12.gz", 2), ("/home/logs/log-00003.txt.gz", 1)],
    "kept": [("/lib/modules/2.6.35.3/kernel/net.ko", 1), ("/etc/config/device.conf", 1),
             ("/usr/bin/ls", 5)],
}
LOG_TIMES = {"/var/log/messages.12.gz": MTIME + 100, "/home/logs/log-00003.txt.gz": MTIME + 200}


def pages_of(stage):
    return sum(p for _, p in DEVICE_FILES[stage])


def file_bytes(path, pages):
    # Not a whole number of pages: the copy keeps the size, tmpfs counts the pages.
    return (path.encode() * (pages * PAGE // len(path) + 1))[:pages * PAGE - 7]


def make_tree(top):
    """The device root as a directory, with what the copy must skip beside what it keeps."""
    for stage, files in DEVICE_FILES.items():
        for path, pages in files:
            full = top + path
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(file_bytes(path, pages))
            os.utime(full, (LOG_TIMES.get(path, MTIME), LOG_TIMES.get(path, MTIME)))
    os.chmod(top + "/usr/bin/ls", 0o4755)
    os.symlink("ls", top + "/usr/bin/dir")
    os.symlink("/etc/config", top + "/etc/config-link")
    os.link(top + "/etc/config/device.conf", top + "/etc/config/device.conf.bak")
    os.mkfifo(top + "/etc/config/fifo")
    for d in ("dev", "proc/1", "sys/class", "bin", "tmp/ramdisk"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    os.mknod(top + "/dev/watchdog", 0o600 | stat.S_IFCHR, os.makedev(10, 130))
    os.symlink("/proc/self/fd", top + "/dev/fd")
    with open(top + "/proc/1/status", "w") as f:
        f.write("Name: init\n")
    with open(top + "/sys/class/power", "w") as f:
        f.write("off\n")
    os.symlink("busybox", top + "/bin/sh")
    with open(top + "/etc/fstab", "w") as f:
        f.write("/dev/mtdblock3 / jffs2 defaults 0 0\n")
    os.link(top + "/etc/fstab", top + "/etc/fstab.orig")
    with open(top + "/tmp/ramdisk/ud-left-over", "w") as f:
        f.write("x")


SKIPPED = {
    "/dev/watchdog": ("device", "device node"),
    "/dev/fd": ("symlink", "below /dev: the host's devices"),
    "/proc/1": ("dir", "below /proc: the kernel's process tree"),
    "/proc/1/status": ("file", "below /proc: the kernel's process tree"),
    "/sys/class": ("dir", "below /sys: the kernel's objects"),
    "/sys/class/power": ("file", "below /sys: the kernel's objects"),
    "/bin/sh": ("symlink", "the sandbox's own"),
    "/etc/fstab": ("file", "the sandbox's own"),
    "/etc/fstab.orig": ("hardlink", "hard link to /etc/fstab, which is skipped"),
    "/tmp/ramdisk/ud-left-over": ("file", "below /tmp/ramdisk: the ramdisk the sandbox mounts"),
}


# The merged /usr: the old kernel's modules are the space the run lacks.
MERGED_SHORT = 163840
MERGED_LINKS = {"/lib": "usr/lib", "/bin": "usr/bin", "/sbin": "/usr/sbin",
                "/var/log": "/data/log", "/home": "../proc/self"}


def stat_fields(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def descendants(pid):
    """The processes below pid, as the host's /proc shows them."""
    children = {}
    for name in os.listdir("/proc"):
        fields = name.isdigit() and stat_fields(int(name))
        if fields:
            children.setdefault(int(fields[1]), []).append(int(name))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def alive(pids):
    return [p for p in pids if (stat_fields(p) or ["Z"])[0] not in ("Z", "X")]


def tar_of(top, path, mode):
    with tarfile.open(path, mode) as archive:
        archive.add(top, arcname=".")
    return path


class RehearsalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rehearsal-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tree = os.path.join(self.dir, "device")
        make_tree(self.tree)

    def container(self, *header):
        validator = subprocess.run([os.environ["SANDBOX"], "--sample-validator"], check=True,
                                   stdout=subprocess.PIPE).stdout
        paths = []
        for i, data in enumerate([b"manifest\n", b"loader", validator, b"k" * 5000,
                                  b"d" * 3000]):
            paths.append(os.path.join(self.dir, "component%d" % i))
            with open(paths[-1], "wb") as f:
                f.write(data)
        out = os.path.join(self.dir, "sample.img")
        subprocess.run([os.environ["UPGRADE_PACK"], "create"] + list(header) + [out] + paths,
                       check=True,
                       stdout=subprocess.DEVNULL)
        return out

    def sandbox(self, *options, status=0, env=None):
        command = [os.environ["SANDBOX"], "--upgrader", os.environ["UPGRADER"],
                   "--root-size", ROOT_SIZE] + sandbox_script.gcov_options() + list(options)
        result = subprocess.run(command, capture_output=True, text=True, env=env)
        if status is None:  # the caller judges it
            self.assertIn(result.returncode, (0, 1), result.stderr)
        else:
            self.assertEqual(result.returncode, status, result.stderr)
        return result

    def run_json(self, *options):
        """The report of a run that upgraded or ended otherwise, the status telling which."""
        result = self.sandbox("--json", *options, status=None)
        report = json.loads(result.stdout)
        self.assertEqual(result.returncode, 0 if report["verdict"]["outcome"] == "upgraded" else 1,
                         report["verdict"])
        return report

    # --- the device root

    def test_device_root_forms(self):
        base = self.run_json("--no-upgrade-file")["final"]["free_space_before"]
        sources = [("directory", self.tree)] + [
            (form, tar_of(self.tree, os.path.join(self.dir, "root" + suffix), mode))
            for form, suffix, mode in (("tar", ".tar", "w"), ("gzip", ".tar.gz", "w:gz"),
                                       ("bzip2", ".tar.bz2", "w:bz2"),
                                       ("xz", ".tar.xz", "w:xz"))]
        pages = sum(pages_of(s) for s in DEVICE_FILES)
        for form, source in sources:
            with self.subTest(form=form):
                report = self.run_json("--no-upgrade-file", "--device-root", source)
                placed = report["device_root"]
                self.assertEqual(placed["form"], "directory" if form == "directory"
                                 else "tar archive")
                self.assertEqual({s["path"]: (s["kind"], s["reason"])
                                  for s in placed["skipped"]}, SKIPPED)
                # Every byte written: the files take their pages, the hard link none.
                self.assertEqual(report["final"]["free_space_before"], base - pages * PAGE)
                tree = {f["path"]: f for f in report["final"]["root"]}
                for stage, files in DEVICE_FILES.items():
                    for path, n in files:
                        self.assertEqual(tree[path]["size"], n * PAGE - 7, path)
                        self.assertEqual(tree[path]["mtime"], LOG_TIMES.get(path, MTIME), path)
                self.assertEqual(tree["/usr/bin/ls"]["mode"], "4755")
                self.assertEqual(tree["/usr/bin/dir"], dict(tree["/usr/bin/dir"],
                                                            kind="symlink", target="ls"))
                self.assertEqual(tree["/etc/config-link"]["target"], "/etc/config")
                self.assertEqual(tree["/etc/config/device.conf.bak"]["sha256"],
                                 tree["/etc/config/device.conf"]["sha256"])
                self.assertEqual(tree["/etc/config/fifo"]["kind"], "other")
                # The sandbox's own stay: its /bin/sh notes commands, its fstab mounts the
                # ramdisk, its /dev holds its own stand-in watchdog, never a device.
                self.assertEqual(report["final"]["dev"], ["log", "null", "watchdog", "zero"])
                self.assertNotEqual(tree["/bin/sh"].get("target"), "busybox")
                self.assertGreater(len(report["verdict"]["commands"]), 0)

    def test_merged_usr_root(self):
        # lib, bin and sbin lead into usr (sbin absolutely, which the sandbox, not chrooted,
        # must not take for the host's /usr/sbin), the logs into a data partition; the old
        # kernel's modules lie below usr/lib/modules, and freeing them is all the run needs.
        top = os.path.join(self.dir, "merged")
        old_modules = "/usr/lib/modules/2.6.35.3-00108-g29117d2/kernel/net.ko"
        for path, pages in ((old_modules, MERGED_SHORT // PAGE),
                            ("/usr/lib/modules/2.6.35.3/kernel/net.ko", 1),
                            ("/data/log/messages.12.gz", 1), ("/usr/bin/ls", 1)):
            os.makedirs(os.path.dirname(top + path), exist_ok=True)
            with open(top + path, "wb") as f:
                f.write(file_bytes(path, pages))
        os.makedirs(top + "/var")
        for path, target in MERGED_LINKS.items():
            os.symlink(target, top + path)
        source = tar_of(top, os.path.join(self.dir, "merged.tar.gz"), "w:gz")
        report = self.run_json("--device-root", source, "--free-space",
                               str(REQUIRED - MERGED_SHORT), self.container())
        self.assertIn("Successfully upgraded firmware\n",
                      [r["message"] for r in report["verdict"]["log"]])
        self.assertIn("rm -rf /lib/modules/2.6.35.3-00108-g29117d2/",
                      [c["text"] for c in report["verdict"]["commands"]])
        self.assertIn("Enough space created after clearing kernel modules\n", report["stdout"])
        tree = {f["path"]: f for f in report["final"]["root"]}
        for path, target in MERGED_LINKS.items():
            if path == "/home":
                continue
            self.assertEqual((tree[path]["kind"], tree[path]["target"]), ("symlink", target))
        self.assertNotIn(old_modules, tree)
        self.assertIn("/usr/lib/modules/2.6.35.3/kernel/net.ko", tree)
        self.assertIn("/data/log/messages.12.gz", tree)
        # The sandbox's shell and stand-ins went through the links; the device's ls is skipped
        # for the sandbox's applet of that name there. Only the link into /proc is skipped
        # for where it leads.
        self.assertIn("/usr/bin/sh", tree)
        self.assertIn("/usr/sbin/watchdog", tree)
        self.assertEqual(report["device_root"]["skipped"], [
            {"path": "/home", "kind": "symlink", "reason":
             "leads to /proc: the kernel's process tree"},
            {"path": "/usr/bin/ls", "kind": "file", "reason": "the sandbox's own"}])
        self.assertEqual(tree["/home"]["kind"], "dir")

    def test_device_root_refused(self):
        def archive(name, members, compress=None):
            path = os.path.join(self.dir, name)
            data = io.BytesIO()
            with tarfile.open(fileobj=data, mode="w") as out:
                for info, content in members:
                    out.addfile(info, io.BytesIO(content) if content is not None else None)
            with open(path, "wb") as f:
                f.write(compress(data.getvalue()) if compress else data.getvalue())
            return path

        def member(name, kind=tarfile.REGTYPE, data=b"x", link=""):
            info = tarfile.TarInfo(name)
            info.type, info.linkname = kind, link
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            return info, data if kind == tarfile.REGTYPE else None

        def zeros(size):
            info = tarfile.TarInfo("./var/big")
            info.size = size
            return info, bytes(size)

        def damaged(compress, at):
            # One bit changed in the compressed bytes: at, from the end (the checksum).
            def change(data):
                data = bytearray(compress(data))
                data[at] ^= 1
                return bytes(data)
            return change

        two_files = [member("./etc/a", data=b"a" * 5000), member("./etc/b", data=b"b" * 5000)]

        def bad_header(data):
            data = bytearray(data)
            data[512 * 11 + 100] ^= 0x10  # in the mode field of ./etc/b's header
            return bytes(data)

        cases = [
            ("absolute", [member("/etc/passwd")], None, "names an absolute path: '/etc/passwd'"),
            ("climbing out", [member("./etc/../../outside")], None,
             "names a path outside the tree: './etc/../../outside'"),
            ("below a link", [member("./data", tarfile.SYMTYPE, link="/etc"),
                              member("./data/passwd")], None,
             "the device root's /data/passwd lies below the symbolic link /data"),
            ("below a file", [member("./data"), member("./data/passwd")], None,
             "the device root's /data/passwd lies below /data, which is a file, not a "
             "directory"),
            ("below the sandbox's file", [member("./etc/fstab/x")], None,
             "the device root's /etc/fstab/x lies below /etc/fstab, which is a file"),
            ("hard link out", [member("./h", tarfile.LNKTYPE, link="../../etc/shadow")], None,
             "names a path outside the tree: '../../etc/shadow'"),
            ("hard link to nothing", [member("./h", tarfile.LNKTYPE, link="./etc/none")], None,
             "the device root's hard link /h names /etc/none, which the tree does not hold "
             "before it"),
            ("too large", [zeros(48 * 1024 * 1024)], None,
             "needs 50331648 bytes for its files, more than the "),
            ("gzip checksum", two_files, damaged(gzip.compress, -8),
             "could not be read: CRC check failed"),
            ("gzip cut short", two_files, lambda d: gzip.compress(d)[:-20],
             "could not be read: Compressed file ended before the end-of-stream marker"),
            ("xz checksum", two_files, damaged(lzma.compress, -20), "could not be read: "),
            ("bzip2 checksum", two_files, damaged(bz2.compress, -3), "could not be read: "),
            ("header", two_files, bad_header, "is damaged: the header at byte 5632 is not valid"),
        ]
        # Nothing may stay behind a refusal: the sandbox's temporary directories go to a
        # directory of the test's.
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        env = dict(os.environ, TMPDIR=temporary)

        def refused(options, message):
            result = self.sandbox("--no-upgrade-file", *options, status=2, env=env)
            self.assertIn(message, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertEqual(os.listdir(temporary), [])
            return result

        for name, members, compress, message in cases:
            with self.subTest(case=name):
                path = archive(name.replace(" ", "-") + ".tar", members, compress)
                result = refused(["--device-root", path], message)
                if name == "too large":
                    self.assertIn("of --root-size %d" % (40 * 1024 * 1024), result.stderr)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.dir, "nothing")
        for name, options, message in [
                ("missing", ["--device-root", missing], "no device root at %s" % missing),
                ("fifo", ["--device-root", fifo],
                 "the device root %s is a fifo, neither a directory nor a tar archive" % fifo),
                ("device", ["--device-root", "/dev/null"], "is a character device"),
                ("missing layout", ["--layout", missing],
                 "--layout %s could not be read: No such file or directory" % missing),
                ("root too small", ["--root-size", "1M"],
                 "the simulated root of --root-size 1048576 cannot hold the sandbox's own "
                 "utilities and stand-ins: give a larger --root-size"),
                ("root of no size", ["--root-size", "0"], "--root-size must be more than 0")]:
            with self.subTest(case=name):
                refused(options, message)

    def test_killed_outer_part_leaves_nothing(self):
        # A run that lasts: busybox's sleep as the upgrader. Whatever ends the outer part, the
        # inner part, its children and its temporary directory must go with it.
        temporary = os.path.join(self.dir, "tmp")
        os.mkdir(temporary)
        env = dict(os.environ, TMPDIR=temporary)
        for how in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=how.name):
                outer = subprocess.Popen(
                    [os.environ["SANDBOX"], "--upgrader", shutil.which("busybox"), "--argv0",
                     "sleep", "--feeder", "60", "--no-upgrade-file", "--no-feeder-file"],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=outer: p.poll() is None and p.kill())
                deadline = time.monotonic() + 60
                while not [p for p in descendants(outer.pid) if command_of(p)[:1] == ["sleep"]]:
                    self.assertLess(time.monotonic(), deadline, "the upgrader did not start")
                    time.sleep(0.05)
                left = descendants(outer.pid)
                outer.send_signal(how)
                _, stderr = outer.communicate()
                if how == signal.SIGINT:  # Ctrl-C: one line, no traceback
                    self.assertEqual((outer.returncode, stderr),
                                     (130, b"sandbox: interrupted; no report\n"))
                deadline = time.monotonic() + 20
                while (alive(left) or os.listdir(temporary)) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(alive(left), [])
                self.assertEqual(os.listdir(temporary), [])

    # --- the page

    def rehearsal(self, short_pages, *options, status=0):
        """The text report and the page of a run on the device root, short_pages pages short of
        the space gate; status: the sandbox's, 0 when it upgrades."""
        source = tar_of(self.tree, os.path.join(self.dir, "root.tar.gz"), "w:gz")
        page = os.path.join(self.dir, "rehearsal.html")
        result = self.sandbox("--device-root", source, "--free-space",
                              str(REQUIRED - short_pages * PAGE), "--html", page, *options,
                              self.container(), status=status)
        return result.stdout, page

    def test_text_report_of_the_stages(self):
        short = pages_of("static") + pages_of("modules") + 1
        text, page = self.rehearsal(short)
        end_y, required_y = self.end_point(page, GOOD_COLOUR)
        self.assertLess(end_y, required_y)
        free = REQUIRED - short * PAGE
        lines = text.splitlines()
        start = lines.index("Clean-up, stage by stage (%d bytes required):" % REQUIRED)
        after_static = free + pages_of("static") * PAGE
        after_modules = after_static + pages_of("modules") * PAGE
        after_logs = after_modules + 2 * PAGE  # messages.12 is the older log: two pages
        html = "    removed /usr/share/gtk-doc/html/%s (file, %d bytes, %d freed)"
        # In the order they went: rm -rf empties a directory (in its own order) before it
        # removes it, and the upgrader unlinks its list after the commands.
        self.assertEqual(lines[start + 1], "  %s: %d bytes free after it, %d short"
                         % (STATIC_LINE, after_static, REQUIRED - after_static))
        self.assertEqual(set(lines[start + 2:start + 4]),
                         {html % (PLANTED + ".html", PAGE - 7, PAGE),
                          html % ("index.html", 3 * PAGE - 7, 3 * PAGE)})
        self.assertEqual(lines[start + 4:start + 8], [
            "    removed /usr/share/gtk-doc/html (dir, 0 bytes, 0 freed)",
            "    removed /usr/share/gtk-doc (dir, 0 bytes, 0 freed)",
            "    removed /web/config/ifaces-dmz.asp (file, %d bytes, %d freed)"
            % (2 * PAGE - 7, 2 * PAGE),
            "  %s: %d bytes free after it, %d short" % (MODULES_LINE, after_modules,
                                                       REQUIRED - after_modules),
        ])
        self.assertIn("  %s: %d bytes free after it, enough" % (LOGS_LINE, after_logs), lines)
        self.assertIn("    removed /var/log/messages.12.gz (file, %d bytes, %d freed)"
                      % (2 * PAGE - 7, 2 * PAGE), lines)
        self.assertIn("  Enough space created after clearing old logs", lines)
        self.assertIn("  verdict:      upgraded: the validator accepted the staged components",
                      lines)

        text = self.sandbox("--free-space", str(REQUIRED), self.container()).stdout
        self.assertIn("Clean-up: not needed, no stage ran (%d bytes free at the start, %d "
                      "required)" % (REQUIRED, REQUIRED), text.splitlines())

    def browser(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            if os.environ.get("CI") == "true":
                self.fail("chromium is missing, and CI must open the page (tools/install-deps)")
            raise unittest.SkipTest("chromium is not installed (tools/install-deps)")
        return [chromium, "--headless", "--no-sandbox", "--disable-gpu",
                "--hide-scrollbars", "--user-data-dir=" + os.path.join(self.dir, "profile")]

    def dom(self, path):
        dom = subprocess.run(self.browser() + ["--dump-dom", "file://" + path],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(dom.returncode, 0, dom.stderr)
        reader = DomReader()
        reader.feed(dom.stdout)
        return reader

    def chart_boxes(self, page):
        """The chart of the page as Chromium lays it out: its size and the box of each text (its
        class, text, x, y, width, height). The page runs no script, so the chart is measured on a
        page of the test's own that holds the same SVG."""
        with open(page, encoding="utf-8") as f:
            text = f.read()
        svg = text[text.index("<svg"):text.index("</svg>") + len("</svg>")]
        measure = os.path.join(self.dir, "measure.html")
        with open(measure, "w", encoding="utf-8") as f:
            f.write('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body '
                    'style="margin:0">%s<pre id="boxes"></pre><script>'
                    "const svg = document.querySelector('svg');"
                    "const boxes = [...svg.querySelectorAll('text')].map(t => {"
                    "  const b = t.getBBox();"
                    "  return [t.getAttribute('class'), t.textContent, b.x, b.y, b.width,"
                    "          b.height]; });"
                    "document.getElementById('boxes').textContent = JSON.stringify("
                    "  [svg.width.baseVal.value, svg.height.baseVal.value, boxes]);"
                    "</script></body></html>" % svg)
        return json.loads(self.dom(measure).by_id["boxes"])

    def check_chart(self, page, end_colour):
        """No two labels of the chart meet and each lies inside it; free space is labelled in
        MiB; the end point has end_colour, whatever its height."""
        width, height, boxes = self.chart_boxes(page)
        self.assertTrue(boxes)
        for n, (cls, text, x, y, w, h) in enumerate(boxes):
            self.assertGreater(w, 0, text)
            self.assertTrue(0 <= x and x + w <= width and 0 <= y and y + h <= height,
                            (text, x, y, w, h, width, height))
            for other in boxes[n + 1:]:
                _, text2, x2, y2, w2, h2 = other
                apart = x + w <= x2 or x2 + w2 <= x or y + h <= y2 or y2 + h2 <= y
                self.assertTrue(apart, "%r (%s) meets %r (%s)"
                                % (text, (x, y, w, h), text2, (x2, y2, w2, h2)))
        for cls, text, *_ in boxes:
            if cls in ("tick", "value"):
                self.assertRegex(text, r"^\d+(\.\d+)? MiB", cls)
        return self.end_point(page, end_colour)

    def end_point(self, page, colour):
        """The height of the chart's end point, which must have colour, and of the line of the
        requirement."""
        reader = read_page(page)
        end = [a for t, a in reader.tags if t == "circle" and "end" in a["class"].split()]
        self.assertEqual(len(end), 1)
        self.assertEqual(end[0]["fill"], colour)
        required = [a for t, a in reader.tags if t == "line" and a.get("class") == "required"]
        return float(end[0]["cy"]), float(required[0]["y1"])

    def test_page_in_chromium(self):
        self.browser()
        # Every stage runs and space stays short: the page of a failure, with four stages.
        short = sum(pages_of(s) for s in ("static", "modules", "logs")) + 1
        _, page = self.rehearsal(short, status=1)
        screenshot = os.environ.get("REHEARSAL_SCREENSHOT") or os.path.join(self.dir, "p.png")
        shot = subprocess.run(self.browser() + ["--screenshot=" + screenshot,
                                                "--window-size=1000,1000", "file://" + page],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        reader = self.dom(page)
        tags = [tag for tag, _ in reader.tags]
        # Nothing to run and nothing fetched: no script, no frame or object, no outside URL, and
        # a policy that forbids them. A script that ran would have changed the title.
        for forbidden in ("script", "iframe", "object", "embed", "link", "img"):
            self.assertNotIn(forbidden, tags)
        self.assertFalse([attrs for _, attrs in reader.tags
                          if any(k.startswith("on") or (v or "").startswith(("http", "//"))
                                 for k, v in attrs.items() if k != "xmlns")])
        policies = [attrs["content"] for tag, attrs in reader.tags if tag == "meta" and
                    attrs.get("http-equiv", "").lower() == "content-security-policy"]
        self.assertEqual(len(policies), 1)
        self.assertIn("default-src 'none'", policies[0])
        self.assertNotIn("script-src", policies[0])
        self.assertEqual(reader.by_id["verdict-title"], "not enough space")
        self.assertEqual(reader.by_id["outcome"], "not-enough-space")
        self.assertEqual(reader.by_id["exit-status"], "0")
        self.assertIn("Upgrader rehearsal: not enough space", "".join(reader.text))

        free = REQUIRED - short * PAGE
        table = reader.by_id["removed"]
        for n, (line, stage) in enumerate(((STATIC_LINE, "static"), (MODULES_LINE, "modules"),
                                           (LOGS_LINE, "logs"), (EXTRA_LINE, None))):
            freed = pages_of(stage) * PAGE if stage else 0
            free += freed
            self.assertEqual(reader.by_id["stage-%d" % n], "%s%d bytes free after%d bytes%d bytes "
                             "short" % (line, free, freed, REQUIRED - free))
            for path, _ in DEVICE_FILES.get(stage, []):
                self.assertIn(path, table)
        # The logs as they went, oldest first across the families, not by name.
        self.assertEqual([r for r in reader.of_class("removed", inside="removed") if "log" in r],
                         ["/var/log/messages.12.gz%d bytes%d bytesfile" % (2 * PAGE - 7, 2 * PAGE),
                          "/home/logs/log-00003.txt.gz%d bytes%d bytesfile" % (PAGE - 7, PAGE)])
        # The planted name is text in the table, not an element.
        self.assertIn("/usr/share/gtk-doc/html/%s.html" % PLANTED, table)
        self.assertIn("Space stayed short after the last stage.", reader.by_id["closing"])
        # The chart: each point and the line of the requirement.
        svg = [attrs for tag, attrs in reader.tags if tag == "circle"]
        self.assertEqual(len(svg), 6)  # the start, four stages, the end
        self.assertIn("required by the space gate: 25.00 MiB (26,214,400 bytes)",
                      reader.by_id["free-space"])
        self.check_chart(page, BAD_COLOUR)

    def test_page_of_hostile_names(self):
        """A real run on a tree whose names hold undecodable bytes, a newline and names that
        would read alike, with a long list of removals; the validator fails after a clean-up
        that made enough space."""
        self.browser()
        html_dir = os.path.join(self.tree, "usr/share/gtk-doc/html")
        for name in HOSTILE:
            with open(os.path.join(os.fsencode(html_dir), name), "wb") as f:
                f.write(b"x")
        for i in range(LONG):
            with open(os.path.join(html_dir, "page-%03d.html" % i), "wb") as f:
                f.write(b"y" * 100)
        container = self.container("--text8", "K4NNN-4.2", "--number64", "42")
        page = os.path.join(self.dir, "hostile.html")
        report = json.loads(self.sandbox(
            "--json", "--device-root", self.tree, "--free-space", str(REQUIRED - PAGE),
            "--validator-status", "1", "--html", page, container, status=1).stdout)
        with open(page, "rb") as f:
            f.read().decode("utf-8")  # strict: valid UTF-8 whatever the names hold

        reader = self.dom(page)
        stage = report["cleanup"]["stages"][0]
        self.assertEqual(stage["line"], STATIC_LINE)
        removed = stage["removed"]
        self.assertGreater(len(removed), LONG)
        # The full list, folded: one row per removal, each its own text, the hostile names
        # with visible escapes.
        rows = reader.of_class("path", inside="all-removed-0")
        self.assertEqual(len(rows), len(removed))
        self.assertEqual(len(set(rows)), len(rows))
        for name, text in HOSTILE.items():
            self.assertEqual(rows.count("/usr/share/gtk-doc/html/" + text), 1, text)
        self.assertTrue(reader.by_id["all-removed-0"].startswith(
            "all %d removals of this stage in the order they happened, %d bytes, %d freed"
            % (len(removed), sum(r["size"] for r in removed), stage["freed_bytes"])))
        # In the record's order, each with what it freed: a file of 100 bytes frees its page.
        self.assertEqual(reader.of_class("freed", inside="all-removed-0"),
                         ["%d bytes" % r["freed"] for r in removed])
        self.assertEqual([r for r in rows if "/page-" in r],
                         [r["path"] for r in removed if "/page-" in r["path"]])
        # Above it, the groups: the directory the stage removed whole, and the other file.
        below = [r for r in removed if r["path"].startswith("/usr/share/gtk-doc")]
        groups = reader.of_class("group", inside="removed")
        self.assertEqual(groups, [
            "/usr/share/gtk-doc/%d bytes%d bytesthe directory and all below it: %d"
            % (sum(r["size"] for r in below), sum(r["freed"] for r in below), len(below)),
            "/web/config/%d bytes%d bytesentries in it: 1" % (2 * PAGE - 7, 2 * PAGE)])
        self.assertEqual(sum(r["freed"] for r in below), (LONG + len(HOSTILE) + 4) * PAGE)

        # The upgrade file, its header as upgrade-pack reads it.
        with open(container, "rb") as f:
            data = f.read()
        self.assertEqual(reader.by_id["upgrade-file-name"], container)
        self.assertEqual(reader.by_id["upgrade-file-size"], str(len(data)))
        self.assertEqual(reader.by_id["upgrade-file-sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(reader.by_id["header-text8"], '"K4NNN-4.2" and 23 NUL')
        self.assertEqual(reader.by_id["header-number64"], "42")
        self.assertEqual(reader.by_id["header-fileSize"], str(len(data) - 6 * 128))

        # Space was enough, the run still failed: the end point above the line, and red.
        self.assertEqual((reader.by_id["verdict-title"], reader.by_id["outcome"],
                          reader.by_id["verdict-detail"]),
                         ("validator failed", "validator-failed",
                          "Firmware validation failed with status 1"))
        end_y, required_y = self.check_chart(page, BAD_COLOUR)
        self.assertLess(end_y, required_y)


def main():
    return sandbox_script.run("RehearsalTest", "the rehearsal tests",
                              ("SANDBOX", "UPGRADER", "UPGRADE_PACK"))


if __name__ == "__main__":
    sys.exit(main())
