"""The entry shared by the test scripts that drive tools/sandbox (tests/driver, tests/floor).

CTest runs one case per process: `SCRIPT NAME` runs TestClass.NAME. The sandbox needs root; without
it a script skips (exit status 77, CTest's SKIP_RETURN_CODE), except in CI (CI=true), where a
skipped suite would pass for nothing, so it fails instead.
"""

import os
import subprocess
import sys
import unittest

SKIP = 77


def gcov_options():
    """What the sandbox needs for a build with coverage (SANDBOX_GCOV_DIR, its build tree): the
    upgrader's counters, written at its exit inside the simulated root, reach that tree."""
    directory = os.environ.get("SANDBOX_GCOV_DIR")
    return ["--gcov-dir", directory] if directory else []


def pack(directory, components, name):
    """The container that upgrade-pack ($UPGRADE_PACK) makes in directory under name from the
    components (bytes each, in file order); returns its path."""
    paths = []
    for i, data in enumerate(components):
        paths.append(os.path.join(directory, "%s.component%d" % (name, i)))
        with open(paths[-1], "wb") as f:
            f.write(data)
    out = os.path.join(directory, name)
    subprocess.run([os.environ["UPGRADE_PACK"], "create", out] + paths, check=True,
                   stdout=subprocess.DEVNULL)
    return out


def unavailable(what, why):
    """The status of a script whose what cannot be had here (why): a skip, except in CI, which
    must run it."""
    if os.environ.get("CI") == "true":
        print("CI must run %s, but it cannot be had: %s" % (what, why), file=sys.stderr)
        return 1
    print("SKIPPED: %s cannot be had: %s" % (what, why))
    return SKIP


def run(test_class, what, variables, needs_root=True):
    """Runs the cases named on the command line; what names the suite in messages, variables
    the environment it cannot do without."""
    if needs_root and os.geteuid() != 0:
        if os.environ.get("CI") == "true":
            print("%s need root for the sandbox, and CI must run them" % what, file=sys.stderr)
            return 1
        print("SKIPPED: %s need root (namespaces, mounts, chroot)" % what)
        return SKIP
    for variable in variables:
        if needs_root and not os.environ.get(variable):
            print("%s is not set" % variable, file=sys.stderr)
            return 1
    argv = [sys.argv[0]] + ["%s.%s" % (test_class, n) if not n.startswith("-") and "." not in n
                            else n for n in sys.argv[1:]]
    program = unittest.main(argv=argv, exit=False, verbosity=2)
    if not program.result.wasSuccessful():
        return 1
    # A case that skipped itself (skipTest: under emulation, without a tool) must show as skipped
    # in CTest, not as passed.
    if program.result.skipped and program.result.testsRun == len(program.result.skipped):
        return SKIP
    return 0
