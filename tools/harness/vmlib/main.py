"""tools/vm-run: options, the work directory, and the order of a run."""

import argparse
import collections
import contextlib
import dataclasses
import os
import signal
import sys
import tempfile
import time

import verdict
from vmlib import arch as arches
from vmlib import cacheloss, cuts, disk, machine, phases, points, record, report, saved
from vmlib import run as runner
from vmlib.common import CACHE, Unavailable, VmError
from sandboxlib.options import parse_size

# Exit statuses: the verdict's (or --expect's), the tool's own failure, an interruption.
PASSED, FAILED, CANNOT_RUN, INTERRUPTED = 0, 1, 2, 130
BOOT_DEADLINE_S = 600
UPGRADER_LIMIT_S = 60
APPLET_WAIT_S = 30
# The sandbox's --free-space takes whole pages of its root: the same sizes here.
FREE_SPACE_UNIT = 4096
EPILOG = """\
exit status: 0 the verdict is upgraded (with cuts: every retry's), the upgrader exited 1, the
validator 0 after it was given exactly the container's verified components (by SHA-256),
/etc/upgrade_started was gone on the console and on the disk the host read after the boot, and
the run (with cuts: every retry that checks it: those of --cut, and of --cuts the first in
every ten) restarted after the watchdog command (unless --watchdog applet); with cuts also
every cut came and left a disk that e2fsck -fn finds clean once its journal is replayed (on a
copy; kept in --keep's DIR when not clean), and with --cache-loss every state its lost cache
can leave was as clean, its retry as good; 1 otherwise, any other verdict among them (a line on
standard error for each reason); 2 the run could not be made (bad usage, a missing build, a
machine that failed or never started the upgrader, a --free-space it could not leave, or
"cannot run here": no kernel package, no qemu); 130 interrupted (Ctrl-C, SIGTERM). With
--expect OUTCOME: 0 when the run, or every retry, ended so, 1 otherwise.

outcomes (the report's verdict.outcome):
""" + "\n".join("  %-18s %s" % (outcome, description)
                for outcome, _, description in verdict.OUTCOMES)


