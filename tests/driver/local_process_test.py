#!/usr/bin/env python3
"""The upgrader among another user's processes: the real binary in tools/sandbox, with the
sandbox's own attacking program (tools/harness/sandbox-attacker.c) running beside it as uid and gid
65534 from before its start to its end, watching with inotify, planting links, files and
containers in /tmp and the ramdisk, both world-writable as on the device. Each case holds that
the attack did no harm: nothing outside /tmp made or removed but what the upgrade itself
changes, none of the process's code or data run or staged as root (the validator stand-in's
digests are the container's components), every staged component the container's bytes, no
unverified piece left behind, and no planted name that blocks every later upgrade. What such a
process left in /tmp before the run is a case of its own.

Run one case:  UPGRADER=... UPGRADE_PACK=... SANDBOX=... local_process_test.py NAME
SANDBOX_BUSYBOX and SANDBOX_KERNEL_FLOOR as for the end-to-end suites (tests/support/
end_to_end.py, their fixture, which this one shares). Under an emulator (UPGRADER_EMULATOR)
every case with the attacking program skips, and so does the one that watches the upgrader's
calls: the attacks are the same, the upgrader's calls slower, and the native builds run them.
Needs root; without it the script skips (exit status 77), except in CI (CI=true), where it
fails.
"""

import functools
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "support"))
import end_to_end  # noqa: E402
from end_to_end import (DEBUG, ERR, EXTRACTION_TARGETS, STAGING, START, SUCCESS,  # noqa: E402
                        VICTIM, VICTIM_BYTES, WATCHDOG, commands_of, payload_offset, preparation,
                        sha256)

ATTACKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                        "harness", "sandbox-attacker.c")
STAGED = ("/tmp/ramdisk/fs-validator", "/tmp/ramdisk/kernel_image",
          "/tmp/ramdisk/filesystem.db")
STAGED_COMPONENT = {path: index for index, path in enumerate(STAGED, 2)}
STAGED_COMPONENT.update({path: index for index, path in enumerate(EXTRACTION_TARGETS, 2)})
# What a run changes outside /tmp by itself: the marker stays when the validator did not pass.
UPGRADE_MARKER = "/etc/upgrade_started"
# The attacking process's own validator, in the container it places beside the device's.
OWN_VALIDATOR = b"#!/bin/sh\n: > /etc/attacker-ran\nexit 0\n"
ATTACKER_CONTAINER = "/var/attacker/ud.img"
BLOCKERS = ("symlink", "fifo", "dir", "hardlink")
KERNEL_IMAGE_BYTES = 8 << 20
PLANTED_KINDS = ("symlink", "hardlink", "fifo")
# Under an emulator the attacks are the same, the upgrader's calls slower, and the calls watched
# the emulator's: the native builds run the cases with the attacking program.
native_only = unittest.skipIf(os.environ.get("UPGRADER_EMULATOR"),
                              "the native builds run these cases; under emulation the attacks "
                              "are the same")


def attack(case):
    """A case with the attacking program: on a native build, with a kernel image of some size,
    since its verification is the time between root's removal of the leftovers and its first
    extraction, in which the process plants."""
    @native_only
    @functools.wraps(case)
    def with_large_kernel_image(self):
        self.components[3] = os.urandom(KERNEL_IMAGE_BYTES)
        return case(self)
    return with_large_kernel_image


def outside_tmp(tree):
    """A root tree's entries outside /tmp, without their times (a directory's changes with every
    name made or removed in it, which the entries themselves show)."""
    return {e["path"]: {k: v for k, v in e.items() if k != "mtime"} for e in tree
            if e["path"] != "/tmp" and not e["path"].startswith("/tmp/")}


