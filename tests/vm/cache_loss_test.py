#!/usr/bin/env python3
"""tools/vm-run --cache-loss without a machine: the write log's reading (a log made here in the
format qemu's blklogwrites writes), the disks a lost cache can leave built from it, and the
verdict, closing line and reports of the states tried. The machine's own case is in vm_test.py.

Run one case:  cache_loss_test.py NAME   (needs nothing but Python)
"""

import copy
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
sys.path.insert(0, HERE)
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
from report_test import (SCHEMA, VM_RUN, clean_disk, run_result, status, upgrade,  # noqa: E402
                         with_log)
from vmlib import main as vm_run_main  # noqa: E402
from vmlib import report, writelog  # noqa: E402
from vmlib.common import VmError  # noqa: E402
from vmlib.writelog import FLUSH, FUA, SECTOR  # noqa: E402

DISK_SIZE = 64 * SECTOR


def write(sector, data, flags=0):
    return (sector, len(data) // SECTOR, flags, data)


def flush():
    return (0, 0, FLUSH, b"")


def log_bytes(entries, counted=None, magic=writelog.MAGIC, version=writelog.VERSION,
              sector_size=SECTOR):
    """A log as blklogwrites writes it: the super block, then each entry's header sector and
    its data; counted: the super block's count (default: every entry)."""
    out = bytearray(struct.pack("<QQQI", magic, version,
                                len(entries) if counted is None else counted, sector_size))
    out += bytes(SECTOR - len(out))
    for first, sectors, flags, data in entries:
        header = struct.pack("<QQQQ", first, sectors, flags, 0)
        out += header + bytes(SECTOR - len(header)) + data
    return bytes(out)


def fill(byte, sectors=1):
    return bytes([byte]) * (sectors * SECTOR)


# Writes before the flush, then after it: 3 and 4 overlap on sector 11, 5 is a FUA write.
LOGGED = [write(1, fill(0xA1)), write(2, fill(0xA2, 2)), flush(),
          write(10, fill(0xB3, 2)), write(11, fill(0xB4)), write(20, fill(0xB5), FUA),
          write(30, fill(0xB6))]


class CacheLossTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def path(self, name, data=None):
        path = os.path.join(self.directory.name, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def read(self, data):
        return writelog.read(self.path("writes.log", data), DISK_SIZE)

    def test_log_read_past_its_count_up_to_a_torn_end(self):
        whole = log_bytes(LOGGED, counted=3)
        # The last entry's data cut short, as a kill in the middle of its write leaves it; a
        # header left blank where the log's file was already longer.
        cases = [("whole", whole, 7, False),
                 ("torn data", whole[:-100], 6, True),
                 ("torn header", whole[:-SECTOR - 10], 6, True),
                 ("blank header", log_bytes(LOGGED[:4], counted=3) + bytes(2 * SECTOR), 4, True),
                 ("header past the disk", log_bytes(LOGGED[:4] + [write(64, fill(1))],
                                                    counted=3), 4, True)]
        for name, data, count, torn in cases:
            with self.subTest(name):
                log = self.read(data)
                self.assertEqual((len(log.entries), log.counted, log.torn), (count, 3, torn))
                self.assertEqual(log.last_flush(), 2)
        # Before the guest's first flush qemu has written no super block: nothing at all, or
        # entries after a blank first sector.
        for name, data, count in (("nothing logged", b"", 0),
                                  ("no flush yet", bytes(SECTOR) + log_bytes(LOGGED[:2])[SECTOR:],
                                   2)):
            with self.subTest(name):
                log = self.read(data)
                self.assertEqual((len(log.entries), log.counted, log.last_flush()),
                                 (count, 0, -1))
        log = self.read(whole)
        self.assertEqual([(e.offset, e.length, e.flags) for e in log.entries[2:5]],
                         [(0, 0, FLUSH), (10 * SECTOR, 2 * SECTOR, 0), (11 * SECTOR, SECTOR, 0)])

    def test_log_refused_when_unreadable(self):
        cases = [
            ("part of a super block", b"\0" * 100, "has no super block"),
            ("another format", log_bytes(LOGGED, magic=1), "is not a write log"),
            ("another version", log_bytes(LOGGED, version=2), "is not a write log"),
            ("another sector size", log_bytes(LOGGED, sector_size=4096), "sectors of 4096"),
            ("counted but cut short", log_bytes(LOGGED)[:-100], "runs past the log's end"),
            ("counted but blank", log_bytes(LOGGED[:2], counted=3) + bytes(SECTOR), "is blank"),
            ("counted past the disk", log_bytes([write(63, fill(1, 2))]), "past the disk's end"),
            ("counted with unknown flags", log_bytes([write(1, fill(1), 64)]), "unknown flags"),
            ("counted more than held", log_bytes(LOGGED, counted=9), "fewer than"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(VmError, message):
                    self.read(data)
        with self.assertRaisesRegex(VmError, "cannot read"):
            writelog.read(self.path("none"), DISK_SIZE)

    def test_states_of_a_lost_cache(self):
        log = self.read(log_bytes(LOGGED, counted=3))
        plans = writelog.plans(log, 6, "1/before-moves")
        first = plans[0]
        self.assertEqual((first["flush"], first["after"], first["kept"], first["dropped"]),
                         (2, [3, 4, 5, 6], [5], [3, 4, 6]))
        states = [tuple(p["kept"]) for p in plans]
        self.assertEqual(len(states), len(set(states)), "a state repeated")
        for p in plans[1:]:
            with self.subTest(kept=p["kept"]):
                self.assertIn(5, p["kept"], "the FUA write was lost")
                self.assertEqual(sorted(p["kept"] + p["dropped"]), [3, 4, 5, 6])
        self.assertEqual(plans, writelog.plans(log, 6, "1/before-moves"))
        self.assertNotEqual(plans, writelog.plans(log, 6, "2/before-moves"))
        # Nothing after the flush: every sample is the flush's state.
        self.assertEqual(len(writelog.plans(self.read(log_bytes(LOGGED[:3])), 3, 1)), 1)
        # No flush at all: every write is after it.
        unflushed = writelog.plans(self.read(log_bytes(LOGGED[:2])), 0, 1)[0]
        self.assertEqual((unflushed["flush"], unflushed["dropped"]), (-1, [0, 1]))

    def test_disks_built_from_the_log(self):
        base = self.path("base.img", fill(0x11) + bytes(DISK_SIZE - SECTOR))
        log = self.read(log_bytes(LOGGED, counted=3))

        def sectors(kept):
            path = self.path("state.img")
            writelog.build(log, {"flush": 2, "kept": kept}, base, path)
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(len(data), DISK_SIZE)
            return [data[i * SECTOR] for i in (0, 1, 2, 3, 10, 11, 20, 30)]

        # Sector 0 from the base; 1 to 3 from before the flush; after it, what is kept, the
        # write applied last winning where two overlap.
        self.assertEqual(sectors([]), [0x11, 0xA1, 0xA2, 0xA2, 0, 0, 0, 0])
        self.assertEqual(sectors([3, 4]), [0x11, 0xA1, 0xA2, 0xA2, 0xB3, 0xB4, 0, 0])
        self.assertEqual(sectors([4, 3, 6]), [0x11, 0xA1, 0xA2, 0xA2, 0xB3, 0xB3, 0, 0xB6])

    def test_every_state_counts_in_the_verdict(self):
        upgraded = upgrade()
        rejected = upgrade(with_log(r"log 3 upgrader: Unable to parse file: bad digest\n"))
        unrestarted = copy.deepcopy(upgraded)
        unrestarted["restarted"] = False

        def with_states(*retries, clean=True):
            result = run_result(upgraded, upgraded)
            result["cuts"][0]["cache_loss"] = {
                "log_entries": 39, "log_counted": 34, "log_torn": False,
                "states": [{"state": "flush" if k == 0 else "sample-%d" % k, "flush_entry": 33,
                            "writes_after_flush": 5, "kept": [] if k == 0 else [36, 34],
                            "dropped": [34, 35, 36, 37, 38] if k == 0 else [35, 37, 38],
                            "e2fsck": clean_disk()["e2fsck"], "kept_disk": None,
                            "marker_at_second_boot": "present", "tmp_at_second_boot": [],
                            "retry": r} for k, r in enumerate(retries)]}
            if not clean:
                state = result["cuts"][0]["cache_loss"]["states"][-1]
                state["e2fsck"].update(status=4, clean=False)
                state["kept_disk"] = "/k/state.img"
            result["summary"] = vm_run_main.summary(result["cuts"], "arming")
            return result

        where = "cut before-first-sync, cache state sample-1"
        cases = [
            ("every state upgraded", with_states(upgraded, upgraded), 0, [],
             "4 of 4 retries upgraded (2 on the states a lost cache left)"),
            ("a state rejected", with_states(upgraded, rejected), 1,
             ["vm-run: retry after %s: container rejected: Unable to parse file: bad digest"
              % where], "3 of 4 retries upgraded (2 on the states a lost cache left)"),
            ("a state without its restart", with_states(upgraded, unrestarted), 1,
             ["vm-run: retry after %s: upgraded, but the machine did not restart after the "
              "watchdog command" % where],
             "4 of 4 retries upgraded (2 on the states a lost cache left); "
             "1 retry without its restart"),
            ("a state not clean", with_states(upgraded, upgraded, clean=False), 1,
             ["vm-run: %s: the disk was not clean after the cut (e2fsck -fn status 4 after the "
              "journal's replay, status 0); kept as /k/state.img" % where],
             "4 of 4 retries upgraded (2 on the states a lost cache left); "
             "1 disk not clean after its cut"),
        ]
        for name, result, code, lines, closing in cases:
            with self.subTest(name):
                self.assertEqual(report_schema.errors(result, SCHEMA), [])
                self.assertEqual(status(result), (code, lines))
                self.assertEqual(result["summary"], closing)
        self.assertEqual(status(with_states(upgraded, rejected), "upgraded")[1],
                         ["vm-run: expected upgraded; retry after %s ended rejected" % where])
        text = report.text(with_states(upgraded, upgraded)).splitlines()
        self.assertIn("  cache lost: the write log held 39 entries (34 counted by its super "
                      "block)", text)
        self.assertIn("  cache state sample-1: the flush at entry 33, 5 writes after it, kept "
                      "36, 34, dropped 35, 37, 38; e2fsck -fn after the journal's replay: clean "
                      "(status 0); retry: %s, restart 5.04 s after arming"
                      % upgraded["verdict"]["title"], text)

    def test_options_refused(self):
        for wrong in (["--cache-loss"], ["--cut", "armed", "--cache-states", "2"],
                      ["--cut", "armed", "--cache-loss", "--cache-states", "-1"]):
            with self.subTest(wrong=wrong):
                ran = subprocess.run([VM_RUN, *wrong], capture_output=True, text=True)
                self.assertEqual((ran.returncode, ran.stdout), (2, ""))
                self.assertIn("--cache-", ran.stderr)


def main():
    return sandbox_script.run("CacheLossTest", "vm-run's cache loss tests", (),
                              needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
