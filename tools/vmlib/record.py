"""The reading of one boot's console markers into the fields the report shows."""

import re

from vmlib.run import SUCCESS_RECORD

# "Mmm dd hh:mm:ss " before the tag: the guest's clock, which the host's replaces.
SYSLOG_TIME = re.compile(r"^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ")


def first(markers, prefix):
    for at, text in markers:
        if text == prefix or text.startswith(prefix + " "):
            return at, text[len(prefix):].strip()
    return None, None


def upgrade(boot):
    """The upgrade's record from one boot (the first of a run, or a retry)."""
    markers = boot.markers
    log = []
    for at, text in markers:
        if text.startswith("log "):
            _, priority, message = text.split(" ", 2)
            log.append({"at": at, "priority": int(priority),
                        "message": SYSLOG_TIME.sub("", message)})
    commands = [{"at": at, "text": text[4:].rstrip()} for at, text in markers
                if text.startswith("cmd ")]
    started_at, _ = first(markers, "upgrader-start")
    exit_at, exit_text = first(markers, "upgrader-exit")
    armed_at, armed = first(markers, "armed")
    watch_cmd_at = next((c["at"] for c in commands if c["text"].startswith("watchdog ")), None)
    _, feeder_alive = first(markers, "watchdog feeder-alive")
    _, open_failed = first(markers, "watchdog open-failed")
    _, marker_end = first(markers, "marker-at-end")
    _, marker_boot = first(markers, "marker")
    _, validator_exit = first(markers, "validator exit")
    exit_status = int(exit_text) if exit_text not in (None, "") else None
    success = any(SUCCESS_RECORD in r["message"] for r in log)
    arming = armed_at if armed_at is not None else watch_cmd_at
    restarted = boot.exited
    return {
        "upgraded": bool(exit_status == 1 and success and validator_exit == "0" and
                         marker_end == "absent"),
        "exit_status": exit_status,
        "log": log,
        "commands": commands,
        "boot_s": first(markers, "boot")[0],
        "upgrade_s": None if started_at is None or exit_at is None
        else round(exit_at - started_at, 3),
        "marker_at_boot": marker_boot,
        "tmp_at_boot": [t[4:].rsplit(" ", 1) for _, t in markers if t.startswith("tmp ")],
        "ramdisk_mounts_at_validator": [t[len("validator mount "):] for _, t in markers
                                        if t.startswith("validator mount ")],
        "validator_exit": None if validator_exit is None else int(validator_exit),
        "feeder_alive_at_arming": None if feeder_alive is None else feeder_alive == "1",
        "watchdog_open_failed": open_failed,
        "armed_timeout_s": int(armed) if armed else None,
        "arming_at": arming,
        "restarted": restarted,
        "restart_after_arm_s": round(boot.exited_at - arming, 3)
        if restarted and arming is not None else None,
        "running_after_s": round(boot.killed_at - arming, 3)
        if not restarted and boot.killed_at is not None and arming is not None else None,
        "marker_at_end": marker_end,
        "timed_out": boot.timed_out,
    }
