"""The report writers. Each reads the result record of a run (result.py) and nothing else: the
readable text, the JSON, and the kernel floor's line that --floor-record appends for
tools/check-floor-record."""

import fcntl
import json
import os
import sys

from sandboxlib import call_faults, cuts, faults, file_change, kernel_floor

def show(text):
    printable = all(c == "\t" or (c.isprintable()) for c in text)
    return text if printable and text.strip() == text and text else json.dumps(text)


def print_report(report, out=sys.stdout):
    w = lambda line="": print(line, file=out)
    final = report["final"]
    w("Upgrader run in the sandbox")
    w("  arguments:    %s" % " ".join(show(a) for a in report["argv"]))
    w("  utilities:    %s, shell %s" % (report["utilities"]["version"],
                                         report["utilities"]["shell"]))
    w("  time stamp N: %d (clock %d)" % (report["stamp"], report["clock"]))
    w("  upgrade file: %s" % (show(report["upgrade_file"]) if report["upgrade_file"] else "none"))
    verdict = report["verdict"]
    status = verdict["exit_status"]
    w("  exit status:  %s%s" % (status if status is None or status >= 0 else
                                "killed by signal %d" % -status,
                                " (timed out)" if report["timed_out"] else ""))
    w("  verdict:      %s%s" % (verdict["title"], ": " + show(verdict["detail"])
                                if verdict["detail"] else ""))
    if report["device_root"]:
        device_root_lines(w, report["device_root"])
    if report["change_after_verify"]:
        w("  change after verification: %s" % change_text(report["change_after_verify"]))
    for fault in report.get("call_faults") or ():
        w("  fault:        %s" % call_faults.describe(fault, show))
    w()
    w("Commands run through the shell, in order:")
    for i, command in enumerate(verdict["commands"], 1):
        w("  %2d. %s" % (i, show(command["text"])))
    w()
    w("System log (facility, priority, message):")
    for r in verdict["log"]:
        if r["priority"] is not None:
            w("  %d %-5s %s" % (r["facility"], r["priority_name"], show(r["message"])))
        else:
            w("  ? %s" % show(r["raw"]))
    w()
    w("Standard output:")
    for line in report["stdout"].splitlines():
        w("  " + line)
    if report["stderr"]:
        w("Standard error:")
        for line in report["stderr"].splitlines():
            w("  " + line)
    w()
    cleanup_lines(w, report["cleanup"], final["free_space_before"])
    if report.get("steerable") is not None:
        w()
        steerable_lines(w, report["steerable"])
    w()
    w("Final state:")
    w("  /etc/upgrade_started:                 %s" % verdict["marker_at_end"])
    w("  /tmp/ramdisk/qel-wait-during-startup: %s"
      % ("present" if final["wait_marker"] else "absent"))
    w("  ramdisk mounts: %s" % ", ".join("%s %s" % (m["type"], m["options"])
                                         for m in final["ramdisk_mounts"]))
    w("  ramdisk holds:")
    for f in final["ramdisk"]:
        w("    %s" % file_line(f))
    if final["extracted"]:
        w("  left in /tmp:")
        for f in final["extracted"]:
            w("    %s" % file_line(f))
    feeder = final["feeder"]
    w("  feeder %s: %s, %s, file %s" % (
        show(feeder["path"]) if feeder["path"] else "(none)",
        "started" if feeder["started"] else "not started",
        "still running at the watchdog" if feeder["running_at_watchdog"] else
        "not running at the watchdog",
        "still present" if feeder["file_exists"] else "absent"))
    w("  service manager received: %s" % (", ".join(final["service_manager"]) or "nothing"))
    for call in final["pkill_calls"]:
        w("  pkill called with: %s" % " ".join(show(a) for a in call))
    for kill in final["kills"]:
        w("  pkill sent %s to %d (%s)" % (kill["signal"], kill["pid"], show(kill["name"])))
    for call in final["validator_calls"]:
        w("  validator called with: %s" % " ".join(show(a) for a in call))
    if not final["validator_calls"]:
        w("  validator: not called")
    for call in final["watchdog_calls"]:
        w("  watchdog called with: %s" % " ".join(show(a) for a in call))
    arming = report.get("watchdog_arming")
    if arming and (arming["armed"] or arming["magic_written"]):
        w("  watchdog armed by the upgrader itself: %s, %s, %d processes alive then"
          % ("timeout %d s" % arming["timeout"] if arming["armed"] else "never armed",
             "the magic 'V' written (the count stops)" if arming["magic_written"] else
             "no magic 'V' written", len(arming["processes"])))
    for entry in final["entries"]:
        w("  entry %s: %s" % (show(entry["path"]), "present" if entry["exists"] else "removed"))
    w("  free space on /: %d bytes before the run, %d after"
      % (final["free_space_before"], final["free_space_after"]))
    if report.get("kernel_floor"):
        w()
        for line in kernel_floor.report_lines(report["kernel_floor"]):
            w(line)
    if report.get("attacker"):
        w()
        attacker_lines(w, report["attacker"])
    if report.get("retry"):
        w()
        w("After the device's restart, the run again:")
        print_report(report["retry"], out=Indented(out))


