"""The report of a run, read from its record only: text for people, JSON (--json) for programs."""

import json


def as_json(result):
    return json.dumps(result, indent=2, sort_keys=False) + "\n"


def seconds(value):
    return "-" if value is None else "%.2f s" % value


def upgrade_lines(u, indent=""):
    out = ["%supgraded: %s, exit status %s, upgrade %s (boot %s)" % (
        indent, "yes" if u["upgraded"] else "no", u["exit_status"], seconds(u["upgrade_s"]),
        seconds(u["boot_s"]))]
    for r in u["log"]:
        out.append("%s  log %7.3f <%d> %s" % (indent, r["at"], r["priority"], r["message"]))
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
    elif u["running_after_s"] is not None:
        out.append("%s  no restart: still running %.2f s after the watchdog command" % (
            indent, u["running_after_s"]))
    out.append("%s  /etc/upgrade_started at the end: %s" % (indent, u["marker_at_end"]))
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
            where = "the cut's moment never came"
        out.append("cut %s: %s; e2fsck -n: %s (status %d)" % (
            c["cut"], where, "clean" if c["e2fsck"]["clean"] else "not clean",
            c["e2fsck"]["status"]))
        out.append("  second boot: /etc/upgrade_started %s; /tmp held: %s" % (
            c["marker_at_second_boot"],
            ", ".join("%s (%s bytes)" % (p, s) for p, s in c["tmp_at_second_boot"]) or "nothing"))
        out += upgrade_lines(c["retry"], "  retry ")
    if "cuts" in result:
        out.append(result["summary"])
    return "\n".join(out) + "\n"
