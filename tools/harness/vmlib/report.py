"""The report of a run, read from its record only: text for people, JSON (--json) for programs,
in the form docs/report.schema.json describes."""

import json

from vmlib import points

TOOL = "vm-run"
SCHEMA = "report.schema.json"


def as_json(result):
    return json.dumps(result, indent=2, sort_keys=False) + "\n"


def points_json():
    """--list-cuts --json: the points with their descriptions."""
    return as_json({"tool": TOOL, "schema": SCHEMA,
                    "points": [{"name": p.name, "description": p.description}
                               for p in points.POINTS]})


def seconds(value):
    return "-" if value is None else "%.2f s" % value


def at(value):
    return "      ?" if value is None else "%7.3f" % value


def log_line(r):
    priority = "?" if r["priority"] is None else r["priority"]
    if r["message"] is None:
        text = r["raw"]
    else:
        text = "%s: %s" % (r["tag"], r["message"]) if r["tag"] else r["message"]
    return "log %s <%s> %s" % (at(r["at"]), priority, text.rstrip("\n").replace("\n", "\\n"))


def upgrade_lines(u, indent=""):
    v = u["verdict"]
    out = ["%sverdict: %s%s" % (indent, v["title"], ": " + v["detail"] if v["detail"] else ""),
           "%s  exit status %s, upgrade %s (boot %s), %s bytes free on / at its start" % (
               indent, v["exit_status"], seconds(u["upgrade_s"]), seconds(u["boot_s"]),
               "?" if u.get("free_space_at_start") is None else u["free_space_at_start"])]
    for r in v["log"]:
        out.append("%s  %s" % (indent, log_line(r)))
    for f in u["validator_files"]:
        out.append("%s  validator given %s: %s" % (
            indent, f["path"], "missing" if f["size"] is None else "%d bytes, sha256 %s" % (
                f["size"], f["sha256"] or "unreadable")))
    for mount in u["ramdisk_mounts_at_validator"]:
        out.append("%s  /tmp/ramdisk at the validator: %s" % (indent, mount))
    if u["feeder_alive_at_arming"] is not None:
        out.append("%s  feeder %s when the watchdog command opened the device%s" % (
            indent, "still alive" if u["feeder_alive_at_arming"] else "gone",
            "" if not u["watchdog_open_failed"] else " (open failed: %s)"
            % u["watchdog_open_failed"]))
    if u["restart_after_arm_s"] is not None:
        out.append("%s  restart %.2f s after the watchdog was armed" % (
            indent, u["restart_after_arm_s"]))
    elif not u["restart_checked"]:
        out.append("%s  restart not checked: ended at the end of the upgrader's run" % indent)
    elif u["running_after_s"] is not None:
        out.append("%s  no restart: still running %.2f s after the watchdog command" % (
            indent, u["running_after_s"]))
    out.append("%s  /etc/upgrade_started at the end: %s" % (indent, v["marker_at_end"]))
    d = u.get("disk_after")
    if d is not None:
        out.append("%s  the disk after the boot: /etc/upgrade_started %s; /tmp held: %s; "
                   "e2fsck -fn: %s" % (indent, d["marker"], held(d["tmp"]), checked(d["e2fsck"])))
        if "modules" in d:
            out.append("%s  /lib/modules on the disk: %s" % (
                indent, ", ".join(d["modules"]) or "nothing"))
    return out


def held(files):
    return ", ".join("%s (%s bytes)" % (p, s) for p, s in files) or "nothing"


def checked(e2fsck):
    return "%s (status %d)" % ("clean" if e2fsck["clean"] else "not clean", e2fsck["status"])


def entries(indices):
    return ", ".join(str(i) for i in indices) or "none"


def cache_lines(lost):
    """A cut's lost cache: the log it was rebuilt from, then a line per state with how it was
    made, its check and its retry's verdict."""
    out = ["  cache lost: the write log held %d entries (%d counted by its super block%s)" % (
        lost["log_entries"], lost["log_counted"], ", the last one torn" if lost["log_torn"]
        else "")]
    for s in lost["states"]:
        flush = "no flush" if s["flush_entry"] is None else "the flush at entry %d" % (
            s["flush_entry"])
        v = s["retry"]["verdict"]
        restart = s["retry"]["restart_after_arm_s"]
        out.append("  cache state %s: %s, %d writes after it, kept %s, dropped %s; e2fsck -fn "
                   "after the journal's replay: %s%s; retry: %s%s" % (
                       s["state"], flush, s["writes_after_flush"], entries(s["kept"]),
                       entries(s["dropped"]), checked(s["e2fsck"]),
                       "; kept as %s" % s["kept_disk"] if s["kept_disk"] else "", v["title"],
                       ", restart %.2f s after arming" % restart if restart is not None
                       else ", no restart"))
    return out


def text(result):
    out = ["vm-run: %s, kernel %s %s, %s" % (result["arch"], result["kernel"]["package"],
                                             result["kernel"]["version"], result["accel"])]
    if result.get("upgrade"):
        out += upgrade_lines(result["upgrade"])
    for c in result.get("cuts", []):
        if c["cut_reached"]:
            where = "cut at %.2f s, after \"%s\"" % (c["cut_at_s"], c["last_marker_before_cut"])
        else:
            where = "the cut's point never came"
        out.append("cut %s: %s; e2fsck -fn after the journal's replay: %s%s" % (
            c["cut"], where, checked(c["e2fsck"]),
            "; kept as %s" % c["kept_disk"] if c["kept_disk"] else ""))
        out.append("  second boot: /etc/upgrade_started %s; /tmp held: %s" % (
            c["marker_at_second_boot"], held(c["tmp_at_second_boot"])))
        out += upgrade_lines(c["retry"], "  retry ")
        if c.get("cache_loss"):
            out += cache_lines(c["cache_loss"])
    if "cuts" in result:
        out.append(result["summary"])
    return "\n".join(out) + "\n"
