"""The sandbox's command line: the options, the placeholders in names and paths, the entries of
the simulated root as --entry and --layout give them, and the checks and the configuration
that the outer part hands to the inner part (the same dictionary, through a JSON file)."""

import argparse
import base64
import json
import os
import re
import shutil
import stat
import textwrap
import time

import verdict
from sandboxlib import call_faults, cuts, faults, file_change, kernel_floor, upgrade_file
from sandboxlib.config import Attacker, Config, Entry
from sandboxlib.common import RAMDISK, REPO, SandboxError, cut_options, is_dynamic

DEFAULT_UPGRADER = os.path.join(REPO, "build", "host", "driver", "upgrader")

DEFAULT_PROC_VERSION = ("Linux version 2.6.35.3 (builder@k4nnn) (gcc version 4.4.1) "
                        "#1 PREEMPT Mon Jan 1 00:00:00 UTC 2018\n")
DEFAULT_FEEDER = "/tmp/wd-feeder"
DEFAULT_UPGRADE_NAME = "ud{N}.img"
DEFAULT_ARGV0 = "upgrader"
STALE_STAMP_DIVISOR = 1000
# Names are stamped with time/1000; keep clear of a change of that value while a run starts.
CLOCK_MARGIN_SECONDS = 15
DEFAULT_SEED = 1  # of --cuts' draw

# The old names of the cut options, which work for one release more with a note: the old name,
# the new one (for --help), how argparse takes it, and the note.
OLD_OPTIONS = (
    ("--cut-points", "--list-cuts", {"action": "store_true"},
     "--cut-points is now --list-cuts"),
    ("--cut-at", "--cut, without its retry unless --then-retry", {"metavar": "POINT"},
     "--cut-at is now --cut (and retries unless --no-retry)"),
    ("--cut-matrix", "--cut %s" % cuts.ALL_POINTS, {"action": "store_true"},
     "--cut-matrix is now --cut %s" % cuts.ALL_POINTS),
)
THEN_RETRY_NOTE = "--then-retry with a cut is now what --cut does unless --no-retry"
OLD_NAME_NOTE = "sandbox: %s; the old name goes in the next release"

EXIT_STATUSES = """Exit status: 0 when the verdict is upgraded (with --cut: the retry's; with a matrix of
cuts: every row's retry; with --list-cuts: the uninterrupted run's; with --cut POINT --no-retry:
once the cut was made; with --fault-matrix: every row that met its fault is sound); 1 for any
other verdict; with --expect OUTCOME, 0 when the run (or every retry) ended so and 1 otherwise;
2 when the sandbox could not run (wrong use, a missing file, the sandbox's own error or fault);
130 when Ctrl-C ended it. The upgrader's own exit status, 1 once it has parsed the container
success included, is in the report (verdict.exit_status)."""


def positive(text):
    if not re.fullmatch(r"\d+", text) or int(text) == 0:
        raise argparse.ArgumentTypeError("must be a whole number above 0")
    return int(text)


def parse_size(text):
    m = re.fullmatch(r"(\d+)([kKmMgG]?)", text)
    if not m:
        raise argparse.ArgumentTypeError("size must be a number with an optional k, M or G")
    factor = {"": 1, "k": 1024, "m": 1024 ** 2, "g": 1024 ** 3}[m.group(2).lower()]
    return int(m.group(1)) * factor


def build_parser():
    p = argparse.ArgumentParser(
        prog="sandbox",
        description="Run the upgrader on a container in a simulated device and report what it did.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="""Placeholders {N}, {N-1}, {N+1}, {N+k}, {N-k} in names and paths stand for the
time stamp the upgrader's stale-file removal uses (seconds since the epoch / 1000, unsigned
32-bit arithmetic), taken when the sandbox starts. The sandbox waits a few seconds when that
value is about to change.

An entry (--entry JSON, or a list of them in --layout FILE) is an object:
  path     absolute path on the simulated root (placeholders allowed); parents are created
  kind     "file" (default), "dir", "symlink", "hardlink" or "fifo"
  size     bytes of a file, written out for real so that they take space (default 0)
  content  text of a file (instead of size); content_base64 for bytes
  from     host file whose bytes the file gets
  target   target of a symlink; of a hardlink, the path on the simulated root of the file
           (placed earlier) that gets this second name
  mode     permission bits, a number or an octal text such as "0755"
  mtime    modification time, seconds since the epoch; or age, seconds before now
  indexes  [first, last]: one entry per index from first to last (either way round, both
           included); {i} in the path is the index, {i:05} the index in five digits with
           leading zeros (any width); with mtime or age, step (default 0) is added to the time
           for each index after the first, so that logs get times in order of their index