def attacker_lines(w, attacker):
    status = attacker["exit_status"]
    w("Another user's process: %s" % " ".join(show(a) for a in [attacker["program"]] +
                                              attacker["args"]))
    w("  %s; %s" % ("said it was set" if attacker["ready"] else "never said it was set",
                    "killed after the upgrader's end" if attacker["killed"] else
                    "exit status %s" % (status if status >= 0 else
                                        "killed by signal %d" % -status)))
    for name in ("stdout", "stderr"):
        if attacker[name]:
            w("  %s:" % {"stdout": "standard output", "stderr": "standard error"}[name])
            for line in attacker[name].splitlines():
                w("    " + line)


class Indented:
    """A stream that indents every line written to it: a run's report inside another's."""

    def __init__(self, out):
        self.out = out

    def write(self, text):
        self.out.write("".join("  " + line if line.strip() else line
                               for line in text.splitlines(True)))

    def flush(self):
        self.out.flush()


def device_root_lines(w, placed):
    counts = ", ".join("%d %s" % (n, kind) for kind, n in sorted(placed["placed"].items()))
    w("  device root:  %s (%s): %s; %d bytes of files"
      % (show(placed["source"]), placed["form"], counts or "nothing placed", placed["bytes"]))
    for skipped in placed["skipped"]:
        w("    skipped %s (%s): %s" % (show(skipped["path"]), skipped["kind"], skipped["reason"]))


def steerable_lines(w, entries):
    """The paths another user could steer, as the call watch saw the run reach them."""
    w("Paths another user could steer (in /tmp, the ramdisk and other directories others write):")
    if not entries:
        w("  none")
    for e in entries:
        how = ["link followed" if e["follows_link"] else "no link followed"]
        if e["exclusive"] is not None:
            how.append("created exclusively" if e["exclusive"] else "not created exclusively")
        w("  %-7s %s by %s (%s), %s%s" % (e["action"], show(e["path"]), e["by"], e["call"],
                                        ", ".join(how),
                                        "" if e["times"] == 1 else ", %d times" % e["times"]))


def ordinal(n):
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return "%d%s" % (n, suffix)


def times(n):
    return {0: "not once", 1: "once", 2: "twice"}.get(n, "%d times" % n)


def change_text(change):
    """When the change was made, or that it never was, and why."""
    what = file_change.describe(change, show)
    at = "the upgrader's %s open of the upgrade file" % ordinal(change["at_open"])
    if change["made"]:
        text = "made at %s (%s %s), %.3f s after its start: %s" % (
            at, change["call"], show(change["path"]), change["at"], what)
    else:
        text = "never made: the upgrader opened the upgrade file %s, and the run ended before " \
               "%s; it would have been: %s" % (times(change["opens"]), at, what)
    return text


