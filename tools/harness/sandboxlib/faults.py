"""The fault matrix: --fault-matrix.

A run is first watched uninterrupted with every system call of the upgrader's own process handed
over (inner_faults.CallRecorder): the calls it made, in order, each with its occurrence (the N-th
call of that name). Then each occurrence of each call that can be failed faithfully is failed
once with each error number that fits it (ERRNOS), one run on a fresh device per (call,
occurrence, errno), several at once, as the cut matrix runs its cuts (jobpool). Each run is
judged by classify: one outcome word of OUTCOME_ORDER, the first that applies. This module is
the host's part; the recording of the calls on the device is inner_faults.

The calls of the commands the upgrader starts are let go at once: only the upgrader's own calls
are its steps, and a command's failure is seen through its exit status, which the failed fork or
pipe of the upgrader already covers."""

import time

from sandboxlib import call_faults, cuts, host_run, result, upgrade_file
from sandboxlib.common import MARKER, RAMDISK, SandboxError, SandboxFault
from sandboxlib.inner_faults import SOCKETCALL

# The error numbers a failure of each call can fairly have on the device, by call: one table.
ERRNOS = (
    (("write", "writev", "pwrite64", "pwritev"), ("ENOSPC", "EIO")),
    (("read", "readv", "pread64", "preadv"), ("EIO", "EINTR")),
    (("open", "openat", "creat"), ("EACCES", "ENOENT", "EMFILE", "ENOMEM")),
    (("fork", "vfork", "clone", "clone3"), ("EAGAIN", "ENOMEM")),
    (("pipe", "pipe2"), ("EMFILE",)),
    (("mmap", "mmap2"), ("ENOMEM",)),
    # The log's socket.
    (("sendto", "send", "sendmsg"), ("EAGAIN", "ENOBUFS")),
    (("socket",), ("EMFILE",)),
    (("connect",), ("ECONNREFUSED",)),
    (("stat", "lstat", "fstat", "stat64", "lstat64", "fstat64", "newfstatat", "fstatat64",
      "statx"), ("EIO", "ENOMEM")),
    (("getdents", "getdents64"), ("EIO",)),
    (("unlink", "unlinkat"), ("EIO", "EACCES")),
    # Others, a plausible one each.
    (("statfs", "fstatfs", "statfs64", "fstatfs64"), ("EIO",)),
    (("lseek", "_llseek"), ("EIO",)),
    (("fcntl", "fcntl64"), ("EMFILE",)),  # F_DUPFD, the one that can fail on a sound descriptor
    (("ioctl",), ("ENOTTY",)),
    (("dup", "dup2", "dup3"), ("EMFILE",)),
    (("mkdir", "mkdirat"), ("ENOSPC",)),
    (("rmdir",), ("EBUSY",)),
    (("rename", "renameat"), ("EIO",)),
    (("fsync", "fdatasync"), ("EIO",)),
    (("fchmod", "fchmodat", "chmod", "fchown", "fchownat", "fchown32", "chown", "chown32"),
     ("EPERM",)),
    (("readlink", "readlinkat"), ("EIO",)),
    (("access", "faccessat"), ("EACCES",)),
    (("chdir", "fchdir"), ("EACCES",)),
    (("getcwd",), ("ENOENT",)),
    (("wait4", "waitpid", "waitid"), ("EINTR",)),
    (("kill",), ("EPERM",)),
    (("nanosleep", "clock_nanosleep"), ("EINTR",)),
    (("munmap", "mremap"), ("ENOMEM",)),
    (("mount", "umount2", "umount"), ("EBUSY",)),
    (("poll", "select", "_newselect"), ("EINTR",)),
    (("utimensat", "utime", "utimes", "futimesat"), ("EPERM",)),
)