Entries below /tmp/ramdisk go onto the pre-mounted ramdisk.

Example, 1,000 rotated logs of 4096 bytes each, the oldest at index 0, a minute apart:
  {"path": "/home/logs/log-{i:05}.txt.gz", "indexes": [0, 999], "size": 4096,
   "mtime": 1500000000, "step": 60}

Kernel floor (--kernel-floor 2.6.35): the system calls of that release, per architecture, from
tools/harness/kernel-floor/linux-2.6.35.json (rebuilt by tools/harness/kernel-floor/make-table from syscalls(2)
and the kernel headers).
  native    a seccomp filter, installed just before the upgrader is executed and inherited by
            everything it starts, makes every call the release lacks answer ENOSYS: on x86-64
            the numbers past 299 and the x32 range, on i386 those past 337, on any other
            architecture every call. newfstatat/fstatat64, fchownat, linkat, utimensat and
            unlinkat answer EINVAL to a flag the release does not know (AT_EMPTY_PATH,
            AT_NO_AUTOMOUNT, ...). The refusals come from a listener in the sandbox
            (SECCOMP_RET_USER_NOTIF), which counts them by process name, architecture, call
            and errno. A 32-bit x86 upgrader gets no vDSO (AT_SYSINFO_EHDR is turned into
            AT_IGNORE at its exec stop; AT_SYSINFO stays), as the device's ARM kernel has none,
            so its time calls are system calls too. Combines with --fail-statfs.
  emulated  (--emulator) no filter, which would judge the emulator's own host calls: qemu
            traces the guest's calls (-strace into a log of its own, not the program's
            standard error) and the report names those the ARM table of the release lacks,
            and the *at flags it does not know. The trace follows the guest's forked children
            until they execute a program; a native program they start (the /bin/sh of
            system()) is not traced.
The report's kernel_floor record (JSON) and its "Kernel floor" lines tell what was refused or
called. --floor-record FILE appends that record as one JSON line per run, for
tools/check-floor-record, which fails when the emulated ARM runs used a newer call whose
fallback the 32-bit x86 runs under the floor never exercised.