def options(argv):
    p = argparse.ArgumentParser(
        prog="vm-run", description="Boots a virtual machine on a real kernel that runs one "
        "upgrade as the device does, and reports in host time what happened.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", choices=sorted(arches.ARCHES), default=arches.DEFAULT,
                   help="the machine's architecture and the upgrader built for it (default "
                   "%(default)s)")
    p.add_argument("--json", action="store_true", help="the report as JSON "
                   "(docs/report.schema.json)")
    p.add_argument("--list-cuts", action="store_true",
                   help="list the points where a cut can land, a line each, and exit")
    p.add_argument("--cut", action="append", default=[], metavar="POINT",
                   choices=[pt.name for pt in points.POINTS] + ["all"],
                   help="cut the power at POINT, then start again and retry the upgrade "
                   "(repeatable, each on a fresh disk; 'all' for every point of --list-cuts)")
    p.add_argument("--cuts", type=int, default=0, metavar="N",
                   help="cut at N instants drawn over the phases of the upgrade (few in "
                   "the pause before the first sync and after arming), each retried; one retry "
                   "in ten, the first among them, waits for the restart")
    p.add_argument("--seed", type=int, default=1, metavar="S", help="seed of --cuts "
                   "and of --cache-states' samples (default 1)")
    p.add_argument("--cache-loss", action="store_true",
                   help="with --cut and --cuts: the power loss also loses the disk's write "
                   "cache: every write and flush of the cut's boot is logged, and each cut is "
                   "also checked and retried on the disk as of the last flush before it and "
                   "on --cache-states samples with part of the writes after it, in another "
                   "order (a retry boot each)")
    p.add_argument("--cache-states", type=int, metavar="N",
                   help="with --cache-loss: the samples of each cut besides the last flush's "
                   "state, fewer when they repeat (default %d)" % cacheloss.DEFAULT_SAMPLES)
    p.add_argument("--expect", choices=[outcome for outcome, _, _ in verdict.OUTCOMES],
                   metavar="OUTCOME", help="exit 0 when the run, or every retry, ended so, "
                   "1 otherwise")
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                   help="machines at once for cuts (default: one per processor)")
    p.add_argument("--watchdog", choices=runner.WATCHDOG_COMMANDS, default="arming",
                   help="the device's watchdog command: 'arming' arms and leaves it unfed; "
                   "'applet' is Debian busybox's watchdog applet, which keeps feeding it "
                   "(the run then ends %d s after the command)" % APPLET_WAIT_S)
    p.add_argument("--accel", choices=("tcg", "auto"), default="tcg",
                   help="software emulation (default), or KVM when a probe boot works")
    p.add_argument("--timeout", type=int, default=UPGRADER_LIMIT_S, metavar="S",
                   help="the upgrader's time limit: the machine is ended when the upgrader "
                   "has not ended S seconds after it started, the verdict timed-out "
                   "(default %d)" % UPGRADER_LIMIT_S)
    p.add_argument("--boot-timeout", type=int, default=BOOT_DEADLINE_S, metavar="S",
                   help="hard limit of each boot in seconds (default %d)" % BOOT_DEADLINE_S)
    p.add_argument("--upgrader", help="the upgrader to run (default: the architecture's "
                   "device-era build)")
    p.add_argument("--keep", metavar="DIR", help="keep the machine's files and console logs "
                   "in DIR (the container vm-run packed: DIR/upgrade.img)")
    p.add_argument("--free-space", type=parse_size, metavar="BYTES",
                   help="fill the disk's root so that exactly BYTES (k, M, G allowed; a multiple "
                   "of %d) are free on \"/\" when the upgrader starts, as tools/sandbox "
                   "--free-space does; once, on a disk's first boot (default: what the fresh "
                   "%d MiB disk has free)" % (FREE_SPACE_UNIT, disk.SIZE >> 20))
    p.add_argument("--kernel-image-size", type=parse_size, default=runner.KERNEL_IMAGE_SIZE,
                   metavar="BYTES", help="size of the container's kernel_image, its largest "
                   "component (default %d MiB)" % (runner.KERNEL_IMAGE_SIZE >> 20))
    args = p.parse_args(argv)
    if args.free_space is not None and args.free_space % FREE_SPACE_UNIT:
        p.error("--free-space takes a multiple of %d bytes" % FREE_SPACE_UNIT)
    if args.kernel_image_size < 1:
        p.error("--kernel-image-size takes a positive number of bytes")
    if args.cuts < 0 or args.jobs < 1:
        p.error("--cuts and --jobs take positive numbers")
    if args.timeout < 1 or args.boot_timeout < 1:
        p.error("--timeout and --boot-timeout take positive numbers of seconds")
    if args.cache_loss and not args.cut and not args.cuts:
        p.error("--cache-loss goes with --cut or --cuts")
    if args.cache_states is not None and not args.cache_loss:
        p.error("--cache-states goes with --cache-loss")
    if args.cache_states is not None and args.cache_states < 0:
        p.error("--cache-states takes a number of samples, 0 or more")
    if args.cache_states is None:
        args.cache_states = cacheloss.DEFAULT_SAMPLES
    if args.watchdog == "applet" and arches.ARCHES[args.arch].applet_busybox is None:
        p.error("--watchdog applet: the %s machine has no busybox with the applet" % args.arch)
    return args


def terminate(signum, frame):
    raise KeyboardInterrupt


