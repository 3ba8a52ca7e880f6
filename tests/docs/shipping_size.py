#!/usr/bin/env python3
"""Holds the documentation's figures of the shipping build's size to the build: strips a copy of
UPGRADER as tools/measure-size does and checks that docs/benchmarks.md states that many bytes, in
its sentence and in the last row of its table by origin, so that a change of the product's size
that leaves the page behind fails the suite.

Usage: shipping_size.py STRIP UPGRADER PAGE
Exit status 0 when the page agrees, 1 when it does not, 2 on a wrong argument or a failed strip."""
import os
import re
import subprocess
import sys
import tempfile

# The places the page states the size; each must be there, and say the same.
FIGURES = (
    ("the sentence", re.compile(r"The shipping build, stripped: ([0-9,]+) bytes")),
    ("the table's last row", re.compile(r"^\| stripped file \| ([0-9,]+) \|", re.M)),
)


def stripped_size(strip, upgrader):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "upgrader.stripped")
        subprocess.run([strip, "-o", copy, upgrader], check=True)
        return os.stat(copy).st_size


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    strip, upgrader, page = argv[1:]
    try:
        size = stripped_size(strip, upgrader)
        with open(page, encoding="utf-8") as f:
            text = f.read()
    except (OSError, subprocess.CalledProcessError) as e:
        print("shipping_size: %s" % e, file=sys.stderr)
        return 2
    wrong = 0
    for where, pattern in FIGURES:
        found = pattern.search(text)
        if not found:
            print("%s: %s of the shipping size is missing" % (page, where))
            wrong += 1
        elif int(found.group(1).replace(",", "")) != size:
            print("%s: %s says %s bytes; the shipping build, stripped, is %d (tools/measure-size)"
                  % (page, where, found.group(1), size))
            wrong += 1
    if not wrong:
        print("%s states the shipping build's size, %d bytes" % (page, size))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
