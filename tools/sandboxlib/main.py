"""The command: reads the options, runs the sandbox, writes the report. Only here is it decided
how the command ends: 0 when the upgrader ran (its own exit status is in the report), 2 when the
sandbox could not be set up or was used wrongly."""

import sys

from sandboxlib import cuts, html_page, options, report, run
from sandboxlib.common import SandboxError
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
            record, printer = cuts.listing(config), report.print_points
        elif args.cut_at:
            record = cuts.cut_at(config, args.cut_at, args.then_retry)
            printer = report.print_cut
        elif args.cut_matrix:
            record, printer = cuts.matrix(config), report.print_matrix
        else:
            record, printer = run.outer(config), report.print_report
        if args.floor_record:
            report.append_floor_record(args.floor_record, record, config)
        if args.html:
            try:
                html_page.write_page(args.html, record)
            except OSError as e:
                raise SandboxError("the page could not be written to %s: %s" % (args.html, e))
    except SandboxError as e:
        print("sandbox: %s" % e, file=sys.stderr)
        return 2
    if args.json:
        report.write_json(record)
    else:
        printer(record)
    # A matrix cut short by Ctrl-C reports the rows it has, and ends as an interrupted command.
    if args.cut_matrix and record["summary"]["interrupted"]:
        return INTERRUPTED
    return 0
