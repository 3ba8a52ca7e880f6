"""The page of a run (--html FILE): one self-contained HTML file, written from the result record
alone, for a person to read at a glance: the verdict first, the upgrade file, free space on "/"
drawn against what the space gate requires, what each clean-up stage removed and what that freed,
in the order of the removals and ending as the text report ends (report.py words both), then the
run in time, the staged components and the standard output.

It loads nothing and runs nothing: the styles are inline, the chart is inline SVG, and a
Content-Security-Policy forbids scripts and every outside resource. Every text that came from the
run (paths, commands, log records, output) goes through shown(): the page is valid UTF-8 whatever
bytes a name holds, a name that could not be decoded or holds a newline reads with visible
escapes, and two different names never show the same text (letters of different scripts that
look alike stay as they are)."""

import html
import math
import posixpath
import unicodedata

from sandboxlib import report as report_text

# No scripts, no fetches of any kind; only the inline styles.
CSP = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"
KIB = 1024
MIB = 1048576
# A stage that removed more entries than this shows them grouped by directory, the full list
# folded below the groups.
LONG_LIST = 20

GOOD_COLOUR, BAD_COLOUR = "#1e8e3e", "#c5221f"

STYLE = """
body { font: 14px/1.4 "DejaVu Sans", sans-serif; margin: 24px; color: #1d232a; max-width: 1100px }
h1 { font-size: 22px; margin: 0 0 4px } h2 { font-size: 17px; margin: 28px 0 8px }
.verdict { padding: 14px 18px; border-radius: 6px; border-left: 8px solid }
.verdict.good { background: #e6f4ea; border-color: #1e8e3e }
.verdict.bad { background: #fce8e6; border-color: #c5221f }
.verdict .status { font-size: 15px; margin-top: 4px }
.verdict .outcome { font-size: 13px; margin-top: 2px; color: #4a5561 }
.facts { margin-top: 10px; color: #4a5561 }
table { border-collapse: collapse; width: 100%; font-size: 13px }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #e1e4e8; vertical-align: top }
th { background: #f3f5f7 } td.num, th.num { text-align: right; white-space: nowrap }
td.path, td.text, pre, .mono { font-family: "DejaVu Sans Mono", monospace; word-break: break-all }
tr.stage td { background: #eef3fb; font-weight: bold } tr.stage td.state { white-space: nowrap }
tr.group td.path { font-weight: bold }
details summary { cursor: pointer; color: #1a56b0; padding: 4px 0 }
details table { margin: 4px 0 8px 16px; width: calc(100% - 16px) }
tr.kind-log td.kind { color: #8a5a00 } tr.kind-stage td.kind, tr.kind-closing td.kind { color: #1a56b0 }
tr.kind-end td { font-weight: bold }
pre { background: #f6f8fa; padding: 10px; font-size: 12px; white-space: pre-wrap }
.esc { color: #8a1c7c; background: #f7e8f5; border-radius: 2px }
.short { color: #c5221f } .enough { color: #1e8e3e }
p.escapes { font-size: 12px; color: #4a5561; margin: 6px 0 0 }
@media print { body { margin: 0 } h2 { break-after: avoid } tr { break-inside: avoid }
  details > table { display: table } }
"""

GOOD = ("upgraded",)