def execute(args, work):
    arch = arches.ARCHES[args.arch]
    assets = runner.prepare(arch, work, args.watchdog, args.accel, args.upgrader,
                            args.free_space, args.kernel_image_size)
    result = {"tool": report.TOOL, "schema": report.SCHEMA, "arch": arch.name,
              "kernel": {"package": assets.kernel.package, "version": assets.kernel.version},
              "accel": assets.accel, "watchdog_command": args.watchdog,
              "components": list(assets.components), "free_space": args.free_space}
    names = [pt.name for pt in points.POINTS] if "all" in args.cut \
        else list(dict.fromkeys(args.cut))
    limits = cuts.Limits(boot_s=args.boot_timeout, upgrader_s=args.timeout)
    if names or args.cuts:
        assets, result["saved_machine"] = saving(assets, work, limits.boot_s)
    reference = None
    if not names or args.cuts:
        image = os.path.join(work, "disk.img")
        disk.make(image, assets.layout)
        boot = runner.boot(assets, image, deadline_s=limits.boot_s,
                           run_on_s=APPLET_WAIT_S if args.watchdog == "applet" else None,
                           log_path=os.path.join(work, "console.log"),
                           upgrader_limit_s=limits.upgrader_s)
        reference = record.upgrade(boot, limits.upgrader_s)
        reference["disk_after"] = disk.inspect(image)
        if args.free_space is not None and reference["free_space_at_start"] != args.free_space:
            raise VmError("--free-space %d: the machine could not leave exactly that free on "
                          "\"/\" (%s bytes were) on its %d-byte disk" % (
                              args.free_space, reference["free_space_at_start"],
                              assets.layout.size))
        result["upgrade"] = reference
    plans = cuts.named(names)
    if args.cuts:
        plans += cuts.randomly(args.cuts, args.seed, random_span(reference),
                               phases.spans(boot.markers))
    if plans:
        cache = (args.cache_states, args.seed) if args.cache_loss else None
        rows, left_out = cuts.run_all(assets, work, plans, args.jobs, limits, bool(args.keep),
                                      cache)
        result["cuts"] = rows
        result["left_out"] = left_out
        result["summary"] = summary(rows, args.watchdog)
        if assets.saved is not None and not assets.saved.usable():
            result["saved_machine"]["failure"] = assets.saved.failure
        if left_out:
            result["summary"] += "; interrupted: %d of %d cuts left out (%s)" % (
                len(left_out), len(plans), ", ".join(left_out))
    return result


def saving(assets, work, deadline_s):
    """The assets with the run's saved machine, which every boot of cuts restores, and the
    report's account of it; the assets as they were, with a line saying why, when the machine
    cannot be saved."""
    image = os.path.join(work, "disk-saved.img")
    disk.make(image, assets.layout)
    began = time.monotonic()
    try:
        path = saved.save(assets, work, image, deadline_s)
    except saved.Failed as e:
        print("vm-run: the machine could not be saved (%s): plain boots" % e, file=sys.stderr,
              flush=True)
        return assets, {"save_s": None, "failure": str(e)}
    finally:
        os.remove(image)
    state = saved.Saved(path)
    return dataclasses.replace(assets, saved=state), {"save_s": round(time.monotonic() - began,
                                                                      3), "failure": None}


def random_span(reference):
    """Seconds from the upgrader's first command to a second after the watchdog's arming in the
    uninterrupted run: where random cuts fall, counted from the upgrader's start."""
    commands = reference["verdict"]["commands"]
    start = commands[0]["at"] if commands and commands[0]["at"] is not None else 0
    started, arming = reference["upgrader_started_s"], reference["arming_at"]
    armed = arming - started if arming is not None and started is not None else start
    return armed - start + 1.0


def restart_needed(u, watchdog_command):
    """Whether an upgrade lacks the restart it was checked for."""
    return record.upgraded(u) and u["restart_checked"] and not u["restarted"] and \
        watchdog_command != "applet"