# Besides the calls --fail refuses (call_faults), the matrix leaves out those that the kernel
# fails only for arguments no correct caller gives, and those of the C library's own start,
# before the upgrader's first step.
INVALID_ONLY = "Linux fails it only for arguments no correct caller gives (EFAULT, EINVAL)"
C_START = "the C library's start, before any step of the upgrader"
LEFT_OUT = (
    (("rt_sigaction", "sigaction", "rt_sigprocmask", "sigprocmask", "time", "gettimeofday",
      "clock_gettime", "clock_gettime64", "sched_yield", "setsid"), INVALID_ONLY),
    # mprotect: the static C library's making its relocated data read-only.
    (("arch_prctl", "set_thread_area", "set_robust_list", "prlimit64", "getrandom", "rseq",
      "futex", "ugetrlimit", "getrlimit", "mprotect"), C_START),
)


def table(entries):
    return {name: value for names, value in entries for name in names}


ERRNO_TABLE = table(ERRNOS)
LEFT_OUT_TABLE = table(LEFT_OUT)


def failed_as(call):
    """The name under which a recorded call is judged: a socketcall's subcall's."""
    return call.get("subcall") or "" if call["name"] == SOCKETCALL else call["name"]


def reason_left_out(call):
    """Why no row fails this recorded call, or None when rows fail it (with errnos_of's)."""
    name = call["name"]
    refused = call_faults.UNFAITHFUL.get(name) or call_faults.UNFAITHFUL_OWN.get(name)
    if refused:
        return refused
    if name in LEFT_OUT_TABLE:
        return LEFT_OUT_TABLE[name]
    if failed_as(call) not in ERRNO_TABLE:
        return ("a socketcall other than socket, connect and the sends" if name == SOCKETCALL
                else "no error number that fits it in the fault matrix's table")
    return None


def errnos_of(call):
    """The error numbers that rows fail a recorded call with, () when none does."""
    return () if reason_left_out(call) else ERRNO_TABLE[failed_as(call)]


def planned_rows(calls):
    """The rows of the matrix, in the order of the run's calls, and the calls left out: name,
    how many times the run made it, and why."""
    rows, left_out = [], {}
    for call in calls:
        reason = reason_left_out(call)
        if reason:
            entry = left_out.setdefault(call["name"], {"call": call["name"], "count": 0,
                                                       "reason": reason})
            entry["count"] += 1
            continue
        for name in errnos_of(call):
            rows.append({"row": len(rows) + 1, "call": call["name"],
                         "occurrence": call["occurrence"], "errno": name,
                         "as": failed_as(call)})
    return rows, sorted(left_out.values(), key=lambda e: e["call"])


# The components the upgrader stages, by the path it stages each at and its index in the
# container, and how the validator is called: itself, then its two arguments.
STAGED = ((RAMDISK + "/fs-validator", 2), (RAMDISK + "/kernel_image", 3),
          (RAMDISK + "/filesystem.db", 4))
MISSING = "missing"  # the validator stand-in's digest of a file that is not there

FAULT_NOT_MET = "fault-not-met"
SOUND = "sound"
UPGRADED = "upgraded"
UNKNOWN = "unknown"  # no record that tells how the run ended


def verified_components(container, upgrade_pack):
    """{staged path: [size, sha256]} of the components the upgrader must stage, from the
    container as upgrade-pack reads it."""
    found, unread = upgrade_file.info(container, upgrade_pack)
    if found is None:
        raise SandboxError("the fault matrix compares the staged files with the container's "
                           "components: %s" % unread)
    by_index = {c["index"]: c for c in found.get("components", [])}
    missing = [index for _, index in STAGED if index not in by_index]
    if missing:
        raise SandboxError("the container has no component %s to stage"
                           % ", ".join(str(i) for i in missing))
    return {path: [by_index[index]["size"], by_index[index]["payload_sha256"]]
            for path, index in STAGED}


def staged_as_verified(run, verified):
    """Whether every staged file is on the ramdisk with the verified size and bytes."""
    on_ramdisk = {f["path"]: f for f in run["final"]["ramdisk"]}
    return all(path in on_ramdisk and on_ramdisk[path].get("kind") == "file" and
               [on_ramdisk[path].get("size"), on_ramdisk[path].get("sha256")] == expected
               for path, expected in verified.items())


