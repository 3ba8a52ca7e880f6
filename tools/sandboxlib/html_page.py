"""The page of a run (--html FILE): one self-contained HTML file, written from the result record
alone, for a person to read at a glance: the verdict first, then the run in time, free space on
"/" drawn against what the space gate requires, what each clean-up stage removed, the staged
components and the standard output.

It loads nothing and runs nothing: the styles are inline, the chart is inline SVG, and a
Content-Security-Policy forbids scripts and every outside resource. Every text that came from the
run (paths, commands, log records, output) goes through html.escape, so that a file named
<script> shows as text."""

import html

from sandboxlib import report as report_text, result

# No scripts, no fetches of any kind; only the inline styles.
CSP = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"
MIB = 1048576

STYLE = """
body { font: 14px/1.4 "DejaVu Sans", sans-serif; margin: 24px; color: #1d232a; max-width: 1100px }
h1 { font-size: 22px; margin: 0 0 4px } h2 { font-size: 17px; margin: 28px 0 8px }
.verdict { padding: 14px 18px; border-radius: 6px; border-left: 8px solid }
.verdict.good { background: #e6f4ea; border-color: #1e8e3e }
.verdict.bad { background: #fce8e6; border-color: #c5221f }
.verdict .status { font-size: 15px; margin-top: 4px }
.facts { margin-top: 10px; color: #4a5561 }
table { border-collapse: collapse; width: 100%; font-size: 13px }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e1e4e8; vertical-align: top }
th { background: #f3f5f7 } td.num, th.num { text-align: right; white-space: nowrap }
td.path, td.text, pre { font-family: "DejaVu Sans Mono", monospace; word-break: break-all }
tr.stage td { background: #eef3fb; font-weight: bold }
tr.kind-log td.kind { color: #8a5a00 } tr.kind-stage td.kind, tr.kind-closing td.kind { color: #1a56b0 }
tr.kind-end td { font-weight: bold }
pre { background: #f6f8fa; padding: 10px; font-size: 12px; white-space: pre-wrap }
.short { color: #c5221f } .enough { color: #1e8e3e }
@media print { body { margin: 0 } h2 { break-after: avoid } tr { break-inside: avoid } }
"""

GOOD = ("upgraded",)


def esc(text):
    return html.escape(str(text), quote=True)


def mib(value):
    return "%.2f MiB" % (value / MIB)


def stage_name(line):
    return line.replace("Clearing ", "").replace("unused ", "")


def free_space_points(report):
    """(label, bytes) at the start, after each clean-up stage and at the end."""
    final, cleanup = report["final"], report["cleanup"]
    points = [("start", final["free_space_before"])]
    points += [("after " + stage_name(s["line"]), s["free_space_after"])
               for s in cleanup["stages"]]
    points.append(("end", final["free_space_after"]))
    return points


def number(value):
    return "{:,}".format(value)


def chart(points, required):
    """Free space at each point, joined by a line, and the line of the required free space. The
    scale spans the values and the requirement with a margin, not from zero: what matters is
    how far each point lies above or below the line, which may be a page or two."""
    width, height, left, right, top, bottom = 900, 300, 110, 30, 20, 60
    low, high = min([v for _, v in points] + [required]), max([v for _, v in points] + [required])
    margin = max((high - low) * 0.25, 4096)
    low, high = max(low - margin, 0), high + margin
    plot_w, plot_h = width - left - right, height - top - bottom
    y = lambda v: top + plot_h - plot_h * (v - low) / (high - low)
    x = lambda i: left + plot_w * (i + 0.5) / len(points)
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             'aria-label="free space on /" font-family="DejaVu Sans, sans-serif">'
             % (width, height)]
    for tick in range(5):
        value = low + (high - low) * tick / 4
        parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#e1e4e8"/>'
                     '<text x="%d" y="%.1f" font-size="11" text-anchor="end" fill="#4a5561">'
                     '%s</text>' % (left, width - right, y(value), y(value), left - 6,
                                    y(value) + 4, number(int(value))))
    parts.append('<line class="required" x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#1a56b0" '
                 'stroke-width="2" stroke-dasharray="6 4"/>'
                 % (left, width - right, y(required), y(required)))
    parts.append('<polyline fill="none" stroke="#4a5561" stroke-width="1.5" points="%s"/>'
                 % " ".join("%.1f,%.1f" % (x(i), y(v)) for i, (_, v) in enumerate(points)))
    for i, (label, value) in enumerate(points):
        difference = value - required
        colour = "#1e8e3e" if difference >= 0 else "#c5221f"
        parts.append('<circle class="point" cx="%.1f" cy="%.1f" r="5" fill="%s">'
                     '<title>%s: %d bytes</title></circle>'
                     % (x(i), y(value), colour, esc(label), value))
        parts.append('<text x="%.1f" y="%.1f" font-size="11" text-anchor="middle" fill="%s">'
                     '%s (%s%s)</text>' % (x(i), y(value) - 10, colour, number(value),
                                           "+" if difference >= 0 else "\u2212",
                                           number(abs(difference))))
        parts.append('<text x="%.1f" y="%d" font-size="12" text-anchor="middle" '
                     'fill="#1d232a">%s</text>' % (x(i), height - bottom + 20, esc(label)))
    parts.append('<text x="%d" y="%d" font-size="12" fill="#1a56b0">- - - required: %s bytes '
                 '(%s); each point: bytes free, and above (+) or below (\u2212) it</text>'
                 % (left, height - 12, number(required), esc(mib(required))))
    parts.append("</svg>")
    return "".join(parts)


