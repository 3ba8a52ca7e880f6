"""The coverage mode: the host build (static upgrader, every test) unoptimised and with gcc's
counters. The sandbox binds the build tree into its root for the upgrader's counters
(tests/driver), where libgcov merges them under a lock with those of the concurrent runs. The
report covers the product's folders only; it never fails for low figures, but it fails when it
counted no line of one of them: the counters or their sources were not found."""

import json
import os
import shutil
import subprocess
import sys

from runtests.steps import Failed

PRODUCT_FOLDERS = ["driver", "cleanup", "container", "fileutils"]
TREE = "coverage"
# The upgrader's own counters: missing, the sandbox's runs left none.
UPGRADER_COUNTERS = os.path.join("driver", "CMakeFiles", "upgrader.dir", "main.cpp.gcda")


def check_summary(summary_path, page):
    """Fails when the report counted no line of a product folder; else prints its figures."""
    with open(summary_path) as f:
        summary = json.load(f)
    named = ", ".join(folder + "/" for folder in PRODUCT_FOLDERS)
    lines = dict.fromkeys(PRODUCT_FOLDERS, 0)
    for entry in summary.get("files", []):
        folder = entry["filename"].split("/", 1)[0]
        if folder in lines:
            lines[folder] += entry["line_total"]
    empty = [folder + "/" for folder in PRODUCT_FOLDERS if lines[folder] == 0]
    if summary["line_total"] == 0 or empty:
        print("run-tests: the coverage report counted no line of %s (%d lines in all): the "
              "counters or the sources were not found"
              % (", ".join(empty) or named, summary["line_total"]), file=sys.stderr)
        raise Failed(1)
    print("coverage of %s: lines %.1f %% (%d of %d), branches %.1f %% (%d of %d); %s"
          % (named, summary["line_percent"], summary["line_covered"], summary["line_total"],
             summary["branch_percent"], summary["branch_covered"], summary["branch_total"],
             page), flush=True)


def run(suite):
    """The build, its tests and the report; the tests' status, once the report is done."""
    root = suite.root
    directory = os.path.join(root, "build", TREE)
    report = os.path.join(directory, "coverage")
    print("== coverage", flush=True)
    suite.steps.start("coverage: build")
    # gcc records each source as the compiler was given it, and ccache's base directory would
    # give it relative to the object's directory, where gcovr finds nothing: this tree compiles
    # with absolute paths, its directory hashed, so that a clone elsewhere gets entries of its
    # own.
    os.environ.update(CCACHE_BASEDIR="", CCACHE_HASHDIR="true")
    os.environ.pop("CCACHE_NOHASHDIR", None)
    suite.build_tree(TREE, "all")
    suite.steps.start("coverage: tests")
    # Counters left by an earlier run would add to this one's.
    for parent, _, files in os.walk(directory):
        for name in files:
            if name.endswith(".gcda"):
                os.unlink(os.path.join(parent, name))
    shutil.rmtree(report, ignore_errors=True)
    # A failing test fails the run, but after the report: what the other tests reached still
    # counts.
    tests_status = suite.call(["ctest", "--test-dir", directory, "--output-on-failure",
                               "-j", str(suite.jobs)])
    if tests_status != 0:
        suite.steps.note("coverage: tests", "(failed; the report comes first)")
    if not os.path.isfile(os.path.join(directory, UPGRADER_COUNTERS)):
        print("run-tests: the upgrader's counters did not reach %s" % directory, file=sys.stderr)
        raise Failed(1)
    suite.steps.start("coverage: report")
    os.makedirs(report, exist_ok=True)
    # Relative filters are taken from the working directory. The branches of exception handling
    # that the compiler adds to every call that can throw are left out: the product throws
    # nothing itself, and they would swamp its own decisions.
    suite.check(["gcovr", "--root", root, "--object-directory", directory, "-j", str(suite.jobs),
                 "--filter", "(%s)/" % "|".join(PRODUCT_FOLDERS),
                 "--exclude-throw-branches", "--exclude-unreachable-branches",
                 "--html-details", os.path.join(report, "index.html"),
                 "--json-summary", os.path.join(report, "summary.json"), directory],
                cwd=root, stdout=subprocess.DEVNULL)
    check_summary(os.path.join(report, "summary.json"),
                  os.path.join(os.path.relpath(report, root), "index.html"))
    # The report is done: a failed test is marked at its own step.
    suite.steps.end()
    return tests_status