def cleanup_without_stages(cleanup, free_at_start):
    """What the clean-up's account says when no stage ran, from what the space gate found; None
    when a stage ran. Only a gate that measured enough says "not needed"."""
    required = cleanup["required"]
    gate = cleanup["gate"]
    if not cleanup["watched"]:
        return "not watched (the watch needs an x86-64 host)"
    if gate == "unmeasured":
        return "no stage ran; free space was never measured (every statfs of the run failed)"
    if gate == "not reached":
        return "no stage ran; the run ended before the upgrader measured free space"
    if gate == "enough":
        return "not needed, no stage ran (%d bytes free at the start, %d required)" % (
            free_at_start, required)
    if not cleanup["stages"]:
        return "needed (%d bytes free at the start, %d required), no stage ran: %s" % (
            free_at_start, required, cleanup["closing"] or "the run ended before the first stage")
    return None


def cleanup_ending(cleanup):
    """The account's last line after its stages: the upgrader's closing line, the run's end
    inside a stage (a power cut, a time-out), or space still short after the last one."""
    if cleanup["ended"] == "run ended":
        return "the run ended inside the stage %s" % show(cleanup["stages"][-1]["line"])
    return cleanup["closing"] or "space stayed short after the last stage"


def cleanup_lines(w, cleanup, free_at_start):
    required = cleanup["required"]
    without = cleanup_without_stages(cleanup, free_at_start)
    if without:
        w("Clean-up: " + without)
        return
    w("Clean-up, stage by stage (%d bytes required):" % required)
    for stage in cleanup["stages"]:
        after = stage["free_space_after"]
        w("  %s: %d bytes free after it, %s" % (
            stage["line"], after,
            "enough" if after >= required else "%d short" % (required - after)))
        for removed in stage["removed"]:
            w("    removed %s (%s, %d bytes, %d freed)%s" % (
                show(removed["path"]), removed["kind"], removed["size"], removed["freed"],
                "" if removed.get("seen", True) else
                ", gone without a removal the call watch saw: the watch missed it"))
        if not stage["removed"]:
            w("    removed nothing")
    w("  " + cleanup_ending(cleanup))


def file_line(f):
    if f["kind"] == "file":
        return "%s  %d bytes  mode %s  sha256 %s" % (show(f["path"]), f["size"], f["mode"],
                                                     f["sha256"])
    return "%s  (%s)" % (show(f["path"]), f["kind"])


# What the JSON's top level says of itself: the tool that wrote it, and the schema of its form
# (docs/report.schema.json).
TOOL = "sandbox"
SCHEMA = "report.schema.json"


def write_json(report, out=sys.stdout):
    json.dump(dict({"tool": TOOL, "schema": SCHEMA}, **report), out, indent=1)
    out.write("\n")


def append_floor_record(path, report, config):
    """One JSON line per run, appended whole under a lock: parallel runs share the file. The
    line also names what ran (the upgrader, the emulator and its processor), which only the
    configuration holds: the report leaves them to whoever chose them."""
    line = dict(report["kernel_floor"], upgrader=config.upgrader,
                emulator=config.emulator, emulator_cpu=config.emulator_cpu,
                argv=report["argv"], exit_status=report["verdict"]["exit_status"],
                clock=report["clock"])
    data = (json.dumps(line, sort_keys=True) + "\n").encode()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, data)
    finally:
        os.close(fd)


# --- power cuts (cuts.py)

def moment_names(moment):
    return " = ".join(p["name"] for p in moment["points"])


def moment_detail(moment):
    return "; ".join(show(p["detail"]) for p in moment["points"] if p["detail"])


def print_points(record, out=sys.stdout):
    w = lambda line="": print(line, file=out)
    run = record["run"]
    w("Cut points of the upgrader's run (exit status %s, %d shell commands); points on one "
      "line are one moment, the same state of the device:"
      % (run["verdict"]["exit_status"], len(run["verdict"]["commands"])))
    for moment in record["points"]:
        w("  %3d  %s%s" % (moment["moment"], moment_names(moment),
                           "  (%s)" % moment_detail(moment) if moment_detail(moment) else ""))


