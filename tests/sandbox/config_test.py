#!/usr/bin/env python3
"""Tests of the sandbox's configuration record (tools/harness/sandboxlib/config.py): the outer part
hands it to the inner part as JSON text, and what comes back must be the same record, nested
records and tuples included, whatever the options filled in.

Run one case:  config_test.py NAME   (no root, no upgrader)
"""

import dataclasses
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import sandbox_script  # noqa: E402
from sandboxlib import call_faults, file_change  # noqa: E402
from sandboxlib.config import (CUT_AT, CUT_POINTS, Attacker, Config, Cut,  # noqa: E402
                               Entry)


def config(**changes):
    """A configuration with every field of a simple type set to something other than its
    default; the nested records are the caller's."""
    fields = dict(
        upgrader="/build/upgrader", emulator="/usr/bin/qemu-arm", emulator_cpu="arm926",
        busybox="/opt/busybox", container="/tmp/c.bin", root_size=8 << 20,
        ramdisk_size=30 << 20, proc_version="Linux version 2.6.35 (x)\n",
        proc_version_fails="read", fail_statfs=True, stdout_broken_pipe=True,
        kernel_floor="2.6.35", validator_status=3, validator_signal=9, feeder="/tmp/feeder",
        feeder_file=True, argv=("upgrader", "/tmp/feeder", ""), upgrade_name="up.bin",
        upgrade_file_facts={"source": "/tmp/c.bin", "header": {"md5": "ab"}, "problems": []},
        entries=(), timeout=2.5, free_space=4096, device_root="/srv/root", gcov_dir="/b",
        change_after_verify=None, call_faults=(), attacker=None, clock=1700000000.25,
        stamp=1700000, cut=None, record_calls=True,
        emulator_plugin=("/build/bench/insn_count.so", "/tmp/counts"))
    fields.update(changes)
    return Config(**fields)


def round_trip(value):
    text = io.StringIO()
    value.dump(text)
    text.seek(0)
    return Config.load(text)


class ConfigTest(unittest.TestCase):
    def test_every_field_type_comes_back_as_it_was(self):
        with tempfile.NamedTemporaryFile() as replacement:
            changes = (
                ("nothing nested", {}),
                ("entries of every kind", {"entries": (
                    Entry(path="/etc/a", kind="file", mode=0o600, data="eA==", mtime=5),
                    Entry(path="/etc/b", kind="file", mode=0o644, size=100),
                    Entry(path="/var", kind="dir", mode=0o755),
                    Entry(path="/l", kind="symlink", target="/etc/a"),
                    Entry(path="/h", kind="hardlink", target="/etc/a"),
                    Entry(path="/f", kind="fifo", mode=0o644))}),
                ("a change in place, faults of both options", {
                    "change_after_verify": file_change.parse("inplace:0x10:ABcd"),
                    "call_faults": (call_faults.parse("openat:2:ENOSPC", call_faults.OPTION),
                                    call_faults.parse("mkdir*:write:1:5",
                                                      call_faults.COMMAND_OPTION))}),
                ("a rename", {"change_after_verify":
                              file_change.parse("rename:" + replacement.name)}),
                ("the cut's listing", {"cut": Cut(mode=CUT_POINTS)}),
                ("a cut at a moment", {"cut": Cut(mode=CUT_AT, moment=4,
                                                  names=("sync:2", "command:1"), retry=True)}),
                ("an attacker", {"attacker": Attacker(program="/a", args=("x", ""),
                                                      retry=True),
                                 "argv": ()}),
                ("the options left out", {"emulator": None, "emulator_plugin": None,
                                          "busybox": None, "argv": (),
                                          "upgrade_name": None, "upgrade_file_facts": None,
                                          "free_space": None, "validator_signal": None}))
            for name, fields in changes:
                with self.subTest(name):
                    given = config(**fields)
                    self.assertEqual(round_trip(given), given)

    def test_nothing_changes_it_once_made(self):
        given = config(cut=Cut(mode=CUT_AT, moment=1, names=("sync:1",)),
                       entries=(Entry(path="/etc/a", kind="dir", mode=0o755),))
        for record, field in ((given, "upgrader"), (given.cut, "moment"),
                              (given.entries[0], "path")):
            with self.subTest(field):
                with self.assertRaises(dataclasses.FrozenInstanceError):
                    setattr(record, field, None)
        # A cut of its own is a new record: the one the runs share is left as it was.
        self.assertEqual(given.with_cut(None).cut, None)
        self.assertEqual(given.cut.moment, 1)

    def test_a_field_it_does_not_know_is_refused(self):
        given = config(cut=Cut(mode=CUT_POINTS))
        json = given.to_json()
        for where, changed in (("the config", dict(json, outer_pipe=3)),
                               ("a nested record", dict(json, cut={"mode": CUT_POINTS,
                                                                   "at": 1}))):
            with self.subTest(where):
                with self.assertRaises(ValueError):
                    Config.from_json(changed)


def main():
    return sandbox_script.run("ConfigTest", "the configuration record's tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
