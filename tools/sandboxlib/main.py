"""The command: reads the options, runs the sandbox, writes the report. Only here is it decided
how the command ends: 0 when the upgrader ran (its own exit status is in the report), 1 when it
ran and ended otherwise than --expect says, 2 when the sandbox could not be set up or was used
wrongly."""

import sys
import traceback

from sandboxlib import cuts, faults, html_page, options, report, result, run
from sandboxlib.common import SandboxError, SandboxFault
from sandboxlib.standins import SAMPLE_VALIDATOR


INTERRUPTED = 130  # the status of a command that SIGINT ended


def main():
    args = options.build_parser().parse_args()
    if args.inner:
        run.inner(args.inner)
        return 0
    if args.sample_validator:
        sys.stdout.write(SAMPLE_VALIDATOR)
        return 0
    try:
        options.check(args)
        config = options.make_config(args)
        if args.cut_points:
            record, printer, form = cuts.listing(config), report.print_points, "points"
        elif args.cut_at:
            record = cuts.cut_at(config, args.cut_at, args.then_retry)
            printer, form = report.print_cut, "cut"
        elif args.cut_matrix:
            record, printer, form = cuts.matrix(config), report.print_matrix, "matrix"
        elif args.fault_matrix:
            record = faults.matrix(config, args.upgrade_pack)
            printer, form = report.print_fault_matrix, "faults"
        else:
            record, printer, form = run.outer(config), report.print_report, "run"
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
        # The inner part ends on its own once this process lets go of it (run.outer).
        print("sandbox: interrupted; no report", file=sys.stderr)
        return INTERRUPTED
    except Exception as e:
        return fault(args, "a fault of the sandbox's own code: %s: %s" % (type(e).__name__, e),
                     traceback.format_exc())
    # A matrix cut short by Ctrl-C reports the rows it has, and ends as an interrupted command.
    if (args.cut_matrix or args.fault_matrix) and record["summary"]["interrupted"]:
        return INTERRUPTED
    if args.expect:
        return expectation(record, form, args.expect)
    return 0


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