def persisted_lines(after):
    left = ", ".join("%s %d" % (show(f["path"]), f["size"]) if f["kind"] == "file" else
                     "%s (%s)" % (show(f["path"]), f["kind"]) for f in after["tmp_left"])
    return ["  /etc/upgrade_started: %s" % ("present" if after["upgrade_started_marker"]
                                             else "absent"),
            "  left in /tmp: %s" % (left or "nothing"),
            "  free space on /: %d bytes" % after["free_space"],
            "  entries removed: %s" % (", ".join(show(p) for p in after["removed_entries"])
                                       or "none")]


def print_cut(record, out=sys.stdout):
    w = lambda line="": print(line, file=out)
    moment = record["moment"]
    w("Power cut at moment %d: %s%s" % (moment["moment"], moment_names(moment),
                                        "  (%s)" % moment_detail(moment)
                                        if moment_detail(moment) else ""))
    w()
    w("== The run that was cut")
    print_report(record["cut_run"], out)
    w()
    w("== After the restart (ramdisk empty and mounted afresh, root as the cut left it)")
    for line in persisted_lines(record["after_restart"]):
        w(line)
    if record["retry"]:
        w()
        w("== The retry")
        print_report(record["retry"], out)


def print_matrix(record, out=sys.stdout):
    w = lambda line="": print(line, file=out)
    run = record["uninterrupted"]
    w("Uninterrupted: exit status %s, last log record %s, %d files staged; free space on / "
      "%d bytes before the run"
      % (run["verdict"]["exit_status"], show(last_message(run).rstrip("\n")),
         len(run["final"]["ramdisk"]),
         run["final"]["free_space_before"]))
    chosen = record["chosen"]
    if chosen["how"] != cuts.ALL:
        w("Cut at %d of the %d moments, %s" % (
            len(chosen["moments"]), len(record["points"]),
            "those of %s" % ", ".join(show(p) for p in chosen["points"])
            if chosen["how"] == cuts.NAMED else
            "drawn at random (--cuts %d --seed %d)" % (chosen["cuts"], chosen["seed"])))
    w("Each row: the cut at that moment, the state after the restart (upgrade-started marker, "
      "what was left in /tmp, free space on /, how many placed entries were removed), and how "
      "the retry ended (exit status, last log record, the files staged on the ramdisk: = when "
      "exit status, log and staged files are all as uninterrupted, same when the staged files "
      "are).")
    w()
    w("  %3s  %-34s  %-7s  %9s  %4s  %4s  %-38s  %-8s  %s"
      % ("#", "point", "marker", "free /", "rm'd", "exit", "last log record", "staged",
         "left in /tmp"))
    for row in record["rows"]:
        s = row["summary"]
        if row["error"]:
            w("  %3d  %-34s  cut failed: %s" % (row["moment"]["moment"],
                                                moment_names(row["moment"]), show(row["error"])))
            continue
        left = ", ".join("%s %s" % (show(p), size) for p, size in s["tmp_left"]) or "-"
        same = s["same_exit_status"] and s["same_log"] and s["same_staged"]
        staged = "=" if same else ("same" if s["same_staged"] else
                                   "%d files" % len(s["retry_staged"]))
        w("  %3d  %-34s  %-7s  %9d  %4d  %4s  %-38s  %-8s  %s"
          % (row["moment"]["moment"], moment_names(row["moment"]),
             "present" if s["upgrade_started_marker"] else "absent", s["free_space"],
             s["removed_entries"], s["retry_exit_status"],
             show((s["retry_last_log"] or "").rstrip("\n")), staged, left))
    w()
    for line in matrix_summary_lines(record["summary"]):
        w(line)


