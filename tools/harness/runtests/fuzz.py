"""Each target under libFuzzer for 60 seconds, with AddressSanitizer (leaks included) and
UndefinedBehaviorSanitizer; any crash, leak, hang or sanitizer report fails the run. The seed
corpora are copied so that the run's findings stay out of the repository. The targets run side
by side, as many at a time as there are processors, so that each has one to itself."""

import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import tempfile

SECONDS = 60
# upgrade-pack's walk must agree with the device's reader, and quickly: a walk that loops is a
# hang, so one input may take a second at most. A manifest is read in time linear in its size:
# a second for one input is a fault. (name, seconds one input may take, seed corpora)
TARGETS = [("upgrade_file_fuzz", 10, ["corpus"]),
           ("upgrade_pack_walk_fuzz", 1, ["corpus-walk", "corpus"]),
           ("manifest_fuzz", 1, ["corpus-manifest"])]
STEP = "fuzz: %d targets, %d s each" % (len(TARGETS), SECONDS)
ENVIRONMENT = {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
               "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"}
LOG_LINES = 60
# Its last status line (coverage, features, executions per second) and its totals.
SUMMARY = re.compile(r"DONE|^(Done|stat::number_of_executed_units)")
FINDINGS = ["crash-*", "leak-*", "timeout-*"]


def target(root, name, timeout, corpora):
    """(passed, its lines): build/fuzz/fuzz/NAME on the union of the corpora."""
    with tempfile.TemporaryDirectory() as work:
        corpus = os.path.join(work, "corpus")
        os.mkdir(corpus)
        for seeds in corpora:
            directory = os.path.join(root, "tests", "fuzz", seeds)
            for entry in os.listdir(directory):
                shutil.copy(os.path.join(directory, entry), corpus)
        # A target's dictionary of tokens, when it has one, beside it: tests/fuzz/NAME.dict.
        dictionary = os.path.join(root, "tests", "fuzz", name + ".dict")
        command = [os.path.join(root, "build", "fuzz", "fuzz", name),
                   "-max_total_time=%d" % SECONDS, "-timeout=%d" % timeout, "-detect_leaks=1",
                   "-max_len=8192", "-print_final_stats=1"]
        if os.path.isfile(dictionary):
            command.append("-dict=" + dictionary)
        command += ["-artifact_prefix=" + work + "/", corpus]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=dict(os.environ, **ENVIRONMENT))
        log = result.stdout.decode(errors="replace").splitlines()
        if result.returncode != 0:
            findings = os.path.join(root, "build", "fuzz", "findings")
            os.makedirs(findings, exist_ok=True)
            for pattern in FINDINGS:
                for path in glob.glob(os.path.join(work, pattern)):
                    shutil.copy(path, findings)
            return False, log[-LOG_LINES:] + [
                "fuzzing %s found a fault; inputs kept in build/fuzz/findings/" % name]
        return True, [name + ":"] + [line for line in log if SUMMARY.search(line)]


def run(root, processors):
    """Prints each target's lines in the order of TARGETS; False when any failed."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=processors) as pool:
        runs = [pool.submit(target, root, *spec) for spec in TARGETS]
        results = [run.result() for run in runs]
    for _, lines in results:
        for line in lines:
            print(line)
    return all(passed for passed, _ in results)