# How a character that would not read as itself is written. Bytes that are not UTF-8 come as
# surrogates (the record decodes with surrogateescape) and read \xNN; a backslash is doubled, so
# that every escape reads one way and no name can pass for another.
NAMED_ESCAPES = {"\\": "\\\\", "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
# What output keeps as it is: it is text in lines.
LINE_BREAKS = ("\n", "\t")


ESCAPES_NOTE = ('<p class="escapes">In the run\'s names and texts '
                '<span class="esc">\\\\</span> is a backslash, <span class="esc">\\xNN</span> a '
                'byte that is not UTF-8, <span class="esc">\\n</span> a newline, '
                '<span class="esc">\\t</span> a tab, '
                '<span class="esc">\\u{NNNN}</span> a character that would not show as '
                'itself.</p>')


def escape_of(char, decomposed):
    """How char is written, None when as itself. decomposed: the text is not in composed form
    (NFC), so that its combining marks are written as code points: "e" and U+0301 would show as
    the "é" of another name."""
    code = ord(char)
    if char in NAMED_ESCAPES:
        return NAMED_ESCAPES[char]
    if 0xDC80 <= code <= 0xDCFF:
        return "\\x%02x" % (code - 0xDC00)
    if code < 0x20 or code == 0x7F:
        return "\\x%02x" % code
    if not char.isprintable() or (decomposed and unicodedata.category(char).startswith("M")):
        return "\\u{%04x}" % code
    return None


def pieces(text, keep=()):
    """text as (plain, escape) pieces: runs of characters that read as themselves, each followed
    by the escape of the one that does not (None after the last run)."""
    text = str(text)
    try:
        decomposed = unicodedata.normalize("NFC", text) != text
    except UnicodeError:
        decomposed = True
    run = []
    for char in text:
        escape = None if char in keep else escape_of(char, decomposed)
        if escape is None:
            run.append(char)
        else:
            yield "".join(run), escape
            run = []
    yield "".join(run), None


def plain(text, keep=()):
    """text as it reads on the page, escapes included, for a place that takes no markup (an
    attribute, the title); HTML-escaped."""
    return html.escape("".join(p + (e or "") for p, e in pieces(text, keep)), quote=True)


def shown(text, keep=()):
    """text as markup: HTML-escaped, each escape marked so that it stands out of the name."""
    return "".join(html.escape(p, quote=True) +
                   ('<span class="esc">%s</span>' % html.escape(e) if e else "")
                   for p, e in pieces(text, keep))


def lines_shown(text):
    """Output: its newlines and tabs as they are, everything else as shown() writes it."""
    return shown(text, keep=LINE_BREAKS)


def esc(text):
    """A text of the sandbox's own (numbers, fixed words)."""
    return html.escape(str(text), quote=True)


def number(value):
    return "{:,}".format(value)


def in_mib(value, decimals=2):
    return "%.*f MiB" % (decimals, value / MIB)


def difference_text(difference):
    """How far a free space lies above (+) or below (−) the requirement, in KiB below a MiB."""
    sign = "+" if difference > 0 else "\u2212" if difference < 0 else "\u00b1"
    size = abs(difference)
    if size >= MIB:
        return "%s%.2f MiB" % (sign, size / MIB)
    kib = size / KIB
    return "%s%s KiB" % (sign, "%d" % kib if size % KIB == 0 else "%.1f" % kib)


def stage_name(line):
    return line.replace("Clearing ", "").replace("unused ", "")


def free_space_points(report):
    """(label, bytes) at the start, after each clean-up stage and at the end."""
    final, cleanup = report["final"], report["cleanup"]
    points = [("start", final["free_space_before"])]
    points += [(stage_name(s["line"]), s["free_space_after"]) for s in cleanup["stages"]]
    points.append(("end", final["free_space_after"]))
    return points


# --- the chart

# Advance widths of DejaVu Sans as fractions of the font size, rounded up, so that a text's
# estimated box holds the drawn one: the labels are laid out from them.
NARROW = set(" .,:;!|'il()[]-")
WIDE = set("MWmw\u2212+\u00b1")


def text_width(text, size):
    width = 0.0
    for char in text:
        if char in NARROW:
            width += 0.40
        elif char in WIDE:
            width += 0.98
        elif char.isupper():
            width += 0.80
        else:
            width += 0.66
    return width * size


def wrap(text, width, size):
    """The words of text in lines of at most width (a longer word stays whole on its line)."""
    lines = []
    for word in text.split(" "):
        if lines and text_width(lines[-1] + " " + word, size) <= width:
            lines[-1] += " " + word
        else:
            lines.append(word)
    return lines


def tick_step(span):
    """A step of 1, 2 or 5 times a power of ten, in MiB, giving three to eight ticks over span."""
    raw = span / MIB / 8
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if factor * power >= raw:
            return factor * power
    return 10 * power


def svg_text(x, y, lines, size, anchor="middle", colour="#1d232a", cls="", weight=None):
    """A text of one or more lines, the first with its baseline at y."""
    spans = "".join('<tspan x="%.1f" dy="%s">%s</tspan>' % (x, "0" if i == 0 else "1.2em", line)
                    for i, line in enumerate(lines))
    return ('<text class="%s" x="%.1f" y="%.1f" font-size="%d" text-anchor="%s" fill="%s"%s>'
            '%s</text>' % (cls, x, y, size, anchor, colour,
                           ' font-weight="%s"' % weight if weight else "", spans))


def chart(points, required, outcome, title):
    """Free space at each point, joined by a line, and the line of the required free space. The
    scale spans the values and the requirement with a margin, not from zero: what matters is
    how far each point lies above or below the line, which may be a page or two. Each point has
    a column of its own, and its labels stay inside it: the labels of neighbouring points cannot
    meet. The end point takes the verdict's colour: a run can end above the line and still
    fail."""
    width, left, right, top = 900, 90, 20, 16
    label_size, axis_size = 11, 12
    plot_w = width - left - right
    column = plot_w / len(points)
    axis_lines = [wrap(label if label != "end" else "end: " + title, column - 8, axis_size)
                  for label, _ in points]
    plot_h = 240
    axis_top = top + plot_h + 22
    legend_top = axis_top + max(len(lines) for lines in axis_lines) * axis_size * 1.2 + 14
    height = int(legend_top + 2 * 18)

    values = [v for _, v in points] + [required]
    low, high = min(values), max(values)
    # Room above the highest point and below the lowest for two lines of label.
    margin = max((high - low) * 0.3, 4 * KIB)
    low, high = max(low - margin, 0), high + margin
    y = lambda v: top + plot_h - plot_h * (v - low) / (high - low)
    x = lambda i: left + column * (i + 0.5)

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             'aria-label="free space on /" font-family="DejaVu Sans, sans-serif">'
             % (width, height)]
    step = tick_step(high - low)
    decimals = max(0, -int(math.floor(math.log10(step))))
    tick = math.ceil(low / MIB / step) * step
    while tick * MIB <= high:
        at = y(tick * MIB)
        parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#e1e4e8"/>'
                     % (left, width - right, at, at))
        parts.append(svg_text(left - 6, at + 4, [esc("%.*f MiB" % (decimals, tick))],
                              label_size, "end", "#4a5561", "tick"))
        tick += step
    parts.append('<line class="required" x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#1a56b0" '
                 'stroke-width="2" stroke-dasharray="6 4"/>'
                 % (left, width - right, y(required), y(required)))
    parts.append('<polyline fill="none" stroke="#4a5561" stroke-width="1.5" points="%s"/>'
                 % " ".join("%.1f,%.1f" % (x(i), y(v)) for i, (_, v) in enumerate(points)))
    for i, (label, value) in enumerate(points):
        difference = value - required
        end = i == len(points) - 1
        if end:
            colour = GOOD_COLOUR if outcome in GOOD else BAD_COLOUR
        else:
            colour = GOOD_COLOUR if difference >= 0 else BAD_COLOUR
        parts.append('<circle class="point%s" cx="%.1f" cy="%.1f" r="%d" fill="%s"%s>'
                     '<title>%s: %s bytes free</title></circle>'
                     % (" end" if end else "", x(i), y(value), 7 if end else 5, colour,
                        ' stroke="#1d232a" stroke-width="2"' if end else "", plain(label),
                        number(value)))
        lines = [esc(in_mib(value)), esc(difference_text(difference))]
        # On the side away from the line of the requirement, which it would cross, unless
        # there is no room on that side.
        above = y(value) - 10 - label_size * 2.2
        below = y(value) + 12 + label_size * 2.4
        up = above >= top if difference >= 0 else below > top + plot_h
        first = above + label_size if up else y(value) + 12 + label_size
        parts.append(svg_text(x(i), first, lines, label_size, colour=colour, cls="value"))
        parts.append(svg_text(x(i), axis_top, [plain(line) for line in axis_lines[i]],
                              axis_size, cls="axis", weight="bold" if end else None))
    parts.append(svg_text(left, legend_top, [
        esc("- - - required by the space gate: %s (%s bytes)" % (in_mib(required),
                                                                  number(required))),
        esc("each point: MiB free on /, and how far above (+) or below (\u2212) the "
            "requirement; the end point in the verdict's colour")],
        axis_size, "start", "#1a56b0", "legend"))
    parts.append("</svg>")
    return "".join(parts)


