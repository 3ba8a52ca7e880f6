"""How an upgrader run ended, told the same way by every tool that runs it (tools/sandbox,
tools/vm-run): the outcomes, the records of the upgrader's log that tell them, and the verdict
object that carries the outcome with the facts it was judged on. docs/report.schema.json
describes the object; its log records and commands are timed in seconds since the upgrader
started, on the host's clock."""

import json
import re

# How a run can end: outcome (the word --expect takes and the JSON's verdict carries), title, and
# what it stands for (both tools' --help and the README list them).
OUTCOMES = (
    ("upgraded", "upgraded", "the validator accepted the staged components: \"Successfully "
                             "upgraded firmware\""),
    ("validator-failed", "validator failed", "the validator's status was not 0: \"Firmware "
                                             "validation failed ...\" with its status"),
    ("not-enough-space", "not enough space", "the clean-up left space short: \"Unable to "
                                             "sufficiently cleanup the OS\""),
    ("not-found", "upgrade file not found", "no upgrade file in /tmp/ramdisk: \"Unable to "
                                            "locate upgrade file\""),
    ("rejected", "container rejected", "the verification failed: \"Unable to parse file: "
                                       "...\""),
    ("extraction-failed", "extraction failed", "staging a component failed: \"Unable to "
                                               "extract files: ...\""),
    ("staging-failed", "staging failed", "the ramdisk or a staged component was not as "
                                         "verified: \"Unable to mount the ramdisk: ...\" or "
                                         "\"Unable to stage ...: ...\""),
    ("no-argument", "no watchdog argument", "run without the feeder's path: \"...: No watchdog "
                                            "provided\""),
    ("several-found", "several upgrade files", "more than one entry of /tmp/ramdisk begins with "
                                               "ud: \"Unable to choose an upgrade file: ...\""),
    ("out-of-memory", "out of memory", "an allocation failed: \"Unable to continue: out of "
                                       "memory\""),
    ("timed-out", "did not finish", "killed after the time the tool allows (--timeout)"),
    ("killed", "killed by a signal", "a signal ended the upgrader (a power cut among them)"),
    ("unknown", "ended without a known log record", "none of the records above, nor a signal "
                                                    "or a time-out"),
)
TITLES = {outcome: title for outcome, title, _ in OUTCOMES}

# The records of the upgrader's log that tell how a run ended, as its format strings have them:
# the outcome and the pattern of the whole message (newline included).
ENDING_RECORDS = (
    ("upgraded", re.compile(r"Successfully upgraded firmware\n")),
    ("validator-failed", re.compile(r"Firmware validation failed with status -?\d+\n")),
    ("validator-failed",
     re.compile(r"Firmware validation failed with status \d+ \(killed by signal \d+\)\n")),
    ("validator-failed", re.compile(r"Firmware validation failed: killed by signal \d+\n")),
    ("not-enough-space", re.compile(r"Unable to sufficiently cleanup the OS\n")),
    ("not-found", re.compile(r"Unable to locate upgrade file\n")),
    ("rejected", re.compile(r"Unable to parse file: .*\n", re.S)),
    ("extraction-failed", re.compile(r"Unable to extract files: .*\n", re.S)),
    ("staging-failed", re.compile(r"Unable to mount the ramdisk: .*\n", re.S)),
    ("staging-failed", re.compile(r"Unable to stage .*: .*\n", re.S)),
    ("several-found", re.compile(r"Unable to choose an upgrade file: .*\n", re.S)),
    ("out-of-memory", re.compile(r"Unable to continue: out of memory\n")),
    # The invocation name comes first and may hold anything, a newline too.
    ("no-argument", re.compile(r".*: No watchdog provided\n", re.S)),
)
UPGRADED_DETAIL = "the validator accepted the staged components"


PRIORITY_NAMES = ("EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG")
# "Mmm dd hh:mm:ss " before the tag, as the C library's syslog sends it.
SYSLOG_TIME = re.compile(r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ")


def tag_and_message(text, ident=None):
    """The tag and the message of a record's text after its priority, the time stamp before
    them skipped. ident: the upgrader's invocation name when known, the tag even when it holds
    ": " itself. Text without ": " is a message with an empty tag."""
    stamp = SYSLOG_TIME.match(text)
    if stamp:
        text = text[stamp.end():]
    if ident is not None and text.startswith(ident + ": "):
        return ident, text[len(ident) + 2:]
    tag, separator, message = text.partition(": ")
    return (tag, message) if separator else ("", text)


def ending_record(log):
    """The last record of the log that tells how the run ended, and its outcome; None, None when
    there is none."""
    for record in reversed(log):
        message = record.get("message")
        if message is None:
            continue
        for outcome, pattern in ENDING_RECORDS:
            if pattern.fullmatch(message):
                return outcome, message
    return None, None


def judge(exit_status, log, commands, marker_at_end, timed_out, limit="the time allowed"):
    """The verdict object of a run: how it ended (OUTCOMES: outcome, title and detail), from its
    log records, its exit status and whether it timed out, with those facts. A run that a time
    limit or a signal ended is told by that, with the last ending record it had logged before, if
    any. log: records with at, priority, priority_name, tag and message (None when a datagram
    had no priority); commands: {at, text}; marker_at_end: "present", "absent" or None when
    unknown; limit: what the time-out's detail calls the limit."""
    outcome, message = ending_record(log)
    before = "after its record %s" % json.dumps(message.rstrip("\n")) if message else ""
    if timed_out:
        outcome, title = "timed-out", TITLES["timed-out"]
        detail = "killed after %s" % limit + (", " + before if before else "")
    elif exit_status is not None and exit_status < 0:
        outcome, title, detail = "killed", "killed by signal %d" % -exit_status, before
    elif outcome is None:
        outcome, title, detail = "unknown", TITLES["unknown"], ""
    else:
        title = TITLES[outcome]
        detail = UPGRADED_DETAIL if outcome == "upgraded" else message.rstrip("\n")
    return {"outcome": outcome, "title": title, "detail": detail, "exit_status": exit_status,
            "marker_at_end": marker_at_end, "log": log, "commands": commands}