How a run ended, its verdict: the outcome (what --expect takes and the JSON's verdict carries),
then what it stands for, from the upgrader's log records, its exit status and --timeout:
%s

%s""" % ("\n".join(textwrap.fill(meaning, 98, initial_indent="  %-18s" % outcome,
                                  subsequent_indent=" " * 20)
                    for outcome, _, meaning in verdict.OUTCOMES), EXIT_STATUSES))
    p.add_argument("container", nargs="?", help="upgrade container placed in /tmp/ramdisk")
    p.add_argument("--upgrader", default=DEFAULT_UPGRADER,
                   help="the upgrader binary (default: build/host/driver/upgrader)")
    p.add_argument("--upgrade-pack", default=upgrade_file.DEFAULT_UPGRADE_PACK,
                   help="the host's upgrade-pack, whose info reads the upgrade file's header for "
                        "the report (default: build/host/tools/upgrade-pack; without it the "
                        "report has the file's size and SHA-256 only)")
    p.add_argument("--emulator",
                   help="run the upgrader under this statically linked qemu-user emulator "
                        "(e.g. /usr/bin/qemu-arm-static for the ARM build); the kernel release "
                        "of --proc-version is what the upgrader's uname reports")
    p.add_argument("--busybox",
                   help="a statically linked busybox (tools/build-busybox builds the device-era "
                        "1.17.4) whose applets replace Debian's, its ash the shell behind /bin/sh "
                        "and of the stand-ins, its pkill the one that signals")
    p.add_argument("--emulator-plugin", nargs=2, metavar=("PLUGIN", "DIR"),
                   help="load this qemu TCG plugin into the emulator, given out=FILE with FILE "
                        "in DIR (bound read-write), e.g. build/bench/bench/insn_count.so; the "
                        "emulator may then be the dynamic qemu-ARCH, whose libraries are bound "
                        "in (a static one loads no plugin)")
    p.add_argument("--emulator-cpu", metavar="CPU",
                   help="the emulator's -cpu (e.g. arm926, the device's ARMv5TEJ)")
    p.add_argument("--kernel-floor", metavar="RELEASE",
                   help="make the kernel look like this release: calls it lacks answer ENOSYS "
                        "(native), or are reported from the emulator's trace (emulated); "
                        "tables: %s" % ", ".join(kernel_floor.releases()))
    p.add_argument("--floor-record", metavar="FILE",
                   help="append the run's kernel-floor facts to FILE as one JSON line "
                        "(needs --kernel-floor)")
    p.add_argument("--gcov-dir", metavar="BUILD_DIR",
                   help="the build tree of an upgrader built with gcc --coverage: bound into "
                        "the root on a mount of its own, with GCOV_PREFIX and "
                        "GCOV_PREFIX_STRIP in the upgrader's environment, so that its counters "
                        "are merged into their object files there as in a run on the host")
    p.add_argument("--root-size", type=parse_size, default=parse_size("64M"),
                   help="size of the simulated root filesystem (default 64M)")
    p.add_argument("--ramdisk-size", type=parse_size, default=parse_size("64M"),
                   help="size of the ramdisk mounted before the run (default 64M)")
    p.add_argument("--proc-version", default=DEFAULT_PROC_VERSION,
                   help="text of /proc/version (default: a 2.6.35.3 kernel)")
    p.add_argument("--proc-version-fails", choices=("open", "read"),
                   help="make /proc/version unreadable: opening it fails (EACCES), or opening "
                        "works and reading fails (EIO)")
    p.add_argument("--fail-statfs", action="store_true",
                   help="every statfs of the upgrader and its children fails with EIO "
                        "(seccomp), so that it cannot measure free space")
    p.add_argument("--fail", metavar="CALL:N:ERRNO", action="append", default=[],
                   help="fail the N-th (from 1) system call CALL (its name in the call table: "
                        "write, openat, clone, mmap, ...) of the upgrader's own process with "
                        "ERRNO (a name such as ENOSPC, or a number), without making it; "
                        "repeatable; native runs only; calls that cannot fail faithfully "
                        "(close, exit, brk, ...) are refused with the reason")
    p.add_argument("--fail-command", metavar="PATTERN:CALL:N:ERRNO", action="append",
                   default=[],
                   help="as --fail, in the commands whose text (as the upgrader gave it to the "
                        "shell) matches the glob PATTERN: the N-th CALL counted over all their "
                        "processes in the order met; the command's /bin/sh executing the real "
                        "shell is its execve 1, the shell executing a utility its execve 2")
    p.add_argument("--validator-status", type=int, default=0,
                   help="exit status of the sample validator (default 0)")
    p.add_argument("--validator-signal", type=int, choices=range(1, 65), metavar="SIGNAL",
                   help="the sample validator kills itself with this signal instead of exiting")
    p.add_argument("--feeder", default=DEFAULT_FEEDER,
                   help="the argument: path of the watchdog feeder (default %s); placeholders "
                        "allowed" % DEFAULT_FEEDER)
    p.add_argument("--no-feeder-file", action="store_true",
                   help="do not place the feeder stand-in at the feeder path")
    p.add_argument("--no-argument", action="store_true",
                   help="run the upgrader with no argument beyond its name")
    p.add_argument("--no-argv", action="store_true",
                   help="run the upgrader with an empty argument vector (kernels since 5.18 "
                        "turn it into one empty argument)")
    p.add_argument("--argv0", default=DEFAULT_ARGV0, help="invocation name (default upgrader)")
    p.add_argument("--extra-arg", action="append", default=[],
                   help="a further argument after the feeder path (repeatable)")
    p.add_argument("--upgrade-name", default=DEFAULT_UPGRADE_NAME,
                   help="name of the upgrade file in /tmp/ramdisk (default %s)"
                        % DEFAULT_UPGRADE_NAME)
    p.add_argument("--no-upgrade-file", action="store_true",
                   help="place no upgrade file (the container is then not needed)")
    p.add_argument("--ramdisk-entry", action="append", default=[],
                   help="an empty file of this name in /tmp/ramdisk (repeatable)")
    p.add_argument("--entry", action="append", default=[],
                   help="a file, directory or link on the simulated root, as JSON (repeatable)")
    p.add_argument("--layout", action="append", default=[],
                   help="JSON file with a list of entries (repeatable)")
    p.add_argument("--device-root", metavar="PATH",
                   help="start from this device root: a directory or a tar archive (plain, "
                        "gzip, bzip2, xz), copied onto the simulated root before the entries")
    p.add_argument("--free-space", type=parse_size,
                   help="fill the root filesystem so that exactly this much is free when the "
                        "upgrader starts (a multiple of 4096)")
    p.add_argument("--timeout", type=float, default=60.0,
                   help="seconds the upgrader may run before it is killed (default 60)")
    p.add_argument("--stdout-broken-pipe", action="store_true",
                   help="the upgrader's standard output is a pipe whose reader has gone (closed "
                        "before the run): its writes fail, and with SIGPIPE by default")
    p.add_argument("--list-cuts", action="store_true",
                   help="run uninterrupted, list the points at which power can be cut and exit: "
                        "a line per moment, the points that leave the device in one and the "
                        "same state: command:N (before the N-th shell command), sync:N (after "
                        "the N-th sync), first-piece:PATH and last-piece:PATH (after the first "
                        "and last piece an extraction writes), removed:N (after the N-th file "
                        "the upgrader removes), watchdog (before the watchdog command)")
    p.add_argument("--cut", metavar="POINT", action="append", default=[],
                   help="cut the power at POINT (a name --list-cuts lists): SIGKILL to every "
                        "process at once, then the restart (the ramdisk empty and mounted "
                        "afresh, the root as the cut left it), then the retry: the upgrade file "
                        "placed again and the upgrader run once more on that root, as the "
                        "device's next boot would. Repeatable: each POINT's moment on a fresh "
                        "device, one row each, as a matrix; --cut %s: every moment. A matrix "
                        "prints one row per moment and how many retries upgraded; on a "
                        "terminal its progress on standard error; Ctrl-C ends it with the rows "
                        "finished so far (exit status 130)" % cuts.ALL_POINTS)
    p.add_argument("--no-retry", action="store_true",
                   help="with one --cut POINT: no retry, the run that was cut and what "
                        "persisted after the restart only")
    p.add_argument("--cuts", metavar="N", type=positive,
                   help="cut at N moments drawn at random, without replacement, from those "
                        "--list-cuts lists (fewer when there are fewer), as a matrix")
    p.add_argument("--seed", metavar="S", type=int,
                   help="the seed of --cuts' draw, random.Random(S) (default %d)" % DEFAULT_SEED)
    for old, new, how, _ in OLD_OPTIONS:
        p.add_argument(old, **how, help="the old name of %s (a note on standard error; it goes "
                                        "in the next release)" % new)
    p.add_argument("--then-retry", action="store_true",
                   help="with --attacker: after the run, the device restarts as after a power "
                        "cut and runs the upgrader again, the attacking program again with it "
                        "(with --cut-at: the old way to retry, which --cut does by itself)")
    p.add_argument("--fault-matrix", action="store_true",
                   help="run uninterrupted with every system call of the upgrader's own process "
                        "noted, then fail each occurrence of each call once with each error "
                        "number that fits it, each on a fresh device, and print one row per run "
                        "with its outcome (%s) and a table by call and error number; progress "
                        "and Ctrl-C as with a matrix of cuts; exit status 1 unless every row "
                        "that met its fault is sound" % ", ".join(faults.OUTCOME_WORDS))
    p.add_argument("--change-after-verify", metavar="rename:FILE|inplace:OFFSET:HEX",
                   help="change the upgrade file at the upgrader's first re-opening of it after "
                        "the verification (its 2nd open), before that open goes on: rename "
                        "FILE, placed in the ramdisk beforehand, onto its name, or write the "
                        "bytes HEX at OFFSET (decimal or 0x hexadecimal) into the file itself; "
                        "native runs only")
    p.add_argument("--attacker", metavar="PROGRAM",
                   help="run PROGRAM on the device as another user (uid and gid 65534, no "
                        "groups, no capabilities) from before the upgrader starts until it "
                        "ends, when it is killed if still running; it writes \"ready\" to "
                        "descriptor 3 (or closes it) when it is set, and the upgrader starts "
                        "then. A C source (tools/harness/sandbox-attacker.c) is built as the "
                        "stand-ins are; another program must be static. Its output and exit "
                        "status are in the report")
    p.add_argument("--attacker-arg", metavar="ARG", action="append", default=[],
                   help="an argument for the --attacker program (placeholders allowed; "
                        "repeatable)")
    p.add_argument("--expect", metavar="OUTCOME",
                   choices=[o for o, _, _ in verdict.OUTCOMES] + [faults.SOUND],
                   help="end with status 1 when the run ends otherwise than OUTCOME, 0 when it "
                        "ends so (instead of upgraded, the outcome a status of 0 asks for "
                        "without it): with --cut the retry, with a matrix every row's retry, "
                        "with --list-cuts the uninterrupted run; the outcomes are listed below; "
                        "with --fault-matrix only sound, every row that met its fault")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--html", metavar="FILE",
                   help="also write the report as one self-contained HTML page to FILE")
    p.add_argument("--sample-validator", action="store_true",
                   help="print the stand-in validator script for sample containers and exit")
    p.add_argument("--inner", help=argparse.SUPPRESS)
    return p


PLACEHOLDER = re.compile(r"\{N(?:([+-])(\d+))?\}")
INDEX_PLACEHOLDER = re.compile(r"\{i(?::0(\d+))?\}")


def expand(text, stamp):
    def value(m):
        n = stamp
        if m.group(1) == "+":
            n += int(m.group(2))
        elif m.group(1) == "-":
            n -= int(m.group(2))
        return str(n & 0xFFFFFFFF)
    return PLACEHOLDER.sub(value, text)


def parse_mode(value, default):
    if value is None:
        return default
    if isinstance(value, str):
        return int(value, 8)
    return int(value)


def repeat_entry(raw):
    """The entries that one entry with indexes stands for; the entry itself otherwise."""
    if not isinstance(raw, dict) or "indexes" not in raw:
        return [raw]
    indexes = raw["indexes"]
    if (not isinstance(indexes, list) or len(indexes) != 2 or
            not all(isinstance(i, int) for i in indexes)):
        raise SandboxError("indexes must be [first, last]: %r" % (raw,))
    if not isinstance(raw.get("path"), str) or not INDEX_PLACEHOLDER.search(raw["path"]):
        raise SandboxError("an entry with indexes needs {i} in its path: %r" % (raw,))
    first, last = indexes
    direction = 1 if last >= first else -1
    step = int(raw.get("step", 0))
    entries = []
    for n, index in enumerate(range(first, last + direction, direction)):
        entry = {k: v for k, v in raw.items() if k not in ("indexes", "step")}
        entry["path"] = INDEX_PLACEHOLDER.sub(
            lambda m: "%0*d" % (int(m.group(1) or 0), index), raw["path"])
        if "mtime" in raw:
            entry["mtime"] = int(raw["mtime"]) + n * step
        elif "age" in raw:
            entry["age"] = int(raw["age"]) - n * step
        entries.append(entry)
    return entries


def normalise_entry(raw, stamp, now):
    if not isinstance(raw, dict) or not isinstance(raw.get("path"), str):
        raise SandboxError("an entry needs a JSON object with a path: %r" % (raw,))
    path = expand(raw["path"], stamp)
    if not path.startswith("/") or "/../" in path + "/" or path.rstrip("/") == "":
        raise SandboxError("entry path must be absolute, below / and without '..': %r" % path)
    kind = raw.get("kind", "dir" if path.endswith("/") and len(path) > 1 else "file")
    if kind not in ("file", "dir", "symlink", "hardlink", "fifo"):
        raise SandboxError("unknown kind %r of entry %r" % (kind, path))
    entry = {"path": path.rstrip("/") if kind == "dir" else path, "kind": kind}
    if kind == "file":
        if "content" in raw:
            entry["data"] = raw["content"].encode("utf-8", "surrogateescape")
        elif "content_base64" in raw:
            entry["data"] = base64.b64decode(raw["content_base64"])
        elif "from" in raw:
            try:
                with open(raw["from"], "rb") as f:
                    entry["data"] = f.read()
            except OSError as e:
                raise SandboxError("entry %r: its from %s could not be read: %s"
                                   % (path, raw["from"], e.strerror))
        else:
            entry["size"] = int(raw.get("size", 0))
        entry["mode"] = parse_mode(raw.get("mode"), 0o644)
    elif kind == "dir":
        entry["mode"] = parse_mode(raw.get("mode"), 0o755)
    elif kind == "fifo":
        entry["mode"] = parse_mode(raw.get("mode"), 0o644)
    else:
        if not isinstance(raw.get("target"), str):
            raise SandboxError("%s entry %r needs a target" % (kind, path))
        entry["target"] = expand(raw["target"], stamp)
        if kind == "hardlink" and not entry["target"].startswith("/"):
            raise SandboxError("hardlink entry %r needs an absolute target on the simulated root"
                               % path)
    if "mtime" in raw:
        entry["mtime"] = int(raw["mtime"])
    elif "age" in raw:
        entry["mtime"] = int(now - int(raw["age"]))
    return entry


def wait_for_clock():
    now = time.time()
    into = int(now) % STALE_STAMP_DIVISOR
    if into >= STALE_STAMP_DIVISOR - CLOCK_MARGIN_SECONDS:
        time.sleep(STALE_STAMP_DIVISOR - into + 1 - (now - int(now)))
    now = time.time()
    return int(now), (int(now) & 0xFFFFFFFF) // STALE_STAMP_DIVISOR


def require_static(path, missing, dynamic):
    """Refuses a program for the simulated root that is not there or needs libraries; the
    messages take the path."""
    if not os.path.isfile(path):
        raise SandboxError(missing % path)
    if is_dynamic(path):
        raise SandboxError(dynamic % path)


# What os.stat's mode says a path is that is neither a directory nor a regular file.
FILE_KINDS = ((stat.S_ISFIFO, "a fifo"), (stat.S_ISSOCK, "a socket"),
              (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def check_device_root(path):
    """A device root is a directory or a regular file (an archive): reading anything else could
    wait for ever (a fifo with no writer) or never end (a device)."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise SandboxError("no device root at %s (%s)" % (path, e.strerror))
    if stat.S_ISDIR(mode) or stat.S_ISREG(mode):
        return
    kind = next((name for test, name in FILE_KINDS if test(mode)), "no regular file")
    raise SandboxError("the device root %s is %s, neither a directory nor a tar archive"
                       % (path, kind))


def call_faults_of(args):
    """The faults of --fail and --fail-command, in that order (call_faults.parse)."""
    return tuple([call_faults.parse(text, call_faults.OPTION) for text in args.fail] +
                 [call_faults.parse(text, call_faults.COMMAND_OPTION)
                  for text in args.fail_command])


def take_old_names(args, err):
    """The old names of the cut options as their new ones, with a note each on err."""
    if args.cut_points:
        args.list_cuts = True
    if args.cut_at is not None:
        args.cut.insert(0, args.cut_at)
        args.no_retry = args.no_retry or not args.then_retry
    if args.cut_matrix:
        args.cut.append(cuts.ALL_POINTS)
    notes = [note for old, _, _, note in OLD_OPTIONS
             if getattr(args, old[2:].replace("-", "_")) not in (None, False)]
    if args.then_retry and args.cut:
        notes.append(THEN_RETRY_NOTE)
    for note in notes:
        print(OLD_NAME_NOTE % note, file=err)


def matrix_choice(args):
    """How a matrix of cuts chooses its moments (cuts.choose), None when the options ask for
    no matrix: --cuts N, --cut all, or more than one --cut POINT."""
    if args.cuts:
        return cuts.chosen_at_random(args.cuts, DEFAULT_SEED if args.seed is None else args.seed)
    if args.cut == [cuts.ALL_POINTS]:
        return cuts.chosen_all()
    if len(args.cut) > 1:
        return cuts.chosen_named(args.cut)
    return None


def check(args):
    """Refuses what cannot run: a host without root or the tools, options that do not go together,
    files that are missing or could not run in the simulated root."""
    if os.geteuid() != 0:
        raise SandboxError("needs root: it creates namespaces, mounts tmpfs and chroots")
    for tool in ("unshare", "mount"):
        if shutil.which(tool) is None:
            raise SandboxError("%s (util-linux) is missing" % tool)
    if args.busybox:
        require_static(args.busybox, "no busybox at %s (tools/build-busybox builds one)",
                       "the busybox %s is linked dynamically; the simulated root holds no "
                       "libraries for it")
    elif shutil.which("busybox") is None or shutil.which("dash") is None:
        raise SandboxError("busybox (busybox-static) and dash are needed")
    if not os.path.isfile(args.upgrader):
        raise SandboxError("no upgrader at %s (build it first, or name it with --upgrader)"
                           % args.upgrader)
    if args.emulator_plugin:
        if not args.emulator:
            raise SandboxError("--emulator-plugin needs --emulator")
        if not os.path.isfile(args.emulator) or not os.path.isfile(args.emulator_plugin[0]):
            raise SandboxError("no emulator or plugin at %s, %s"
                               % (args.emulator, args.emulator_plugin[0]))
        if not os.path.isdir(args.emulator_plugin[1]):
            raise SandboxError("no directory at %s for --emulator-plugin"
                               % args.emulator_plugin[1])
    elif args.emulator:
        require_static(args.emulator, "no emulator at %s (Debian's qemu-user-static)",
                       "the emulator %s is linked dynamically; the simulated root holds no "
                       "libraries for it (use qemu-ARCH-static)")
        if is_dynamic(args.upgrader):
            raise SandboxError("an emulated upgrader must be linked statically: %s"
                               % args.upgrader)
    if not args.no_upgrade_file:
        if not args.container or not os.path.isfile(args.container):
            raise SandboxError("a container file is needed (or --no-upgrade-file)")
    if args.gcov_dir and not os.path.isdir(args.gcov_dir):
        raise SandboxError("no directory at %s for --gcov-dir" % args.gcov_dir)
    if args.device_root:
        check_device_root(args.device_root)
    for option, size in (("--root-size", args.root_size), ("--ramdisk-size", args.ramdisk_size)):
        if size == 0:  # tmpfs would take it for no limit at all
            raise SandboxError("%s must be more than 0" % option)
    if args.emulator_cpu and not args.emulator:
        raise SandboxError("--emulator-cpu needs --emulator")
    cutting = cut_options(args)
    if len(cutting) > 1:
        raise SandboxError("%s cannot be combined" % " and ".join(cutting))
    if cuts.ALL_POINTS in args.cut and len(args.cut) > 1:
        raise SandboxError("--cut %s takes no other POINT" % cuts.ALL_POINTS)
    if args.no_retry and (len(args.cut) != 1 or args.cut == [cuts.ALL_POINTS]):
        raise SandboxError("--no-retry goes with one --cut POINT: a matrix retries every cut")
    if args.seed is not None and not args.cuts:
        raise SandboxError("--seed needs --cuts")
    if args.then_retry and not (args.cut or args.attacker):
        raise SandboxError("--then-retry needs --attacker")
    if args.attacker_arg and not args.attacker:
        raise SandboxError("--attacker-arg needs --attacker")
    if args.attacker:
        if cutting:
            raise SandboxError("--attacker runs with one run, not with %s" % cutting[0])
        if not args.attacker.endswith(".c"):
            require_static(args.attacker, "no attacking program at %s",
                           "the attacking program %s is linked dynamically; the simulated root "
                           "holds no libraries for it")
        elif not os.path.isfile(args.attacker):
            raise SandboxError("no source of an attacking program at %s" % args.attacker)
    if args.expect and args.no_retry:
        raise SandboxError("--expect cannot go with --no-retry: the run that is cut ends by the "
                           "cut, and no retry follows")
    if cutting and args.emulator:
        raise SandboxError("%s needs a native upgrader: under --emulator the system calls at "
                           "which a cut falls are the emulator's, not the upgrader's"
                           % cutting[0])
    if cutting and args.html:
        raise SandboxError("--html draws the page of one run, not of %s" % cutting[0])
    if cutting and args.floor_record:
        raise SandboxError("--floor-record takes the record of one run, not of %s"
                           % cutting[0])
    if args.fault_matrix:
        check_fault_matrix(args, cutting)
    elif args.expect == faults.SOUND:
        raise SandboxError("--expect sound is the fault matrix's (--fault-matrix)")
    if args.change_after_verify is not None:
        file_change.check(file_change.parse(args.change_after_verify), args)
    call_faults_of(args)
    call_faults.check(args)
    if args.floor_record and not args.kernel_floor:
        raise SandboxError("--floor-record needs --kernel-floor")
    if args.kernel_floor:
        try:
            kernel_floor.Table(args.kernel_floor)
        except kernel_floor.FloorError as e:
            raise SandboxError("--kernel-floor: %s" % e)
        if not args.emulator and os.uname().machine != "x86_64":
            raise SandboxError("--kernel-floor filters the calls of x86-64 and i386; this "
                               "machine is %s" % os.uname().machine)


def check_fault_matrix(args, cutting):
    """The fault matrix runs the upgrader natively, many times, each run with a fault of its
    own: what chooses one run, or calls of its own, does not go with it."""
    other = cutting + [o for o, given in (
        ("--emulator", args.emulator), ("--html", args.html), ("--attacker", args.attacker),
        ("--then-retry", args.then_retry), ("--floor-record", args.floor_record),
        ("--fail", args.fail), ("--fail-command", args.fail_command),
        ("--change-after-verify", args.change_after_verify is not None),
        ("--no-upgrade-file", args.no_upgrade_file)) if given]
    if other:
        raise SandboxError("--fault-matrix cannot be combined with %s" % other[0])
    if args.expect and args.expect != faults.SOUND:
        raise SandboxError("--fault-matrix judges its rows with the words of its own: --expect "
                           "sound, not %s" % args.expect)
    if os.uname().machine != "x86_64":
        raise SandboxError("--fault-matrix watches the calls of x86-64 and i386; this machine "
                           "is %s" % os.uname().machine)


def make_config(args):
    """The configuration of one sandbox run, which the outer part hands to the inner part as
    JSON: the options with their placeholders expanded, the entries normalised (the bytes of a
    file in base64), and the clock and time stamp {N} they were expanded with."""
    now, stamp = wait_for_clock()
    entries = []
    for layout in args.layout:
        try:
            with open(layout) as f:
                listed = json.load(f)
        except OSError as e:
            raise SandboxError("--layout %s could not be read: %s" % (layout, e.strerror))
        except ValueError as e:
            raise SandboxError("--layout %s is not JSON: %s" % (layout, e))
        if not isinstance(listed, list):
            raise SandboxError("%s must hold a JSON list of entries" % layout)
        entries.extend(normalise_entry(r, stamp, now) for e in listed for r in repeat_entry(e))
    for text in args.entry:
        try:
            raw = json.loads(text)
        except ValueError as e:
            raise SandboxError("--entry is not JSON: %s" % e)
        entries.extend(normalise_entry(r, stamp, now) for r in repeat_entry(raw))
    for name in args.ramdisk_entry:
        entries.append(normalise_entry({"path": RAMDISK + "/" + name}, stamp, now))

    if args.no_argv:
        argv = []
    elif args.no_argument:
        argv = [args.argv0]
    else:
        argv = [args.argv0, expand(args.feeder, stamp)] + args.extra_arg
    feeder = argv[1] if len(argv) > 1 else ""

    return Config(
        upgrader=os.path.abspath(args.upgrader),
        emulator=os.path.abspath(args.emulator) if args.emulator else None,
        busybox=os.path.abspath(args.busybox) if args.busybox else None,
        container=os.path.abspath(args.container) if args.container else None,
        root_size=args.root_size,
        ramdisk_size=args.ramdisk_size,
        proc_version=args.proc_version,
        proc_version_fails=args.proc_version_fails,
        fail_statfs=args.fail_statfs,
        stdout_broken_pipe=args.stdout_broken_pipe,
        kernel_floor=args.kernel_floor,
        emulator_cpu=args.emulator_cpu,
        validator_status=args.validator_status,
        validator_signal=args.validator_signal,
        feeder=feeder,
        feeder_file=bool(feeder) and not args.no_feeder_file,
        argv=tuple(argv),
        upgrade_name=None if args.no_upgrade_file else expand(args.upgrade_name, stamp),
        upgrade_file_facts=(None if args.no_upgrade_file else
                            upgrade_file.facts(os.path.abspath(args.container),
                                               args.upgrade_pack)),
        entries=tuple(Entry(**dict(e, data=base64.b64encode(e["data"]).decode()))
                      if "data" in e else Entry(**e) for e in entries),
        timeout=args.timeout,
        free_space=args.free_space,
        device_root=os.path.abspath(args.device_root) if args.device_root else None,
        # Real: gcc records the object files' paths as the compiler's working directory has them.
        gcov_dir=os.path.realpath(args.gcov_dir) if args.gcov_dir else None,
        emulator_plugin=(tuple(os.path.realpath(p) for p in args.emulator_plugin)
                         if args.emulator_plugin else None),
        change_after_verify=(file_change.parse(args.change_after_verify)
                             if args.change_after_verify is not None else None),
        call_faults=call_faults_of(args),
        attacker=(Attacker(program=os.path.abspath(args.attacker),
                           args=tuple(expand(a, stamp) for a in args.attacker_arg),
                           retry=bool(args.then_retry))
                  if args.attacker else None),
        clock=now,
        stamp=stamp,
    )