def disks(row):
    """The disks a cut left, each checked and retried: the cut's own, then each state of its
    lost cache (--cache-loss); (where, its row) each, the row with e2fsck, kept_disk and
    retry."""
    out = [("cut %s" % row["cut"], row)]
    for state in (row.get("cache_loss") or {}).get("states", []):
        out.append(("cut %s, cache state %s" % (row["cut"], state["state"]), state))
    return out


def cut_faults(row, watchdog_command):
    """What went wrong with a cut besides its retries' verdicts: the cut itself, the disks it
    left, the retries' restarts."""
    out = []
    if not row["cut_reached"]:
        out.append("cut %s: the cut's moment never came" % row["cut"])
    for where, d in disks(row):
        if not d["e2fsck"]["clean"]:
            out.append("%s: the disk was not clean after the cut (e2fsck -fn status %s after "
                       "the journal's replay, status %s)%s" % (
                           where, d["e2fsck"]["status"], d["e2fsck"]["replay_status"],
                           "; kept as %s" % d["kept_disk"] if d.get("kept_disk") else ""))
        if restart_needed(d["retry"], watchdog_command):
            out.append("retry after %s: upgraded, but the machine did not restart after the "
                       "watchdog command" % where)
    return out


def summary(rows, watchdog_command):
    """The closing line of cuts: the retries that upgraded (those on the states of a lost cache
    among them), and how many cuts went wrong else."""
    every = [d for r in rows for _, d in disks(r)]
    lost = len(every) - len(rows)
    line = "%d of %d retries upgraded" % (sum(record.upgraded(d["retry"]) for d in every),
                                          len(every))
    if lost:
        line += " (%d on the states a lost cache left)" % lost
    counts = [(sum(not r["cut_reached"] for r in rows), "cut whose moment never came",
               "cuts whose moment never came"),
              (sum(not d["e2fsck"]["clean"] for d in every), "disk not clean after its cut",
               "disks not clean after their cuts"),
              (sum(restart_needed(d["retry"], watchdog_command) for d in every),
               "retry without its restart", "retries without their restart")]
    faults = ["%d %s" % (n, one if n == 1 else several) for n, one, several in counts if n]
    unchecked = sum(not r["retry"]["restart_checked"] for r in rows)
    if unchecked and watchdog_command != "applet":
        line += " (restart checked in %d)" % (len(rows) - unchecked)
    return line + ("; " + ", ".join(faults) if faults else "")


def evidence(name, u, components):
    """What the upgrade's own evidence says against its "upgraded": the validator was given
    something other than exactly the verified components, or the disk disagrees with the
    console about the marker."""
    out = []
    given = [(os.path.basename(f["path"]), f["sha256"]) for f in u["validator_files"]]
    # Each verified component once: a second copy is as wrong as a stranger.
    unmatched = collections.Counter(given)
    unmatched.subtract((c["name"], c["sha256"]) for c in components)
    for c in components:
        if unmatched[(c["name"], c["sha256"])] < 0:
            out.append("%s: upgraded, but the validator was not given the verified %s "
                       "(sha256 %s)" % (name, c["name"], c["sha256"]))
    for f, pair in zip(u["validator_files"], given):
        if unmatched[pair] > 0:
            unmatched[pair] -= 1
            out.append("%s: upgraded, but the validator was given %s, not a verified "
                       "component (%s)" % (name, f["path"], "missing" if f["size"] is None
                                           else "sha256 %s" % f["sha256"]))
    on_disk = u["disk_after"]["marker"]
    if on_disk != u["verdict"]["marker_at_end"]:
        out.append("%s: upgraded, but /etc/upgrade_started was %s at the end on the console and "
                   "%s on the disk" % (name, u["verdict"]["marker_at_end"], on_disk))
    return out


