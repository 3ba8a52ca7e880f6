"""The result record of an upgrader run: everything the inner part found, and the one thing the
report writers read, so that the text, the JSON and any other form cannot disagree.

It is a plain dictionary: it travels from the inner part to the outer part as JSON, and --json
prints it as it stands. The tables below name and describe its fields in the order they are
printed; run_record and final_state build it from them and refuse a field that is missing or not
described, so that a new field is added here first.
"""

RUN_FIELDS = (
    ("argv", "the upgrader's argument vector, its invocation name first (empty with --no-argv)"),
    ("utilities", "busybox: the host path of the busybox given; version: the first line it "
                  "prints of itself; shell: the shell behind /bin/sh (/bin/dash or /bin/ash)"),
    ("clock", "seconds since the epoch when the sandbox started"),
    ("stamp", "the time stamp {N} of the placeholders: the clock / 1000, unsigned 32-bit"),
    ("upgrade_file", "the upgrade file's path on the simulated root, None with --no-upgrade-file"),
    ("upgrade_file_facts", "the container placed as the upgrade file, as given on the host: "
                           "UPGRADE_FILE_FIELDS; None with --no-upgrade-file"),
    ("ramdisk_order_before", "the names in /tmp/ramdisk before the run, in readdir's order"),
    ("tmp_before", "the paths below /tmp before the run"),
    ("stdout", "the upgrader's standard output (undecodable bytes kept as surrogates)"),
    ("stdout_broken_pipe", "whether its standard output was a pipe whose reader had gone"),
    ("stderr", "its standard error"),
    ("timed_out", "whether it ran past --timeout and was killed"),
    ("duration", "seconds from its start to its end, to the millisecond"),
    ("verdict", "how the run ended and the facts it was judged on (verdict.judge): outcome (one "
                "word of OUTCOMES), title, detail; exit_status (the upgrader's own; minus the "
                "signal number when a signal ended it; None when it could not be reaped even "
                "after SIGKILL); marker_at_end (\"present\" or \"absent\": /etc/upgrade_started "
                "when it had ended); log, every datagram sent to /dev/log, in order: at (seconds "
                "since the upgrader started, from the time the kernel took at the send), "
                "priority, priority_name, tag, message (its newline kept) and raw (its text), "
                "and facility when it has a priority (without one, priority, priority_name, tag "
                "and message are None); commands, every command that reached /bin/sh -c, in "
                "order: at (seconds since the upgrader started; None when the calls were not "
                "watched) and text"),
    ("kernel_floor", "under --kernel-floor the floor's record (kernel_floor.NativeFloor.record "
                     "or kernel_floor.read_trace); None otherwise"),
    ("device_root", "with --device-root what was copied: source, form (\"directory\" or "
                    "\"tar archive\"), placed (the count of each kind placed: file, dir, "
                    "symlink, hardlink, fifo), bytes (of the files), skipped (path, kind and "
                    "reason of each entry not copied); None otherwise"),
    ("cleanup", "the clean-up stage by stage: CLEANUP_FIELDS"),
    ("change_after_verify", "with --change-after-verify what was changed and when: "
                            "CHANGE_FIELDS; None otherwise"),
    ("call_faults", "with --fail or --fail-command each fault asked and whether its occurrence "
                    "came: CALL_FAULT_FIELDS; None otherwise"),
    ("timeline", "the run in time, in order: at (seconds since the upgrader started), kind "
                 "(command, log, stage, closing, change, end) and text of each event"),
    ("final", "the state after the run: FINAL_FIELDS"),
    ("steerable", "every path below a directory that a user other than root can write (/tmp, "
                  "the ramdisk, a device root's such directory) that the upgrader or a command "
                  "it ran created, opened, executed, moved or removed, each once, in the order "
                  "first met: path, call, action (open, create, execute, move, move to, "
                  "remove), by (\"upgrader\" or the command's process name), follows_link "
                  "(whether a link at its last component was followed), exclusive (whether it "
                  "was created only if absent; None when the call creates nothing) and times; "
                  "None when the calls were not watched (an x86-64 host watches them)"),
    ("watchdog_arming", "the upgrader's own use of the stand-in /dev/watchdog (a regular file "
                        "whose WDIOC_SETTIMEOUT the call watch answers with success): "
                        "WATCHDOG_ARMING_FIELDS; None when the calls were not watched (an "
                        "x86-64 host watches them)"),
    ("attacker", "with --attacker what the other user's process did: ATTACKER_FIELDS; None "
                 "otherwise"),
    ("retry", "with --attacker --then-retry the run record of the run after the device's "
              "restart (the attacking program started again with it); None otherwise"),
)