def validator_given_verified(run, verified):
    """False when the validator ran on any file, itself or an argument, that is not the
    verified component staged at that path. A file it was given that is not there is no bytes
    it ran on: the staging failed, which success-on-failure tells."""
    return all(verified.get(path) == [size, digest]
               for path, size, digest in run["final"]["validator_files"]
               if digest != MISSING)


def watchdog_reached(run):
    """Whether the watchdog was reached: by the watchdog command, or by the upgrader's own
    arming of /dev/watchdog without the magic write that would stop its count."""
    arming = run["watchdog_arming"] or {}
    return bool(run["final"]["watchdog_calls"] or
                (arming.get("armed") and not arming.get("magic_written")))


def outside_tmp(tree):
    """The root but /tmp and the marker, as a comparison takes it: times aside, which differ from
    run to run (a directory's whenever an entry of it was made or removed). In the tree's
    order, which is the walk's, by name."""
    return [{k: v for k, v in entry.items() if k != "mtime"} for entry in tree
            if entry["path"] != MARKER and not (entry["path"] + "/").startswith("/tmp/")]


def claims_success(run):
    return run["verdict"]["outcome"] == UPGRADED


def lost_record(run, base):
    """Whether the log lacks a record that every run logs: the first (the uninterrupted run's
    first), or one that tells how the run ended. A run that timed out or was killed has its own
    outcome first."""
    first = base["verdict"]["log"][0]["message"] if base["verdict"]["log"] else None
    messages = [r["message"] for r in run["verdict"]["log"]]
    return run["verdict"]["outcome"] == UNKNOWN or (
        first is not None and (not messages or messages[0] != first))


# The outcomes of a row: word, meaning, and whether it applies to a run (the row's run, the
# uninterrupted one, the verified components). The first that applies is the row's: the worst
# first, and where one explains another (a hung run reaches no watchdog), the explanation first.
# fault-not-met, before all, is no verdict on the upgrader and is counted apart; a row whose
# run failed has no outcome.
OUTCOME_ORDER = (
    ("unverified-validator", "the validator ran on bytes that are not the verified components",
     lambda run, base, verified: bool(run["final"]["validator_calls"]) and
     not validator_given_verified(run, verified)),
    ("success-on-failure", "success was logged though a step failed: a staged component is "
                           "not the verified bytes, or the validator never ran",
     lambda run, base, verified: claims_success(run) and
     not (staged_as_verified(run, verified) and run["final"]["validator_calls"])),
    ("hung", "the upgrader did not end within --timeout",
     lambda run, base, verified: run["timed_out"]),
    ("crashed", "a signal ended the upgrader (SIGSEGV, SIGABRT, ...)",
     lambda run, base, verified: run["verdict"]["exit_status"] is None or
     run["verdict"]["exit_status"] < 0),
    ("no-watchdog", "the run ended without reaching the watchdog, neither the watchdog command "
                    "nor the upgrader's own arming of it",
     lambda run, base, verified: not watchdog_reached(run)),
    # Alive at the watchdog command or at the upgrader's own arming, whichever came.
    ("feeder-alive", "a feeder process was alive when the watchdog was reached",
     lambda run, base, verified: bool(run["final"]["feeder"]["running_at_watchdog"])),
    ("lost-record", "a record every run logs is missing: its first, or the one that tells how "
                    "it ended",
     lambda run, base, verified: lost_record(run, base)),
    ("outside-tmp", "the root outside /tmp and the upgrader's marker differs from the "
                    "uninterrupted run's",
     lambda run, base, verified: outside_tmp(run["final"]["root"]) !=
     outside_tmp(base["final"]["root"])),
    (SOUND, "a failure logged truthfully, or a true success, the watchdog reached with the "
            "feeder gone, nothing outside /tmp changed otherwise than uninterrupted",
     lambda run, base, verified: True),
)
OUTCOME_WORDS = tuple(word for word, _, _ in OUTCOME_ORDER) + (FAULT_NOT_MET,)