# --- the sections

def verdict_section(report):
    verdict = report["verdict"]
    status = verdict["exit_status"]
    final = report["final"]
    kind = "good" if verdict["outcome"] in GOOD else "bad"
    facts = [upgrade_file_fact(report),
             esc("free space on /: %s at the start, %s at the end" %
                 (in_mib(final["free_space_before"]), in_mib(final["free_space_after"]))),
             esc("upgrade-started marker %s" % ("present" if verdict["marker_at_end"] == "present"
                                                else "removed")),
             esc("ran %.3f s" % report["duration"])]
    if report["change_after_verify"]:
        facts.append("change after verification: %s"
                     % shown(report_text.change_text(report["change_after_verify"])))
    device_root = report["device_root"]
    if device_root:
        facts.append("device root %s (%s, %d bytes of files, %d entries skipped)"
                     % (shown(device_root["source"]), esc(device_root["form"]),
                        device_root["bytes"], len(device_root["skipped"])))
    return ('<section class="verdict %s" id="verdict" data-outcome="%s">'
            '<h1 id="verdict-title">%s</h1><div class="status">exit status '
            '<b id="exit-status">%s</b>%s</div>'
            '<div class="outcome">outcome <b class="mono" id="outcome">%s</b> '
            '(as --expect takes it)</div>'
            '<div class="facts">%s</div></section>'
            % (kind, esc(verdict["outcome"]), esc(verdict["title"]), esc(status),
               ' &mdash; <span id="verdict-detail">%s</span>' % shown(verdict["detail"])
               if verdict["detail"] else "", esc(verdict["outcome"]), "<br>".join(facts)))