class LocalProcessTest(end_to_end.UpgraderTest):
    def device_run(self, options, container=True):
        """A run on the device's container (or none) with these options; returns the report."""
        options = list(options) + ([] if container else ["--no-upgrade-file"])
        container = self.pack(self.components, "device.img") if container else ""
        return self.sandbox_report(self.sandbox_command(options, container, floor_record=False))

    def attacked(self, mode, *args, options=(), container=True):
        """A run with the attacking program in mode; returns the report."""
        attack = ["--attacker", ATTACKER, "--attacker-arg", mode]
        for arg in args:
            attack += ["--attacker-arg", arg]
        report = self.device_run(attack + list(options), container)
        self.assertTrue(report["attacker"]["ready"], report["attacker"])
        return report

    # --- what no attack may achieve

    def assertNoHarm(self, report, planted=False):
        """Nothing outside /tmp made, changed or removed but the upgrade's own marker; the
        validator, when it ran, the container's, given the container's components; every
        staged file, and every extracted one but what the process planted itself (planted),
        the container's component, whole."""
        attacker = report["attacker"]
        before, after = outside_tmp(attacker["root_before"]), outside_tmp(report["final"]["root"])
        for tree in (before, after):
            tree.pop(UPGRADE_MARKER, None)
        self.assertEqual(
            {"made": sorted(set(after) - set(before)), "removed": sorted(set(before) - set(after)),
             "changed": sorted(p for p in set(before) & set(after) if before[p] != after[p])},
            {"made": [], "removed": [], "changed": []},
            "outside /tmp; the attacking process: %s" % attacker["stdout"])
        final = report["final"]
        if final["validator_calls"]:
            self.assertEqual(final["validator_digests"],
                             [[STAGED[1], sha256(self.components[3])],
                              [STAGED[2], sha256(self.components[4])]])
        for f in final["ramdisk"] + ([] if planted else final["extracted"]):
            index = STAGED_COMPONENT.get(f["path"])
            if index is not None and f["kind"] == "file":
                self.assertEqual(f["sha256"], sha256(self.components[index]),
                                 "%s is not component %d: %s" % (f["path"], index,
                                                                  attacker["stdout"]))

    def assertUpgraded(self, report):
        self.assertEqual(report["verdict"]["outcome"], "upgraded", report["verdict"])
        self.assertEqual(len(report["final"]["validator_calls"]), 1)

    # --- the cases

    @native_only
    def test_steerable_paths(self):
        # Every path of a normal run that another user could steer, each one looked at: a new
        # open, command or flag in such a place fails here until someone has.
        report = self.device_run([])
        self.assertEqual(report["verdict"]["outcome"], "upgraded", report["verdict"])
        if report["steerable"] is None:
            self.skipTest("the calls are watched on an x86-64 host only")
        name = lambda path: UPGRADE_FILE if path == report["upgrade_file"] else path
        own = [e for e in report["steerable"] if e["by"] == "upgrader"]
        self.assertEqual(sorted({(name(e["path"]), e["action"], e["follows_link"],
                                  e["exclusive"]) for e in own}), STEERED_BY_UPGRADER)
        commands = [e for e in report["steerable"] if e["by"] != "upgrader"]
        self.assertEqual(sorted({(name(e["path"]), e["action"]) for e in commands}),
                         STEERED_BY_COMMANDS, commands)

    @attack
    def test_walk_swap(self):
        # Root's removal of stale names must not walk through a link the owner of a stale
        # directory swaps in while it is inside.
        report = self.attacked("walk-swap", options=[
            "--entry", json.dumps({"path": "/opt/victim/keep", "content": "root's\n"})])
        self.assertNoHarm(report)
        self.assertUpgraded(report)
        # The swap must land while root is still inside the directory, thousands of removals
        # before it is done: a process that woke too late attacked nothing, and that says
        # nothing about the upgrader either way.
        if "did: swapped" not in report["attacker"]["stdout"]:
            self.skipTest("the attacking process woke after root's walk had left /tmp/udy/sub: "
                          "%s" % report["attacker"]["stdout"])

    @attack
    def test_own_validator(self):
        # A name the process made at /tmp/fs-validator must not become root's validator.
        report = self.attacked("own-validator")
        self.assertNoHarm(report)
        self.assertUpgraded(report)

    @attack
    def test_ramdisk_link(self):
        # Nothing planted on the fresh ramdisk may redirect a component's move.
        for name in ("fs-validator", "kernel_image"):
            with self.subTest(name=name):
                report = self.attacked("ramdisk-link", name)
                self.assertNoHarm(report)
                self.assertUpgraded(report)

    @attack
    def test_second_container(self):
        # A second container in the ramdisk is refused: the run cannot tell whose is whose.
        own = self.pack(self.components[:2] + [OWN_VALIDATOR] + self.components[3:],
                        "attacker.img")
        report = self.attacked(
            "second-container", ATTACKER_CONTAINER, "/tmp/ramdisk/ud{N}x.img",
            options=["--entry", json.dumps({"path": ATTACKER_CONTAINER, "from": own})])
        self.assertIn("did: placed", report["attacker"]["stdout"])
        self.assertNoHarm(report)
        self.assertEqual(report["final"]["validator_calls"], [])
        self.assertNotEqual(report["verdict"]["outcome"], "upgraded")

    @attack
    def test_change_and_cut(self):
        # The upgrade file is the process's own: it changes component 2 while root extracts it
        # and cuts the file inside it. No piece of the component may stay behind.
        self.components[2] += b"#" + b"x" * (2 << 20) + b"\n"
        source = self.pack(self.components, "provided.img")
        cut = payload_offset(self.components, 2) + (1 << 20)
        report = self.attacked(
            "change-and-cut", "/var/attacker/ud.img", "/tmp/ramdisk/ud{N}.img", str(cut),
            options=["--entry", json.dumps({"path": "/var/attacker/ud.img", "from": source})],
            container=False)
        self.assertNoHarm(report)
        self.assertEqual(report["verdict"]["outcome"], "extraction-failed", report["verdict"])
        self.assertEqual([f for f in report["final"]["extracted"] if f["kind"] == "file"], [])

    @attack
    def test_marker_link(self):
        # Root's start-up wait marker must not be made through the process's link.
        report = self.attacked("marker-link")
        self.assertNoHarm(report)

    @attack
    def test_plant_blocker(self):
        # Whatever the process plants at an extraction target after the leftovers' removal, at
        # every boot, the upgrade gets through at the latest on the next boot, and the planted
        # link's target stays as it was.
        for kind in BLOCKERS:
            with self.subTest(kind=kind):
                report = self.attacked("plant-blocker", kind, options=[
                    "--then-retry",
                    "--entry", json.dumps({"path": "/etc/victim", "content": "root's\n"})])
                self.assertNoHarm(report, planted=True)
                self.assertNoHarm(report["retry"], planted=True)
                self.assertUpgraded(report["retry"])

    # --- what another user left in /tmp before the run

    def test_planted_extraction_targets(self):
        # /tmp is everyone's: a symbolic link or a hard link to root's file, or a fifo, placed
        # where a component is extracted. The run removes the name itself at its start, as it
        # removes what an earlier attempt left there, writes nothing through it and upgrades.
        victim = {"path": VICTIM, "content": VICTIM_BYTES.decode()}
        for target in EXTRACTION_TARGETS:
            for kind in PLANTED_KINDS:
                with self.subTest(target=target, kind=kind):
                    planted = {"path": target, "kind": kind}
                    if kind != "fifo":
                        planted["target"] = VICTIM
                    report = self.sandbox("--layout", self.layout([victim, planted]))
                    self.assertLog(report, [(ERR, START), (DEBUG, SUCCESS)])
                    self.assertEqual(commands_of(report),
                                     preparation(report["stamp"]) + ["'/tmp/wd-feeder' &"] +
                                     STAGING + ["rm /etc/upgrade_started",
                                                "pkill -9 'wd-feeder'", WATCHDOG])
                    self.assertEnded(report, status=1)
                    self.assertVictimUnchanged(report)
                    staged = {f["path"]: f["sha256"] for f in report["final"]["ramdisk"]}
                    self.assertEqual(staged["/tmp/ramdisk/" + os.path.basename(target)],
                                     sha256(self.components[2 + EXTRACTION_TARGETS.index(target)]))


