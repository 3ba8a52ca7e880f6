#!/usr/bin/env python3
"""End-to-end tests of what the upgrader's reader accepts and rejects, and of the staging: the
upgrade file found or not in the ramdisk, containers broken or cut short, too few or too large
components, and the upgrade file changed between its verification and its extraction. The
fixture and the environment: tests/support/end_to_end.py.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... container_test.py NAME
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
import end_to_end  # noqa: E402
from end_to_end import (DEBUG, ERR, EXTRACTION_TARGETS, HEADER, NOT_FOUND, STAGING,  # noqa: E402
                        START, SUCCESS, VICTIM, VICTIM_BYTES, WATCHDOG, commands_of,
                        payload_offset, preparation, sha256)

SEVERAL = 'Unable to choose an upgrade file: 2 entries in /tmp/ramdisk/ begin with "ud"\n'

# --- the upgrade file changed between its verification and its extraction

PWNED = "/etc/pwned"
# Written at the start of a comment line of the validator or of the database (which the test's
# validator sources): the line becomes the command, the rest of it a comment.
TOUCH_PWNED = b"touch /etc/pwned #"
SHEBANG = b"#!/bin/sh\n"
DB_ROW = 32
CHANGED_DB_ROW = 50
# Where TOUCH_PWNED goes in each component's payload: the validator's first comment line, a row
# of the database.
CHANGE_POSITION = {2: len(SHEBANG), 4: CHANGED_DB_ROW * DB_ROW}
NOT_VERIFIED = "Upgrade file %s is not the file that was verified"
COMPONENT_CHANGED = "Component %d changed since it was verified"


def with_pwned(data, position):
    return data[:position] + TOUCH_PWNED + data[position + len(TOUCH_PWNED):]


class ContainerTest(end_to_end.UpgraderTest):
    # --- the upgrade file in the ramdisk

    def test_no_upgrade_file(self):
        cases = [
            ("--no-upgrade-file",),
            # Not "ud" at the start of the name, case-sensitively.
            ("--upgrade-name", "Ud{N}.img"),
            ("--upgrade-name", "xud{N}.img"),
            # A stale name is removed before the scan.
            ("--upgrade-name", "ud{N-5}.img"),
        ]
        for options in cases:
            with self.subTest(options=options):
                report = self.sandbox(*options)
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertLog(report, [(ERR, START), (ERR, NOT_FOUND)])
                self.assertEnded(report, status=0)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertTrue(final["wait_marker"])
                self.assertEqual(final["validator_calls"], [])
                self.assertNotIn("Upgrade file size", report["stdout"])

    def test_name_cut_at_31_characters(self):
        # 17 characters of the name fit the 32-byte path buffer behind "/tmp/ramdisk//".
        report = self.sandbox("--upgrade-name", "ud{N}-abcdefg")
        self.assertEqual(len(os.path.basename(report["upgrade_file"])), 17)
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        for name in ("ud{N}-abcdefgh", "ud{N}%n%s%x%n-format"):
            with self.subTest(name=name):
                report = self.sandbox("--upgrade-name", name)
                full = os.path.basename(report["upgrade_file"])
                cut = "/tmp/ramdisk//" + full[:17]
                self.assertEqual(len(cut), 31)
                self.assertLog(report, [(ERR, START), (ERR, "Unable to parse file: Couldn't open "
                                         "file %s: error: No such file or directory\n" % cut)])
                self.assertEnded(report, status=0)
                self.assertIn(report["upgrade_file"],
                              [f["path"] for f in report["final"]["ramdisk"]])

    def test_several_ud_entries_are_all_refused(self):
        # The container and an empty file, both named "ud...": any process may add a valid
        # container of its own beside the device's, so with more than one the run takes none,
        # in whichever order the directory yields them, and reads and deletes neither.
        container = self.pack(self.components)
        good = {"path": "/tmp/ramdisk/ud{N}-good", "from": container}
        empty = {"path": "/tmp/ramdisk/ud{N+1}-empty"}
        with open(container, "rb") as f:
            container_digest = sha256(f.read())
        for entries in ([good, empty], [empty, good]):
            layout = os.path.join(self.dir, "layout.json")
            with open(layout, "w") as f:
                json.dump(entries, f)
            report = self.sandbox("--layout", layout, "--no-upgrade-file", container="")
            order = [n for n in report["ramdisk_order_before"] if n.startswith("ud")]
            self.assertEqual(len(order), 2)
            with self.subTest(order=order):
                self.assertLog(report, [(ERR, START), (ERR, SEVERAL)])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                left = [f for f in report["final"]["ramdisk"]
                        if f["path"].startswith("/tmp/ramdisk/ud")]
                self.assertEqual(len(left), 2)
                self.assertIn(container_digest, [f["sha256"] for f in left])

    def test_fifo_as_the_upgrade_file(self):
        # A fifo, or a link to one, where the upgrade file is looked for: the reader must not
        # wait for a writer, and the run ends as for any unreadable container.
        victim = {"path": VICTIM, "content": VICTIM_BYTES.decode()}
        cases = {
            "fifo": [{"path": "/tmp/ramdisk/ud{N}.img", "kind": "fifo"}],
            "link to a fifo": [{"path": "/tmp/ramdisk/pipe", "kind": "fifo"},
                               {"path": "/tmp/ramdisk/ud{N}.img", "kind": "symlink",
                                "target": "/tmp/ramdisk/pipe"}],
        }
        for what, entries in cases.items():
            with self.subTest(what=what):
                report = self.sandbox("--layout", self.layout([victim] + entries),
                                      "--no-upgrade-file", container="")
                self.assertLog(report, [(ERR, START), (ERR, "Unable to parse file: Unable to "
                                                            "read header bytes\n")])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                self.assertVictimUnchanged(report)

    # --- the container's contents and their staging

    def test_container_rejected(self):
        good = self.pack(self.components)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        payload_flipped = bytearray(data)
        payload_flipped[128 + 128 + 3] ^= 1  # inside the payload of component 0
        header_flipped = bytearray(data)
        header_flipped[100] ^= 1  # reserved bytes of the file header
        cases = [
            ("payload", bytes(payload_flipped), "Header MD5 check failed"),
            ("file header", bytes(header_flipped), "Unable to parse header"),
            ("truncated header", bytes(data[:100]), "Unable to read header bytes"),
            ("cut inside a payload", bytes(data[:len(data) - 10]), "Unable to read bytes"),
        ]
        for what, content, message in cases:
            with self.subTest(what=what):
                path = os.path.join(self.dir, "bad.img")
                with open(path, "wb") as f:
                    f.write(content)
                report = self.sandbox(container=path)
                self.assertLog(report, [(ERR, START),
                                        (ERR, "Unable to parse file: %s\n" % message)])
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=0)
                final = report["final"]
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                ramdisk = {f["path"]: f for f in final["ramdisk"]}
                self.assertEqual(ramdisk[report["upgrade_file"]]["sha256"], sha256(content))
                self.assertEqual(final["extracted"], [])

    def test_fewer_than_five_components(self):
        for count in (2, 3, 4):
            with self.subTest(components=count):
                components = self.components[:count]
                report = self.sandbox(container=self.pack(components))
                self.assertLog(report, [(ERR, START),
                                        (DEBUG, "Unable to extract files: Invalid offset\n")])
                # Nothing unmounted, mounted, moved or validated.
                self.assertEqual(commands_of(report),
                                 preparation(report["stamp"]) +
                                 ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                self.assertEnded(report, status=1)
                final = report["final"]
                extracted = {f["path"]: f["sha256"] for f in final["extracted"]}
                expected = {}
                for index, path in ((2, "/tmp/fs-validator"), (3, "/tmp/kernel_image")):
                    if index < count:
                        expected[path] = sha256(components[index])
                self.assertEqual(extracted, expected)
                self.assertEqual(len([l for l in self.stdout_lines(report)
                                      if l.startswith("Bytes to extract ")]), count - 2)
                self.assertEqual(report["verdict"]["marker_at_end"], "present")
                self.assertIn(report["upgrade_file"], [f["path"] for f in final["ramdisk"]])
                self.assertEqual(len(final["ramdisk_mounts"]), 1)
                self.assertNotIn("size=30720k", final["ramdisk_mounts"][0]["options"])

    def test_components_larger_than_the_ramdisk(self):
        # Verified, extracted, and more than the 30 MiB tmpfs holds: the move of the database is
        # cut short by the full ramdisk. Nothing is validated, the marker stays, and the
        # components leave "/".
        components = self.components[:3] + [os.urandom(20 << 20), os.urandom(12 << 20)]
        report = self.sandbox("--root-size", "96M", container=self.pack(components))
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING[:-1] +
                         ["pkill -9 'wd-feeder'", WATCHDOG])
        got = report["verdict"]["log"][-1]["message"]
        self.assertTrue(got.startswith("Unable to stage /tmp/ramdisk/filesystem.db: "), got)
        self.assertLog(report, [(ERR, START), (ERR, got)])
        self.assertEnded(report, status=1)
        final = report["final"]
        self.assertEqual(final["validator_calls"], [])
        self.assertEqual(report["verdict"]["marker_at_end"], "present")
        self.assertEqual(final["extracted"], [])

    # --- the upgrade file changed after its verification

    def skip_unless_calls_watched(self):
        if os.environ.get("UPGRADER_EMULATOR"):
            result = subprocess.run(
                self.sandbox_command(("--change-after-verify", "inplace:0:00"), None,
                                     floor_record=False), capture_output=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn(b"--change-after-verify needs a native upgrader", result.stderr)
            self.skipTest("the change falls at one of the upgrader's own calls; under emulation "
                          "they are the emulator's, and the sandbox refuses")

    def change_components(self):
        """The sample's components, with a validator that begins with a comment line and
        sources the database (its second argument), whose rows are comment lines: TOUCH_PWNED
        at CHANGE_POSITION turns either into a command."""
        validator = (SHEBANG + b"#" + b" " * 30 + b"\n" + b'. "$2"\n' +
                     self.validator[len(SHEBANG):])
        database = b"".join((b"# row %d" % i).ljust(DB_ROW - 1) + b"\n" for i in range(100))
        return self.components[:2] + [validator, self.components[3], database]

    def assertChanged(self, report, form):
        change = report["change_after_verify"]
        self.assertEqual((change["form"], change["made"], change["at_open"]), (form, True, 2))
        self.assertEqual(change["path"], "/tmp/ramdisk//" + os.path.basename(
            report["upgrade_file"]))
        self.assertIn({"at": change["at"], "kind": "change"},
                      [{"at": e["at"], "kind": e["kind"]} for e in report["timeline"]])

    def assertNotPwned(self, report):
        self.assertNotIn(PWNED, [f["path"] for f in report["final"]["root"]])

    def test_change_after_verification(self):
        # Another file renamed onto the upgrade file's name, or the file's own bytes rewritten,
        # after the verification and before the first extraction: nothing changed is staged or
        # run, and what was extracted before the changed component stays in /tmp.
        self.skip_unless_calls_watched()
        components = self.change_components()
        sound = self.pack(components)
        for form in ("rename", "inplace"):
            for index in (2, 4):
                with self.subTest(form=form, component=index):
                    changed = list(components)
                    changed[index] = with_pwned(components[index], CHANGE_POSITION[index])
                    if form == "rename":
                        # Sound in itself, with the same layout.
                        change = "rename:" + self.pack(changed, "other.img")
                        extracted = []
                    else:
                        offset = payload_offset(components, index) + CHANGE_POSITION[index]
                        change = "inplace:%d:%s" % (offset, TOUCH_PWNED.hex())
                        extracted = EXTRACTION_TARGETS[:index - 2]
                    report = self.sandbox("--change-after-verify", change, container=sound)
                    self.assertChanged(report, form)
                    reason = (NOT_VERIFIED % ("/tmp/ramdisk//" +
                                              os.path.basename(report["upgrade_file"]))
                              if form == "rename" else COMPONENT_CHANGED % index)
                    self.assertLog(report, [(ERR, START),
                                            (DEBUG, "Unable to extract files: %s\n" % reason)])
                    self.assertEqual(commands_of(report),
                                     preparation(report["stamp"]) +
                                     ["'/tmp/wd-feeder' &", "pkill -9 'wd-feeder'", WATCHDOG])
                    self.assertEnded(report, status=1)
                    final = report["final"]
                    self.assertEqual(final["validator_calls"], [])
                    self.assertEqual(report["verdict"]["marker_at_end"], "present")
                    self.assertNotPwned(report)
                    self.assertEqual(
                        {f["path"]: f["sha256"] for f in final["extracted"]},
                        {path: sha256(components[2 + EXTRACTION_TARGETS.index(path)])
                         for path in extracted})

    def test_change_the_upgrader_never_reads(self):
        # A byte after the last component changed in place: the upgrade goes on as before.
        self.skip_unless_calls_watched()
        components = self.change_components()
        container = self.pack(components)
        with open(container, "ab") as f:
            f.write(b"trailing bytes, never read\n")
        end = HEADER + sum(HEADER + len(c) for c in components)
        offset = end + 3
        report = self.sandbox("--change-after-verify", "inplace:0x%x:58" % offset,
                              container=container)
        self.assertChanged(report, "inplace")
        self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
        self.assertEqual(commands_of(report),
                         preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] + STAGING +
                         ["rm /etc/upgrade_started", "pkill -9 'wd-feeder'", WATCHDOG])
        self.assertEnded(report, status=1)
        final = report["final"]
        self.assertEqual(report["verdict"]["marker_at_end"], "absent")
        self.assertEqual({f["path"]: f["sha256"] for f in final["ramdisk"]},
                         {"/tmp/ramdisk/" + os.path.basename(path): sha256(components[2 + i])
                          for i, path in enumerate(EXTRACTION_TARGETS)})
        self.assertNotPwned(report)

    def test_change_whose_moment_never_comes(self):
        # A container rejected at its verification is never opened again: the report says that
        # the change was not made, and after how many openings.
        self.skip_unless_calls_watched()
        components = self.change_components()
        container = self.pack(components)
        with open(container, "r+b") as f:
            f.seek(payload_offset(components, 3))
            f.write(b"\xff")
        report = self.sandbox("--change-after-verify",
                              "inplace:%d:%s" % (payload_offset(components, 2),
                                                 TOUCH_PWNED.hex()), container=container)
        self.assertLog(report, [(ERR, START),
                                (ERR, "Unable to parse file: Header MD5 check failed\n")])
        change = report["change_after_verify"]
        self.assertEqual((change["made"], change["opens"], change["at"]), (False, 1, None))
        self.assertNotIn("change", [e["kind"] for e in report["timeline"]])
        self.assertEqual(report["verdict"]["exit_status"], 0)

    def test_change_after_verification_refused(self):
        # A one-line refusal, exit status 2, before anything runs.
        cases = [
            ("rename:", "rename: no FILE given"),
            ("rename:/nonexistent/other.img", "rename: no file at /nonexistent/other.img"),
            ("rename:/", "rename: / is not a regular file"),
            ("inplace:12", "inplace: expected OFFSET:HEX"),
            ("inplace:0x:00", "inplace: OFFSET must be decimal or 0x hexadecimal"),
            ("inplace:-1:00", "inplace: OFFSET must be decimal or 0x hexadecimal"),
            ("inplace:12:", "inplace: no HEX bytes given"),
            ("inplace:12:abc", "inplace: HEX must have an even number of digits"),
            ("inplace:12:0g", "inplace: HEX must be hexadecimal digits"),
            ("truncate:12", "takes rename:FILE or inplace:OFFSET:HEX"),
        ]
        for argument, message in cases:
            with self.subTest(argument=argument):
                result = subprocess.run(
                    self.sandbox_command(("--change-after-verify", argument), None,
                                         floor_record=False), capture_output=True)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("sandbox: --change-after-verify " + message, lines[0])


if __name__ == "__main__":
    sys.exit(end_to_end.main("ContainerTest", "the end-to-end tests of the container"))
