"""The reading of one boot's console markers into the upgrade's record: the verdict on the
upgrader's run, as tools/sandbox gives it, and what the machine showed besides."""

import re

import verdict
from vmlib.common import UPGRADER_EXIT, UPGRADER_START

# The guest's system log writes a record's backslashes and line breaks escaped (guest.c).
ESCAPE = re.compile(r"\\(.)", re.S)
UNESCAPED = {"\\": "\\", "n": "\n", "r": "\r"}


def first(markers, prefix):
    for at, text in markers:
        if text == prefix or text.startswith(prefix + " "):
            return at, text[len(prefix):].strip()
    return None, None


def unescape(text):
    # A backslash the guest cut off at the end of a long marker stays as it is.
    return ESCAPE.sub(lambda m: UNESCAPED.get(m.group(1), m.group(0)), text)


def log_record(at, marker):
    """A log record from the marker "log PRIORITY TEXT": TEXT is what was sent after the
    priority, the guest's time and the tag before the message. PRIORITY -1 is a datagram without
    one, whose text is kept as raw, as tools/sandbox keeps it, with no tag or message."""
    fields = marker.split(" ", 2)
    priority = int(fields[1])
    text = unescape(fields[2] if len(fields) > 2 else "")
    if priority < 0:
        return {"at": at, "priority": None, "priority_name": None, "tag": None, "message": None,
                "raw": text}
    # The guest's time stamp goes: the host's clock times the record.
    tag, message = verdict.tag_and_message(text)
    return {"at": at, "priority": priority, "priority_name": verdict.PRIORITY_NAMES[priority],
            "tag": tag, "message": message}


def validator_file(text):
    """A "validator argument PATH SIZE SHA256" marker's file: "missing" for SIZE when there was
    no such file, "unreadable" for SHA256 when it could not be read (guest.c)."""
    path, _, rest = text.partition(" ")
    fields = rest.split()
    size = int(fields[0]) if fields and fields[0].isdigit() else None
    digest = fields[1] if len(fields) > 1 and len(fields[1]) == 64 else None
    return {"path": path, "size": size, "sha256": digest}


def since(at, start):
    return None if at is None or start is None else round(at - start, 3)


def upgrade(boot, timeout_s=None):
    """The upgrade's record from one boot (the first of a run, or a retry). Its verdict's log
    records and commands are timed from the upgrader's start marker; the other times are seconds
    since the machine started. timeout_s: the upgrader's limit, which the verdict names when the
    host ended the upgrader at it."""
    markers = boot.markers
    started_at, _ = first(markers, UPGRADER_START)
    log = [log_record(since(at, started_at), text) for at, text in markers
           if text.startswith("log ")]
    commands = [{"at": since(at, started_at), "text": text[4:].rstrip()} for at, text in markers
                if text.startswith("cmd ")]
    exit_at, exit_text = first(markers, UPGRADER_EXIT)
    armed_at, armed = first(markers, "armed")
    watch_cmd_at = next((at for at, text in markers if text.startswith("cmd watchdog ")), None)
    _, feeder_alive = first(markers, "watchdog feeder-alive")
    _, open_failed = first(markers, "watchdog open-failed")
    _, marker_end = first(markers, "marker-at-end")
    _, marker_boot = first(markers, "marker")
    _, validator_exit = first(markers, "validator exit")
    _, free_space = first(markers, "free-space")
    exit_status = int(exit_text) if exit_text not in (None, "") else None
    arming = armed_at if armed_at is not None else watch_cmd_at
    restarted = boot.exited
    limit = "the upgrader's limit (--timeout %s s)" % timeout_s if timeout_s else "the time allowed"
    return {
        "verdict": verdict.judge(exit_status, log, commands, marker_end, boot.upgrader_timed_out,
                                 limit),
        "boot_s": first(markers, "boot")[0],
        "upgrader_started_s": started_at,
        "upgrade_s": since(exit_at, started_at),
        "marker_at_boot": marker_boot,
        "free_space_at_start": int(free_space) if free_space and free_space.isdigit() else None,
        "tmp_at_boot": [t[4:].rsplit(" ", 1) for _, t in markers if t.startswith("tmp ")],
        "ramdisk_mounts_at_validator": [t[len("validator mount "):] for _, t in markers
                                        if t.startswith("validator mount ")],
        "validator_files": [validator_file(t[len("validator argument "):]) for _, t in markers
                            if t.startswith("validator argument ")],
        "validator_exit": None if validator_exit is None else int(validator_exit),
        "feeder_alive_at_arming": None if feeder_alive is None else feeder_alive == "1",
        "watchdog_open_failed": open_failed,
        "armed_timeout_s": int(armed) if armed else None,
        "arming_at": arming,
        "restarted": restarted,
        "restart_checked": boot.restart_checked,
        "restored": boot.restored,
        "restart_after_arm_s": round(boot.exited_at - arming, 3)
        if restarted and arming is not None else None,
        "running_after_s": round(boot.killed_at - arming, 3)
        if not restarted and boot.restart_checked and boot.killed_at is not None and
        arming is not None else None,
        "boot_timed_out": boot.timed_out,
    }


def upgraded(record):
    return record["verdict"]["outcome"] == "upgraded"