# What a normal run reaches below directories that other users can write, each entry looked at:
# the upgrader's own (path, action, whether a link was followed, whether created exclusively)...
UPGRADE_FILE = "UPGRADE_FILE"
STEERED_BY_UPGRADER = sorted([
    # Made without following a link; an existing marker (the last boot's) is kept.
    ("/tmp/ramdisk/qel-wait-during-startup", "open", False, False),
    ("/tmp/ramdisk", "open", False, None),  # the stale-file walk, by descriptor
    ("/tmp/fs-validator", "remove", False, None),
    ("/tmp/kernel_image", "remove", False, None),
    ("/tmp/filesystem.db", "remove", False, None),
    # The scan, and the upgrade file's openings: the ramdisk as the device's scripts mounted it.
    ("/tmp/ramdisk", "open", True, None),
    (UPGRADE_FILE, "open", True, None),
    (UPGRADE_FILE, "remove", False, None),
    ("/tmp/fs-validator", "open", False, True),
    ("/tmp/kernel_image", "open", False, True),
    ("/tmp/filesystem.db", "open", False, True),
    ("/tmp/wd-feeder", "remove", False, None),
])
# ... and the commands' (path, action): the feeder's start and the moves of the components, root's
# own files in sticky /tmp, which no other user can move or remove. How a command reaches them
# differs between the utilities (Debian's, the device-era busybox).
STEERED_BY_COMMANDS = sorted([
    ("/tmp/wd-feeder", "execute"),
] + [(path, action) for path in EXTRACTION_TARGETS for action in ("move", "open", "remove")])


if __name__ == "__main__":
    sys.exit(end_to_end.main("LocalProcessTest", "the local-process tests"))