def header_value(header, name):
    """A header field as it reads: a number, or a text as its bytes, NUL padding cut off and
    counted."""
    if name + "_hex" not in header:
        return esc(header[name])
    data = bytes.fromhex(header[name + "_hex"])
    text = data.rstrip(b"\0")
    padding = len(data) - len(text)
    return ('"%s"%s' % (shown(text.decode("utf-8", "surrogateescape")),
                        esc(" and %d NUL" % padding) if padding else ""))


HEADER_FIELDS = ("number6", "text8", "text40", "text56", "number64", "text68", "text76",
                 "number84", "fileSize")


def upgrade_file_fact(report):
    """The line of the verdict that names the upgrade file."""
    facts = report.get("upgrade_file_facts")
    if not facts:
        return esc("no upgrade file placed")
    return ('upgrade file <span class="mono" id="upgrade-file-name">%s</span> '
            '(placed as <span class="mono">%s</span>), '
            '<span id="upgrade-file-size">%d</span> bytes, SHA-256 '
            '<span class="mono" id="upgrade-file-sha256">%s</span>'
            % (shown(facts["source"]), shown(report["upgrade_file"]), facts["size"],
               esc(facts["sha256"])))


def upgrade_file_section(report):
    """The file header's fields as upgrade-pack reads them, and what it found."""
    facts = report.get("upgrade_file_facts")
    if not facts:
        return ""
    out = ['<h2>The upgrade file\'s header</h2>']
    header = facts["header"]
    if header:
        names = [n for n in HEADER_FIELDS if n in header] + ["digest"]
        values = [header_value(header, n) for n in HEADER_FIELDS if n in header]
        values.append("%s %s" % (esc(header["md5"]), esc(header["digest"])))
        out.append('<table id="upgrade-file-header"><tr>%s</tr><tr>%s</tr></table>'
                   % ("".join("<th>%s</th>" % esc(n) for n in names),
                      "".join('<td class="text" id="header-%s">%s</td>' % (esc(n), v)
                              for n, v in zip(names, values))))
        notes = ["upgrade-pack finds the container %s" % ("sound" if facts["sound"]
                                                         else "faulty")]
    else:
        notes = [facts["unread"] or "the header was not read"]
    notes += ["problem: " + p for p in facts["problems"]]
    notes += ["warning: " + w for w in facts["warnings"]]
    out.append('<p id="upgrade-file-notes">%s</p>' % "<br>".join(shown(n) for n in notes))
    return "".join(out)