ATTACKER_FIELDS = (
    ("program", "the program as --attacker named it"),
    ("args", "its arguments, the placeholders expanded"),
    ("ready", "whether it wrote \"ready\" to descriptor 3 before the upgrader started (false "
              "when it closed it, or ended, without)"),
    ("killed", "whether it was still running when the upgrader had ended, and was killed"),
    ("exit_status", "its exit status; minus the signal number when a signal ended it"),
    ("stdout", "its standard output (the first MiB), which the sandbox's own program fills "
               "with a line per step it took (\"did: ...\") or could not take "
               "(\"refused: ...\")"),
    ("stderr", "its standard error (the first MiB)"),
    ("root_before", "the tree of the root (as final's root) just before it started"),
)

CLEANUP_FIELDS = (
    ("watched", "whether the upgrader's writes and measurements were watched (on an x86-64 "
                "host); without it no stage is known"),
    ("required", "the free space the space gate requires, 26214400 bytes"),
    ("gate", "what the space gate found: \"enough\" (it measured, no clean-up needed), "
             "\"short\" (the clean-up began), \"unmeasured\" (every statfs failed: "
             "--fail-statfs), \"not reached\" (the run ended before the upgrader measured "
             "free space); None when not watched"),
    ("ran", "whether any clean-up stage ran"),
    ("stages", "each stage that ran, in order: line (what the upgrader wrote), started and "
               "ended (seconds since the epoch), ended_by (the next line, the measurement "
               "after the last stage, or the run's end), removed (path, kind, size, freed and seen "
               "of every path it removed, in the order of the removals; freed: the bytes the "
               "filesystem got back, its blocks, none for a name whose data another hard link "
               "kept; seen: false for a path gone without a removal the call watch saw, listed "
               "last, a miss of the watch), removed_bytes (of the sizes), freed_bytes (of what was freed), "
               "free_space_before and free_space_after"),
    ("closing", "the closing line (\"Enough space ...\"), None when space stayed short, the run "
                "ended first or no clean-up ran"),
    ("ended", "how the stages ended: \"enough\" (the closing line), \"short\" (the "
              "measurement after the last stage), \"run ended\" (the run ended inside a "
              "stage: a power cut, a time-out); None when no stage ran"),
)

# upgrade_file.facts: from upgrade-pack info --json, whose header texts hold one code point per
# byte and the same bytes again in hexadecimal as NAME_hex.
UPGRADE_FILE_FIELDS = (
    ("source", "the host path of the container"),
    ("size", "its size in bytes"),
    ("sha256", "the SHA-256 of all its bytes"),
    ("header", "the file header's fields as upgrade-pack info --json gives them (number6, text8, "
               "text40, text56, number64, text68, text76, number84, fileSize, md5, "
               "md5_computed, digest); None when it could not be read"),
    ("sound", "whether upgrade-pack found the container sound; None when it could not run"),
    ("problems", "the problems upgrade-pack found, the first where the device's reader refuses "
                 "the file"),
    ("warnings", "what would make the device's run fail or fall short after its reader "
                 "accepted the file"),
    ("unread", "why the header could not be read (upgrade-pack missing or failing), None when "
               "it was"),
)

CHANGE_FIELDS = (
    ("form", "rename or inplace"),
    ("file", "rename: the host file that took the upgrade file's name; None for inplace"),
    ("replacement", "rename: where it was placed before the run (in the ramdisk, under a name "
                    "that does not begin \"ud\"); None for inplace"),
    ("offset", "inplace: the offset written at; None for rename"),
    ("bytes", "inplace: the bytes written, in hexadecimal; None for rename"),
    ("upgrade_file", "the upgrade file's path on the simulated root"),
    ("at_open", "the upgrader's opening of the upgrade file at which the change falls (2: the "
                "first after the verification's own), before that call goes on"),
    ("made", "whether the change was made; false when the run ended before that opening (a "
             "change that failed ends the run as the sandbox's fault)"),
    ("call", "the call of that opening (open, openat), None when not made"),
    ("path", "the path as the upgrader gave it to that call, None when not made"),
    ("at", "seconds from the upgrader's start to the change, None when not made"),
    ("time", "seconds since the epoch of the change, None when not made"),
    ("opens", "how often the upgrader opened the upgrade file by its path in the whole run"),
)