def verdict_section(report):
    verdict = result.verdict(report)
    status = report["exit_status"]
    final = report["final"]
    kind = "good" if verdict["outcome"] in GOOD else "bad"
    facts = ["free space on /: %s at the start, %s at the end" %
             (mib(final["free_space_before"]), mib(final["free_space_after"])),
             "upgrade-started marker %s" % ("present" if final["upgrade_started_marker"]
                                            else "removed"),
             "ran %.3f s" % report["duration"]]
    if report["change_after_verify"]:
        facts.append("change after verification: %s"
                     % report_text.change_text(report["change_after_verify"]))
    device_root = report["device_root"]
    if device_root:
        facts.append("device root %s (%s, %d bytes of files, %d entries skipped)"
                     % (device_root["source"], device_root["form"], device_root["bytes"],
                        len(device_root["skipped"])))
    return ('<section class="verdict %s" id="verdict" data-outcome="%s">'
            '<h1>%s</h1><div class="status">exit status <b id="exit-status">%s</b>%s</div>'
            '<div class="facts">%s</div></section>'
            % (kind, esc(verdict["outcome"]), esc(verdict["title"]), esc(status),
               " &mdash; " + esc(verdict["detail"]) if verdict["detail"] else "",
               "<br>".join(esc(f) for f in facts)))


def timeline_section(report):
    rows = ['<tr class="kind-%s"><td class="num">%.3f s</td><td class="kind">%s</td>'
            '<td class="text">%s</td></tr>' % (esc(e["kind"]), e["at"], esc(e["kind"]),
                                               esc(e["text"]))
            for e in report["timeline"]]
    return ('<h2>The run in time</h2><table id="timeline"><tr><th class="num">time</th>'
            '<th>what</th><th>text</th></tr>%s</table>' % "".join(rows))


def cleanup_section(report):
    cleanup = report["cleanup"]
    required = cleanup["required"]
    out = ['<h2>Free space on /</h2><div id="free-space">%s</div>'
           % chart(free_space_points(report), required)]
    out.append('<h2>What the clean-up removed</h2>')
    if not cleanup["watched"]:
        return "".join(out) + "<p>The clean-up was not watched (it needs an x86-64 host).</p>"
    if not cleanup["ran"]:
        return "".join(out) + ('<p id="no-cleanup">No clean-up was needed: no stage ran '
                               '(%d bytes free at the start, %d required).</p>'
                               % (report["final"]["free_space_before"], required))
    rows = []
    for n, stage in enumerate(cleanup["stages"]):
        after = stage["free_space_after"]
        state = ('<span class="enough">enough</span>' if after >= required else
                 '<span class="short">%d bytes short</span>' % (required - after))
        rows.append('<tr class="stage" id="stage-%d"><td>%s</td><td class="num free-after">'
                    '%d bytes free after</td><td>%s</td></tr>'
                    % (n, esc(stage["line"]), after, state))
        for removed in stage["removed"]:
            rows.append('<tr class="removed"><td class="path">%s</td><td class="num">%d bytes'
                        '</td><td>%s</td></tr>' % (esc(removed["path"]), removed["size"],
                                                   esc(removed["kind"])))
        if not stage["removed"]:
            rows.append('<tr><td colspan="3">removed nothing</td></tr>')
    out.append('<table id="removed"><tr><th>stage / path</th><th class="num">size</th>'
               '<th>kind</th></tr>%s</table>' % "".join(rows))
    out.append('<p id="closing">%s</p>' % esc(cleanup["closing"] or
                                              "Space stayed short after the last stage."))
    return "".join(out)


def components_section(report):
    final = report["final"]
    files = [f for f in final["ramdisk"] + final["extracted"] if f and f["kind"] == "file"]
    rows = ['<tr><td class="path">%s</td><td class="num">%d</td><td>%s</td>'
            '<td class="path">%s</td></tr>' % (esc(f["path"]), f["size"], esc(f["mode"]),
                                               esc(f["sha256"])) for f in files]
    return ('<h2>Staged components</h2><table id="components"><tr><th>path</th>'
            '<th class="num">bytes</th><th>mode</th><th>sha256</th></tr>%s</table>'
            % ("".join(rows) or '<tr><td colspan="4">none</td></tr>'))


def device_root_section(report):
    device_root = report["device_root"]
    if not device_root or not device_root["skipped"]:
        return ""
    rows = ['<tr><td class="path">%s</td><td>%s</td><td>%s</td></tr>'
            % (esc(s["path"]), esc(s["kind"]), esc(s["reason"])) for s in device_root["skipped"]]
    return ('<h2>Device root: entries not copied</h2><table id="skipped"><tr><th>path</th>'
            '<th>kind</th><th>why</th></tr>%s</table>' % "".join(rows))


def page(report):
    verdict = result.verdict(report)
    stderr = ('<h2>Standard error</h2><pre id="stderr">%s</pre>' % esc(report["stderr"])
              if report["stderr"] else "")
    return ("<!DOCTYPE html>\n"
            '<html lang="en"><head><meta charset="utf-8">'
            '<meta http-equiv="Content-Security-Policy" content="%s">'
            '<meta name="viewport" content="width=device-width">'
            "<title>Upgrader rehearsal: %s</title><style>%s</style></head><body>"
            "%s%s%s%s%s<h2>Standard output</h2><pre id=\"stdout\">%s</pre>%s"
            "</body></html>\n"
            % (CSP, esc(verdict["title"]), STYLE, verdict_section(report),
               cleanup_section(report), timeline_section(report), components_section(report),
               device_root_section(report), esc(report["stdout"]), stderr))


def write_page(path, report):
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(page(report))