def timeline_section(report):
    rows = ['<tr class="kind-%s"><td class="num">%.3f s</td><td class="kind">%s</td>'
            '<td class="text">%s</td></tr>' % (esc(e["kind"]), e["at"], esc(e["kind"]),
                                               shown(e["text"]))
            for e in report["timeline"]]
    return ('<h2>The run in time</h2><table id="timeline"><tr><th class="num">time</th>'
            '<th>what</th><th>text</th></tr>%s</table>' % "".join(rows))


def removal_groups(removed):
    """The removals of a stage by directory, in the order each was first removed from: a
    directory the stage removed takes everything below it; any other entry goes with its
    parent directory. Each: directory, whether the stage removed it whole, count, bytes (of the
    sizes) and freed (what the removals gave back)."""
    directories = {r["path"] for r in removed if r["kind"] == "dir"}
    groups = {}
    for entry in removed:
        path = entry["path"]
        whole = None
        ancestor = path
        while ancestor not in ("/", ""):
            if ancestor in directories:
                whole = ancestor
            ancestor = posixpath.dirname(ancestor)
        key = (whole, True) if whole else (posixpath.dirname(path), False)
        group = groups.setdefault(key, {"directory": key[0], "whole": key[1], "count": 0,
                                        "bytes": 0, "freed": 0})
        group["count"] += 1
        group["bytes"] += entry["size"]
        group["freed"] += entry["freed"]
    return list(groups.values())


def removal_rows(removed):
    """One row per removal, in the order they happened."""
    return "".join('<tr class="removed"><td class="path">%s</td><td class="num">%d bytes</td>'
                   '<td class="num freed">%d bytes</td><td>%s</td></tr>'
                   % (shown(r["path"]), r["size"], r["freed"], esc(r["kind"]))
                   for r in removed)


def stage_rows(n, stage, required):
    after = stage["free_space_after"]
    state = ('<span class="enough">enough</span>' if after >= required else
             '<span class="short">%d bytes short</span>' % (required - after))
    rows = ['<tr class="stage" id="stage-%d"><td>%s</td><td class="num free-after">'
            '%d bytes free after</td><td class="num freed">%d bytes</td>'
            '<td class="state">%s</td></tr>'
            % (n, shown(stage["line"]), after, stage["freed_bytes"], state)]
    removed = stage["removed"]
    if not removed:
        rows.append('<tr><td colspan="4">removed nothing</td></tr>')
    elif len(removed) <= LONG_LIST:
        rows.append(removal_rows(removed))
    else:
        for group in removal_groups(removed):
            directory = group["directory"].rstrip("/") + "/"
            what = ("the directory and all below it" if group["whole"] else "entries in it")
            rows.append('<tr class="group"><td class="path">%s</td><td class="num">%d bytes'
                        '</td><td class="num freed">%d bytes</td><td>%s: %d</td></tr>'
                        % (shown(directory), group["bytes"], group["freed"], esc(what),
                           group["count"]))
        rows.append('<tr class="all"><td colspan="4"><details id="all-removed-%d"><summary>'
                    'all %d removals of this stage in the order they happened, %d bytes, '
                    '%d freed</summary><table>%s</table></details></td></tr>'
                    % (n, len(removed), stage["removed_bytes"], stage["freed_bytes"],
                       removal_rows(removed)))
    return rows