WATCHDOG_ARMING_FIELDS = (
    ("armed", "whether the upgrader armed the watchdog itself: its ioctl WDIOC_SETTIMEOUT on a "
              "descriptor of /dev/watchdog"),
    ("timeout", "the timeout it set, seconds (the first arming's); None when not armed"),
    ("magic_written", "whether it wrote the magic 'V' to /dev/watchdog, which would stop the "
                      "driver's count (it must not)"),
    ("at", "seconds from the upgrader's start to the arming; None when not armed"),
    ("processes", "the processes alive at the arming, as processes_at_watchdog (pid, state, "
                  "name); empty when not armed"),
)

CALL_FAULT_FIELDS = (
    ("option", "--fail or --fail-command"),
    ("text", "the option's value as given"),
    ("pattern", "--fail-command: the glob the commands' texts are matched against; None for "
                "--fail, whose calls are the upgrader's own process's"),
    ("call", "the system call's name"),
    ("occurrence", "N: which of its calls is failed, from 1"),
    ("errno", "the errno it is failed with, a number"),
    ("errno_name", "its name (the number as text when it has none)"),
    ("met", "how many such calls were met in the whole run (the occurrence failed among them; "
            "a call the kernel floor refused is not one)"),
    ("came", "whether the occurrence came: the N-th call was met and failed; when it did not, "
             "the run made fewer such calls and nothing was failed, so how the run ended is "
             "not the upgrader's failure at the fault"),
    ("failed", "when it came, the call failed: FAILED_CALL_FIELDS; None otherwise"),
)
FAILED_CALL_FIELDS = (
    ("pid", "the process that made it (the sandbox's namespace's pid)"),
    ("process", "its name (comm)"),
    ("command", "the text of the command it belonged to; None for the upgrader's own"),
    ("at", "seconds from the upgrader's start"),
)

# A described file (state.describe): path, mtime, kind ("file", "dir", "symlink", "other"), and
# for a file size, mode (octal text) and sha256, for a symlink target.
FINAL_FIELDS = (
    ("wait_marker", "whether /tmp/ramdisk/qel-wait-during-startup exists"),
    ("ramdisk", "every file in /tmp/ramdisk, described, in readdir's order"),
    ("extracted", "those of /tmp/fs-validator, /tmp/kernel_image, /tmp/filesystem.db that exist, "
                  "described"),
    ("ramdisk_mounts", "the mounts at /tmp/ramdisk, each its type and options"),
    ("feeder", "path: the feeder argument; placed: whether its stand-in was placed; bytes: the "
               "stand-in's size when placed; started: whether it ran; pids, started_as: the "
               "process id and argument of each start; running_at_watchdog: whether one was "
               "alive when the watchdog command ran or the upgrader armed the watchdog itself "
               "(watchdog_arming; None when neither happened); file_exists"),
    ("service_manager", "the signals the service manager stand-in received: SIGINT, SIGTERM"),
    ("validator_calls", "the arguments of each call of the validator stand-in"),
    ("validator_digests", "for each file the validator was given: its path and sha256, or "
                          "\"missing\""),
    ("validator_files", "the validator itself and each file it was given, as it found them at "
                        "each call: path, size and sha256 (None and \"missing\" when absent)"),
    ("pkill_calls", "the arguments of each pkill call"),
    ("kills", "each signal the pkill stand-in sent: pid, signal and process name"),
    ("watchdog_calls", "the arguments of each call of the watchdog command"),
    ("processes_at_watchdog", "the processes alive when the watchdog command ran: pid, state "
                              "(the letter of /proc/PID/status) and name"),
    ("entries", "every --entry, --layout and --ramdisk-entry path, and whether it still exists"),
    ("tmp", "the tree below /tmp, described"),
    ("root", "the tree of the whole root but /proc, /dev and the sandbox's records, described"),
    ("dev", "the names in /dev"),
    ("free_space_before", "bytes free on / when the upgrader started"),
    ("free_space_after", "bytes free on / when it had ended"),
    ("service_manager_exit", "the service manager stand-in's exit status, when it ended"),
)
FINAL_OPTIONAL = ("service_manager_exit",)


def ordered(table, values, optional=()):
    names = [name for name, _ in table]
    unknown = sorted(set(values) - set(names))
    missing = sorted(set(names) - set(values) - set(optional))
    if unknown or missing:
        raise ValueError("result fields not described: %s; missing: %s"
                         % (", ".join(unknown) or "none", ", ".join(missing) or "none"))
    return {name: values[name] for name in names if name in values}


def run_record(**values):
    return ordered(RUN_FIELDS, values)


def final_state(**values):
    return ordered(FINAL_FIELDS, values, FINAL_OPTIONAL)