def matrix_summary_lines(summary):
    """The closing line, and what an interruption left out."""
    line = "%d of %d retries upgraded" % (summary["upgraded"], summary["moments"])
    failed, left_out = summary["failed"], summary["left_out"]
    if failed:
        line += "; %d %s failed (%s)" % (len(failed), "cut" if len(failed) == 1 else "cuts",
                                         moments_text(failed))
    lines = [line]
    if summary["interrupted"]:
        lines.append("Interrupted: %d of %d moments left out%s" % (
            len(left_out), summary["moments"], " (%s)" % moments_text(left_out)
            if left_out else ""))
    return lines


def moments_text(numbers):
    return "%s %s" % ("moment" if len(numbers) == 1 else "moments", number_ranges(numbers))


def number_ranges(numbers):
    """1, 3-5, 9: consecutive numbers as one range."""
    ranges = []
    for n in sorted(numbers):
        if ranges and ranges[-1][1] == n - 1:
            ranges[-1][1] = n
        else:
            ranges.append([n, n])
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)


def last_message(run):
    log = run["verdict"]["log"]
    if not log:
        return ""
    return log[-1]["raw"] if log[-1]["message"] is None else log[-1]["message"]


def print_fault_matrix(record, out=sys.stdout):
    w = lambda line="": print(line, file=out)
    run, summary = record["uninterrupted"], record["summary"]
    w("Uninterrupted: exit status %s, last log record %s; %d calls of the upgrader's own "
      "process, %d runs failing one each"
      % (run["verdict"]["exit_status"], show(last_message(run).rstrip("\n")), len(record["calls"]),
         summary["runs"]))
    w("Calls no run fails: %s" % ("; ".join("%s (%d): %s" % (c["call"], c["count"], c["reason"])
                                            for c in record["left_out_calls"]) or "none"))
    w("Outcomes, the first that applies: %s" % ", ".join(word for word, _, _ in
                                                           faults.OUTCOME_ORDER))
    w()
    w("  %4s  %-22s  %-12s  %-20s  %s" % ("#", "call:N", "errno", "outcome", "last log record"))
    for row in record["rows"]:
        planned = row["planned"]
        call = "%s:%d" % (planned["call"], planned["occurrence"])
        if planned["as"] != planned["call"]:
            call += " (%s)" % planned["as"]
        if row["error"]:
            w("  %4d  %-22s  %-12s  run failed: %s" % (planned["row"], call, planned["errno"],
                                                       show(row["error"])))
            continue
        w("  %4d  %-22s  %-12s  %-20s  %s" % (planned["row"], call, planned["errno"],
                                              row["outcome"], show(row["last_log"] or "-")))
    w()
    fault_table_lines(w, record["rows"])
    w()
    for line in fault_summary_lines(summary):
        w(line)


def fault_table_lines(w, rows):
    """The table by call and error number: a column per outcome that some row has."""
    table = faults.by_call_and_errno(rows)
    columns = [o for o in faults.OUTCOME_WORDS + ("failed",)
               if any(o in counts for counts in table.values())]
    w("By call and error number:")
    w("  %-22s  %-12s  %s" % ("call", "errno", "  ".join(columns)))
    for (call, name), counts in table.items():
        w("  %-22s  %-12s  %s" % (call, name, "  ".join("%*s" % (len(c), counts.get(c, "") or
                                                                  "-") for c in columns)))


def fault_summary_lines(summary):
    """The closing line, and what an interruption left out."""
    line = "%d of %d sound" % (summary["sound"], summary["counted"])
    if summary["not_met"]:
        line += "; %d %s not met" % (len(summary["not_met"]),
                                     "fault" if len(summary["not_met"]) == 1 else "faults")
    failed = summary["failed"]
    if failed:
        line += "; %d %s failed (%s %s)" % (len(failed), "run" if len(failed) == 1 else "runs",
                                            "row" if len(failed) == 1 else "rows",
                                            number_ranges(failed))
    lines = [line]
    if summary["interrupted"]:
        left_out = summary["left_out"]
        lines.append("Interrupted: %d of %d runs left out%s" % (
            len(left_out), summary["runs"], " (rows %s)" % number_ranges(left_out)
            if left_out else ""))
    return lines