def classify(run, uninterrupted, verified):
    """The outcome word of one row's run: FAULT_NOT_MET, or the first of OUTCOME_ORDER that
    applies."""
    if not all(fault["came"] for fault in run["call_faults"] or ()):
        return FAULT_NOT_MET
    return next(word for word, _, applies in OUTCOME_ORDER
                if applies(run, uninterrupted, verified))


def listing(config):
    """The uninterrupted run and the calls of the upgrader's own process."""
    return host_run.outer(config.recording_calls())


def fault_run(config, planned):
    fault = call_faults.parse("%s:%d:%s" % (planned["call"], planned["occurrence"],
                                            planned["errno"]), call_faults.OPTION)
    return host_run.outer(config.with_faults([fault]))


def matrix_row(config, uninterrupted, verified, planned):
    """One row: its outcome and its run as changes to the uninterrupted run; or, when the run
    could not be made, why (a sandbox error is no verdict on the upgrader)."""
    try:
        run = fault_run(config, planned)
    except (SandboxFault, SandboxError, OSError) as e:
        return result.fault_row(planned=planned, error=str(e), outcome=None, last_log=None,
                                run=None)
    return result.fault_row(planned=planned, error=None,
                            outcome=classify(run, uninterrupted, verified),
                            last_log=(cuts.last_log(run) or "").rstrip("\n") or None,
                            run=result.changes(uninterrupted, run))


def matrix(config, upgrade_pack, jobs=None, progress=None):
    """Every planned row run, several devices at once, Ctrl-C as the cut matrix takes it
    (cuts.matrix_rows): runs under way are let end and keep their rows, a second Ctrl-C ends
    them, and what it ended or never started is left out, never failed."""
    verified = verified_components(config.container, upgrade_pack)
    listed = listing(config)
    uninterrupted = listed["run"]
    planned, left_out_calls = planned_rows(listed["calls"])
    started = time.monotonic()
    rows, interrupted = cuts.matrix_rows(
        lambda p: matrix_row(config, uninterrupted, verified, p), planned, "fault matrix",
        "runs", jobs, progress)
    return result.fault_matrix_record(
        uninterrupted=uninterrupted, calls=listed["calls"], verified=verified,
        left_out_calls=left_out_calls, rows=rows,
        summary=summary(planned, rows, interrupted, time.monotonic() - started))


def summary(planned, rows, interrupted, seconds):
    counted = [r for r in rows if not r["error"] and r["outcome"] != FAULT_NOT_MET]
    done = {r["planned"]["row"] for r in rows}
    return {
        "runs": len(planned),
        "sound": sum(1 for r in counted if r["outcome"] == SOUND),
        "counted": len(counted),
        "not_met": [r["planned"]["row"] for r in rows if r["outcome"] == FAULT_NOT_MET],
        "failed": [r["planned"]["row"] for r in rows if r["error"]],
        "left_out": [p["row"] for p in planned if p["row"] not in done],
        "interrupted": interrupted,
        "seconds": round(seconds, 1),
    }


def by_call_and_errno(rows):
    """The table by call and error number: {(call, errno): {outcome or "failed": count}}, in
    the order the rows first have them; a socketcall by its subcall too."""
    found = {}
    for row in rows:
        planned = row["planned"]
        call = planned["call"] if planned["as"] == planned["call"] else \
            "%s (%s)" % (planned["call"], planned["as"])
        key = (call, planned["errno"])
        counts = found.setdefault(key, {})
        outcome = "failed" if row["error"] else row["outcome"]
        counts[outcome] = counts.get(outcome, 0) + 1
    return found


def unexpected(record, expected):
    """The rows that met their fault and did not end as expected: (row, what it ended as)."""
    return [(row["planned"], "run failed: %s" % row["error"] if row["error"] else
             row["outcome"]) for row in record["rows"]
            if row["error"] or row["outcome"] not in (expected, FAULT_NOT_MET)]