def error_record(message, traceback=None):
    """What the inner part hands back when the sandbox could not be set up or run; traceback:
    where its own code failed, when it did."""
    record = {"error": message}
    if traceback:
        record["traceback"] = traceback
    return record


# --- power cuts (cuts.py)

# A moment: moment, its number from 1 in the run; points, each a name and a detail (a shell
# command's text, the path written or removed), in the order they fall there.
PERSISTED_FIELDS = (
    ("upgrade_started_marker", "whether /etc/upgrade_started exists after the restart"),
    ("tmp_left", "the files below /tmp, ramdisk and feeder aside, described: what the cut left"),
    ("free_space", "bytes free on / after the restart"),
    ("removed_entries", "the paths the root held before the run that no longer exist: the "
                        "--entry and --layout ones, and every other but a directory (the "
                        "device root's files), the feeder's aside"),
    ("root", "the tree of the root after the restart, as final's root without the ramdisk"),
)
CUT_FIELDS = (
    ("uninterrupted", "the run record of the uninterrupted run that listed the points"),
    ("points", "the moments of the uninterrupted run, in order"),
    ("moment", "the moment that was cut at"),
    ("cut_run", "the run record of the run that was cut; its final state is the one at the cut"),
    ("after_restart", "what persisted after the restart: PERSISTED_FIELDS"),
    ("retry", "the run record of the run after the restart; None with --no-retry"),
)
MATRIX_FIELDS = (
    ("uninterrupted", "the run record of the uninterrupted run that listed the points"),
    ("points", "the moments of the uninterrupted run, in order"),
    ("chosen", "how the moments were chosen: how (\"all\": --cut all; \"named\": the moments "
               "of the points --cut named; \"random\": --cuts N), points (the names --cut "
               "gave, None otherwise), cuts and seed (--cuts N and --seed; None otherwise) and "
               "moments (the numbers of those chosen, in order)"),
    ("rows", "one per chosen moment whose cut finished, in order: ROW_FIELDS"),
    ("summary", "moments (how many were chosen), upgraded (how many retries upgraded), "
                "failed (the moments whose cut failed), left_out (the chosen moments not cut: "
                "the matrix was interrupted first), interrupted (whether it was, by Ctrl-C)"),
)
# A row's records are kept as they differ from the uninterrupted run (CHANGES): on a device's
# root the tree alone is thousands of entries, three times a row.
ROW_FIELDS = (
    ("moment", "the moment that was cut at"),
    ("error", "why the cut failed (the row has nothing else then), None when it did not"),
    ("summary", "upgrade_started_marker, tmp_left (path and size), free_space, removed_entries "
                "(a count) after the restart; retry_exit_status, retry_outcome (the verdict's "
                "outcome), retry_last_log, retry_staged (path and sha256 of each file on the "
                "ramdisk); same_exit_status, same_log and same_staged: whether the retry's "
                "match the uninterrupted run's"),
    ("cut_run", "the run record of the run that was cut, as changes to the uninterrupted's"),
    ("after_restart", "PERSISTED_FIELDS, its root as changes to the uninterrupted run's final "
                      "root"),
    ("retry", "the run record of the retry, as changes to the uninterrupted's"),
)
CHANGES = """Changes of a value to another, of the same field: a dictionary of changes holds the
fields whose values differ, each as its own changes, and ABSENT, the names of the fields it lacks;
a list of entries each with its own "path" (a tree, the entries) is a dictionary of changed (the
path and the changes of each entry that differs), added (each entry that is new, after the path of
the entry before it, None for the first) and gone (the paths no longer there); any other value that
differs is given whole."""
ABSENT = "absent"


def changes(base, value):
    """How value differs from base (CHANGES); {} for a dictionary equal to its base."""
    if isinstance(base, dict) and isinstance(value, dict):
        found = {name: changes(base[name], v) for name, v in value.items()
                 if name in base and base[name] != v}
        found.update({name: v for name, v in value.items() if name not in base})
        absent = [name for name in base if name not in value]
        if absent:
            found[ABSENT] = absent
        return found
    if entry_list(base) and entry_list(value) and base != value:
        listed = entry_changes(base, value)
        if with_changes(base, listed) == value:  # else an order the changes cannot tell
            return listed
    return value


