"""tools/vm-run: options, the work directory, and the order of a run."""

import argparse
import contextlib
import os
import signal
import sys
import tempfile

from vmlib import arch as arches
from vmlib import cuts, disk, machine, record, report
from vmlib import run as runner
from vmlib.common import CACHE, Unavailable, VmError
from vmlib.moments import MOMENTS

# Exit statuses: 0 the run went as asked, 1 it did not (no upgrade, a retry that did not
# upgrade), 2 bad usage, 3 what the run needs cannot be had here (no network for the kernel).
UNAVAILABLE = 3
DEADLINE_S = 600
APPLET_WAIT_S = 30


def options(argv):
    p = argparse.ArgumentParser(
        prog="vm-run", description="Boots a virtual machine on a real kernel that runs one "
        "upgrade as the device does, and reports in host time what happened.")
    p.add_argument("--arch", choices=sorted(arches.ARCHES), default=arches.DEFAULT)
    p.add_argument("--json", action="store_true", help="the report as JSON")
    p.add_argument("--cut", action="append", default=[], metavar="MOMENT",
                   choices=[m.name for m in MOMENTS] + ["all"],
                   help="kill the machine at this moment, then boot again and retry "
                   "(repeatable; 'all' for every moment): " +
                   "; ".join("%s: %s" % (m.name, m.description) for m in MOMENTS))
    p.add_argument("--cuts", type=int, default=0, metavar="N",
                   help="cut at N random moments of the upgrade")
    p.add_argument("--seed", type=int, default=1, metavar="S", help="seed of --cuts")
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                   help="machines at once for cuts (default: one per processor)")
    p.add_argument("--watchdog", choices=runner.WATCHDOG_COMMANDS, default="arming",
                   help="the device's watchdog command: 'arming' arms and leaves it unfed; "
                   "'applet' is Debian busybox's watchdog applet, which keeps feeding it "
                   "(the run then ends %d s after the command)" % APPLET_WAIT_S)
    p.add_argument("--accel", choices=("tcg", "auto"), default="tcg",
                   help="software emulation (default), or KVM when a probe boot works")
    p.add_argument("--timeout", type=int, default=DEADLINE_S,
                   help="hard limit of each boot in seconds (default %d)" % DEADLINE_S)
    p.add_argument("--upgrader", help="the upgrader to run (default: the architecture's "
                   "device-era build)")
    p.add_argument("--keep", metavar="DIR", help="keep the machine's files and console logs "
                   "in DIR")
    args = p.parse_args(argv)
    if args.cuts < 0 or args.jobs < 1:
        p.error("--cuts and --jobs take positive numbers")
    if args.watchdog == "applet" and arches.ARCHES[args.arch].applet_busybox is None:
        p.error("--watchdog applet: the %s machine has no busybox with the applet" % args.arch)
    return args


def terminate(signum, frame):
    raise KeyboardInterrupt


def execute(args, work):
    arch = arches.ARCHES[args.arch]
    assets = runner.prepare(arch, work, args.watchdog, args.accel, args.upgrader)
    result = {"arch": arch.name,
              "kernel": {"package": assets.kernel.package, "version": assets.kernel.version},
              "accel": assets.accel, "watchdog_command": args.watchdog}
    names = [m.name for m in MOMENTS] if "all" in args.cut else list(dict.fromkeys(args.cut))
    reference = None
    if not names or args.cuts:
        image = os.path.join(work, "disk.img")
        disk.make(image)
        boot = runner.boot(assets, image, deadline_s=args.timeout,
                           run_on_s=APPLET_WAIT_S if args.watchdog == "applet" else None,
                           log_path=os.path.join(work, "console.log"))
        reference = record.upgrade(boot)
        result["upgrade"] = reference
    plans = cuts.named(names)
    if args.cuts:
        start = reference["commands"][0]["at"] if reference["commands"] else 0
        span = (reference["arming_at"] or start) - start + 1.0
        plans += cuts.randomly(args.cuts, args.seed, span)
    if plans:
        rows, left_out = cuts.run_all(assets, work, plans, args.jobs, args.timeout)
        result["cuts"] = rows
        result["left_out"] = left_out
        result["summary"] = "%d of %d retries upgraded" % (
            sum(r["retry_upgraded"] for r in rows), len(rows))
        if left_out:
            result["summary"] += "; interrupted: %d of %d cuts left out (%s)" % (
                len(left_out), len(plans), ", ".join(left_out))
    return result


def succeeded(result):
    if "cuts" in result:
        return all(r["retry_upgraded"] for r in result["cuts"])
    u = result["upgrade"]
    return u["upgraded"] and (u["restarted"] or result["watchdog_command"] == "applet")


def main(argv):
    args = options(argv)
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
            return UNAVAILABLE
        except VmError as e:
            print("vm-run: %s" % e, file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("vm-run: interrupted; no machine left running", file=sys.stderr)
            return 130
    sys.stdout.write(report.as_json(result) if args.json else report.text(result))
    # Cuts cut short by Ctrl-C: the rows finished are reported, and the run ends as interrupted.
    if result.get("left_out"):
        return 130
    return 0 if succeeded(result) else 1