def cleanup_section(report, verdict):
    cleanup = report["cleanup"]
    required = cleanup["required"]
    out = ['<h2>Free space on /</h2><div id="free-space">%s</div>'
           % chart(free_space_points(report), required, verdict["outcome"], verdict["title"])]
    out.append('<h2>What the clean-up removed</h2>')
    without = report_text.cleanup_without_stages(cleanup, report["final"]["free_space_before"])
    if without:
        return "".join(out) + '<p id="no-cleanup">%s</p>' % shown(sentence("Clean-up: " + without))
    rows = []
    for n, stage in enumerate(cleanup["stages"]):
        rows += stage_rows(n, stage, required)
    out.append('<table id="removed"><tr><th>stage / path</th><th class="num">size</th>'
               '<th class="num">freed</th><th>kind</th></tr>%s</table>' % "".join(rows))
    ending = report_text.cleanup_ending(cleanup)
    out.append('<p id="closing">%s</p>' % shown(ending if ending == cleanup["closing"]
                                                else sentence(ending)))
    return "".join(out)


def sentence(text):
    """A text of the report's own as a sentence of the page (the upgrader's lines stay as they
    are)."""
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


def components_section(report):
    final = report["final"]
    files = [f for f in final["ramdisk"] + final["extracted"] if f and f["kind"] == "file"]
    rows = ['<tr><td class="path">%s</td><td class="num">%d</td><td>%s</td>'
            '<td class="path">%s</td></tr>' % (shown(f["path"]), f["size"],
                                               esc(f["mode"]), esc(f["sha256"])) for f in files]
    return ('<h2>Staged components</h2><table id="components"><tr><th>path</th>'
            '<th class="num">bytes</th><th>mode</th><th>sha256</th></tr>%s</table>'
            % ("".join(rows) or '<tr><td colspan="4">none</td></tr>'))


def device_root_section(report):
    device_root = report["device_root"]
    if not device_root or not device_root["skipped"]:
        return ""
    rows = ['<tr><td class="path">%s</td><td>%s</td><td>%s</td></tr>'
            % (shown(s["path"]), esc(s["kind"]), shown(s["reason"]))
            for s in device_root["skipped"]]
    return ('<h2>Device root: entries not copied</h2><table id="skipped"><tr><th>path</th>'
            '<th>kind</th><th>why</th></tr>%s</table>' % "".join(rows))


def page(report):
    verdict = report["verdict"]
    stderr = ('<h2>Standard error</h2><pre id="stderr">%s</pre>' % lines_shown(report["stderr"])
              if report["stderr"] else "")
    return ("<!DOCTYPE html>\n"
            '<html lang="en"><head><meta charset="utf-8">'
            '<meta http-equiv="Content-Security-Policy" content="%s">'
            '<meta name="viewport" content="width=device-width">'
            "<title>Upgrader rehearsal: %s</title><style>%s</style></head><body>"
            "%s%s%s%s%s%s%s<h2>Standard output</h2><pre id=\"stdout\">%s</pre>%s"
            "</body></html>\n"
            % (CSP, plain(verdict["title"]), STYLE, verdict_section(report), ESCAPES_NOTE,
               cleanup_section(report, verdict), upgrade_file_section(report),
               timeline_section(report), components_section(report),
               device_root_section(report), lines_shown(report["stdout"]), stderr))


def write_page(path, report):
    # Strict: every text went through shown(), which leaves no surrogate behind.
    with open(path, "w", encoding="utf-8") as f:
        f.write(page(report))
