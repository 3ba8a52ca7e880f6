"""The command: reads the options, runs the sandbox, writes the report. Only here is it decided
how the command ends (options.EXIT_STATUSES): 0 when the verdict is upgraded (every retry's,
every sound row's), 1 for any other verdict or one that --expect did not name, 2 when the
sandbox could not be set up or was used wrongly, 130 when Ctrl-C ended it."""

import sys
import traceback

from sandboxlib import cuts, faults, host_run, html_page, inner_run, options, report, result
from sandboxlib.common import SandboxError, SandboxFault
from sandboxlib.standins import SAMPLE_VALIDATOR


INTERRUPTED = 130  # the status of a command that SIGINT ended
UPGRADED = "upgraded"  # the outcome a status of 0 asks for without --expect


def main():
    args = options.build_parser().parse_args()
    if args.inner:
        inner_run.inner(args.inner)
        return 0
    if args.sample_validator:
        sys.stdout.write(SAMPLE_VALIDATOR)
        return 0
    try:
        options.take_old_names(args, sys.stderr)
        options.check(args)
        config = options.make_config(args)
        chosen = options.matrix_choice(args)
        if args.list_cuts:
            record, printer, form = cuts.listing(config), report.print_points, "points"
        elif chosen:
            record, printer, form = cuts.matrix(config, chosen), report.print_matrix, "matrix"
        elif args.cut:
            record = cuts.cut(config, args.cut[0], not args.no_retry)
            printer, form = report.print_cut, "cut"
        elif args.fault_matrix:
            record = faults.matrix(config, args.upgrade_pack)
            printer, form = report.print_fault_matrix, "faults"
        else:
            record, printer, form = host_run.outer(config), report.print_report, "run"
        if args.floor_record:
            report.append_floor_record(args.floor_record, record, config)
        if args.html:
            try:
                html_page.write_page(args.html, record)
            except OSError as e:
                raise SandboxError("the page could not be written to %s: %s" % (args.html, e))
        if args.json:
            report.write_json(record)
        else:
            printer(record)
    except SandboxFault as e:
        return fault(args, str(e), e.traceback)
    except SandboxError as e:
        print("sandbox: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        # The inner part ends on its own once this process lets go of it (host_run.outer).
        print("sandbox: interrupted; no report", file=sys.stderr)
        return INTERRUPTED
    except Exception as e:
        return fault(args, "a fault of the sandbox's own code: %s: %s" % (type(e).__name__, e),
                     traceback.format_exc())
    # A matrix cut short by Ctrl-C reports the rows it has, and ends as an interrupted command.
    if form in ("matrix", "faults") and record["summary"]["interrupted"]:
        return INTERRUPTED
    if args.expect:
        return expectation(record, form, args.expect)
    return judged(record, form)


def judged(record, form):
    """The status without --expect: 0 when the verdict is upgraded, of the run, the retry or
    every row's retry, or when every row of the fault matrix that met its fault is sound; 0
    also for a cut without a retry, which has nothing to judge. The report tells the verdict;
    no line on standard error."""
    if form == "faults":
        return 1 if faults.unexpected(record, faults.SOUND) else 0
    if form == "cut" and record["retry"] is None:
        return 0
    return 1 if result.unexpected(record, form, UPGRADED) else 0


def fault(args, message, trace):
    """A fault of the sandbox's own code ends as a sandbox error, whatever the upgrader did: one
    line on standard error, and the report is where it was met."""
    print("sandbox: %s" % message, file=sys.stderr)
    if args.json:
        report.write_json(result.error_record(message, trace))
    else:
        print("Sandbox fault (not the upgrader's): %s\n%s" % (message, trace.rstrip("\n")))
    return 2


def expectation(record, form, expected):
    """1 and a line on standard error when a run ended otherwise than expected, else 0."""
    if form == "faults":
        otherwise = faults.unexpected(record, expected)
        if otherwise:
            print("sandbox: expected %s; %d of %d runs that met their fault ended otherwise: %s"
                  % (expected, len(otherwise), record["summary"]["counted"] +
                     len(record["summary"]["failed"]),
                     "; ".join("row %d %s:%d %s %s" % (p["row"], p["call"], p["occurrence"],
                                                       p["errno"], outcome)
                               for p, outcome in otherwise)), file=sys.stderr)
        return 1 if otherwise else 0
    otherwise = result.unexpected(record, form, expected)
    if not otherwise:
        return 0
    if form == "matrix":
        print("sandbox: expected %s; %d of %d retries ended otherwise: %s"
              % (expected, len(otherwise), len(record["rows"]),
                 "; ".join("%s %s" % pair for pair in otherwise)), file=sys.stderr)
    else:
        print("sandbox: expected %s; %s ended %s" % ((expected,) + otherwise[0]),
              file=sys.stderr)
    return 1