def unmet(result):
    """What keeps the run from passing, one line each; empty when it passes. A single run also
    needs the restart after the watchdog command (unless the applet keeps feeding it), as does
    every retry of cuts, whose cuts must also have come and left a clean disk (with a lost
    cache, every state of it too, each retried as a cut's own disk is); every upgrade
    needs the upgrader's 1, the validator's 0 given exactly the verified components, and the
    marker removed, on the console and on the disk."""
    if "cuts" in result:
        upgrades = [("retry after " + where, d["retry"]) for r in result["cuts"]
                    for where, d in disks(r)]
    else:
        upgrades = [("the upgrade", result["upgrade"])]
    out = []
    for row in result.get("cuts", []):
        out += cut_faults(row, result["watchdog_command"])
    for name, u in upgrades:
        v = u["verdict"]
        if v["outcome"] != "upgraded":
            out.append("%s: %s%s" % (name, v["title"], ": " + v["detail"] if v["detail"] else ""))
            continue
        facts = [("exit status %s, not 1" % v["exit_status"], v["exit_status"] != 1),
                 ("validator exit status %s, not 0" % u["validator_exit"],
                  u["validator_exit"] != 0),
                 ("/etc/upgrade_started %s at the end" % v["marker_at_end"],
                  v["marker_at_end"] != "absent")]
        out += ["%s: upgraded, but %s" % (name, fact) for fact, holds in facts if holds]
        out += evidence(name, u, result["components"])
    if "cuts" not in result and not out and \
            restart_needed(result["upgrade"], result["watchdog_command"]):
        out.append("the upgrade: upgraded, but the machine did not restart after the watchdog "
                   "command")
    return out


def unexpected(result, expected):
    """The runs that did not end as expected: (name, outcome) each."""
    if "cuts" in result:
        return [("retry after " + where, d["retry"]["verdict"]["outcome"])
                for r in result["cuts"] for where, d in disks(r)
                if d["retry"]["verdict"]["outcome"] != expected]
    outcome = result["upgrade"]["verdict"]["outcome"]
    return [] if outcome == expected else [("the upgrade", outcome)]


def status(result, expected):
    """The exit status of a finished run, with a line on standard error for each reason it is
    not 0."""
    # Cuts cut short by Ctrl-C: the rows finished are reported, and the run ends as interrupted.
    if result.get("left_out"):
        return INTERRUPTED
    # A machine that never started the upgrader says nothing about it: the run was not made.
    upgrade = result.get("upgrade")
    if upgrade is not None and upgrade["upgrader_started_s"] is None:
        print("vm-run: the machine never started the upgrader (its console: the work "
              "directory's console.log, kept with --keep)", file=sys.stderr)
        return CANNOT_RUN
    if expected is not None:
        otherwise = unexpected(result, expected)
        for name, outcome in otherwise:
            print("vm-run: expected %s; %s ended %s" % (expected, name, outcome),
                  file=sys.stderr)
        return FAILED if otherwise else PASSED
    reasons = unmet(result)
    for reason in reasons:
        print("vm-run: %s" % reason, file=sys.stderr)
    return FAILED if reasons else PASSED


def main(argv):
    args = options(argv)
    if args.list_cuts:
        sys.stdout.write(report.points_json() if args.json else points.listing())
        return PASSED
    signal.signal(signal.SIGTERM, terminate)
    with contextlib.ExitStack() as stack:
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            work = args.keep
        else:
            os.makedirs(CACHE, exist_ok=True)
            work = stack.enter_context(tempfile.TemporaryDirectory(prefix="run-", dir=CACHE))
        stack.callback(machine.kill_all)
        try:
            result = execute(args, work)
        except Unavailable as e:
            print("vm-run: cannot run here: %s" % e, file=sys.stderr)
            return CANNOT_RUN
        except VmError as e:
            print("vm-run: %s" % e, file=sys.stderr)
            return CANNOT_RUN
        except KeyboardInterrupt:
            print("vm-run: interrupted; no machine left running", file=sys.stderr)
            return INTERRUPTED
    sys.stdout.write(report.as_json(result) if args.json else report.text(result))
    return status(result, args.expect)