def with_changes(base, found):
    """The value that changes(base, value) was taken of."""
    if isinstance(base, dict) and isinstance(found, dict):
        value = {name: v for name, v in base.items() if name not in found.get(ABSENT, ())}
        for name, v in found.items():
            if name != ABSENT:
                value[name] = with_changes(base[name], v) if name in base else v
        return value
    if isinstance(base, list) and isinstance(found, dict):
        gone, changed = set(found["gone"]), {e["path"]: e for e in found["changed"]}
        replaced = lambda entry: with_changes(entry, dict(changed[entry["path"]],
                                                          path=entry["path"]))
        following = {after: entry for after, entry in found["added"]}
        value = []

        def place(path):
            while path in following:
                entry = following.pop(path)
                value.append(entry)
                path = entry["path"]

        place(None)
        for entry in base:
            if entry["path"] not in gone:
                value.append(replaced(entry) if entry["path"] in changed else entry)
                place(entry["path"])
        return value
    return found


def entry_list(value):
    if not isinstance(value, list) or not all(isinstance(e, dict) and "path" in e for e in value):
        return False
    return len({e["path"] for e in value}) == len(value)


def entry_changes(base, value):
    known = {e["path"]: e for e in base}
    paths = {e["path"] for e in value}
    added, before = [], None
    for entry in value:
        if entry["path"] not in known:
            added.append([before, entry])
        before = entry["path"]
    return {"changed": [dict(changes(known[e["path"]], e), path=e["path"]) for e in value
                        if e["path"] in known and known[e["path"]] != e],
            "added": added, "gone": [e["path"] for e in base if e["path"] not in paths]}


def persisted_changes(final, after):
    """after_restart's fields, its root as changes to the root of the final state final."""
    return dict(after, root=changes(final["root"], after["root"]))


def full_row(uninterrupted, row):
    """The row with its records whole again, as they were before they became changes."""
    if row["error"]:
        return row
    return dict(row, cut_run=with_changes(uninterrupted, row["cut_run"]),
                after_restart=dict(row["after_restart"], root=with_changes(
                    uninterrupted["final"]["root"], row["after_restart"]["root"])),
                retry=with_changes(uninterrupted, row["retry"]))


def persisted_state(**values):
    return ordered(PERSISTED_FIELDS, values)


def cut_record(**values):
    return ordered(CUT_FIELDS, values)


def matrix_row(**values):
    return ordered(ROW_FIELDS, values)


def matrix_record(**values):
    return ordered(MATRIX_FIELDS, values)


# --- --expect

def unexpected(record, form, expected):
    """What ended otherwise than expected (an outcome of OUTCOMES): a list of (which run, its
    outcome), empty when all is as expected. form: "run", "points" (the uninterrupted run that
    listed them), "cut" (the retry after it) or "matrix" (every row's retry)."""
    if form == "matrix":
        ended = [("the retry after the cut at moment %d (%s)"
                  % (row["moment"]["moment"], " = ".join(p["name"]
                                                         for p in row["moment"]["points"])),
                  "no retry (the cut failed: %s)" % row["error"] if row["error"] else
                  row["summary"]["retry_outcome"]) for row in record["rows"]]
    else:
        run = {"run": record, "points": record.get("run"), "cut": record.get("retry")}[form]
        ended = [({"run": "the run", "points": "the uninterrupted run",
                   "cut": "the retry"}[form], run["verdict"]["outcome"])]
    return [(which, outcome) for which, outcome in ended if outcome != expected]


# --- the fault matrix (faults.py)

FAULT_MATRIX_FIELDS = (
    ("uninterrupted", "the run record of the uninterrupted run whose calls were noted"),
    ("calls", "every call of the upgrader's own process in that run, in order: name, occurrence "
              "(the N-th of its name) and, for i386's socketcall, subcall"),
    ("verified", "the components the upgrader stages, from the container: {staged path: [size, "
                 "sha256]}"),
    ("left_out_calls", "the calls no row fails: call, count (how many the run made) and reason"),
    ("rows", "one per run that was counted, in order: FAULT_ROW_FIELDS"),
    ("summary", "runs (planned), sound, counted (rows that met their fault and whose run did "
                "not fail), not_met, failed and left_out (row numbers), interrupted (by Ctrl-C), "
                "seconds (the rows' wall time)"),
)
FAULT_ROW_FIELDS = (
    ("planned", "row (its number from 1), call, occurrence, errno (a name) and as (the name it "
                "is judged under: a socketcall's subcall's)"),
    ("error", "why the run could not be made (the row has no outcome then), None when it was"),
    ("outcome", "faults.OUTCOME_ORDER's word, or fault-not-met; None when the run failed"),
    ("last_log", "the run's last log record, without its newline"),
    ("run", "the run record, as changes to the uninterrupted's (CHANGES)"),
)


def fault_row(**values):
    return ordered(FAULT_ROW_FIELDS, values)


def fault_matrix_record(**values):
    return ordered(FAULT_MATRIX_FIELDS, values)
