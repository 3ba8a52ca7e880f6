"""Reads what the insn_count plugin wrote and gives its instructions to the symbols of the static
program that ran (nm of the unstripped binary), so that a run can be split by where they go."""
import bisect
import collections
import subprocess

HEADER = "insn_count 1"
# Code symbols in nm's letters; the rest (data, absolute) hold no instructions.
CODE_TYPES = set("tTwW")
OUTSIDE = "(no symbol)"


class Counts:
    """total: the instructions executed; blocks: (start, bytes, instructions, executions)."""

    def __init__(self, total, blocks):
        self.total = total
        self.blocks = blocks


def read(path):
    with open(path) as f:
        lines = f.read().splitlines()
    if not lines or lines[0] != HEADER or len(lines) < 2 or not lines[1].startswith("total "):
        raise ValueError("%s: not the insn_count plugin's output" % path)
    total = int(lines[1].split()[1])
    blocks = []
    for line in lines[2:]:
        tag, start, size, insns, executions = line.split()
        if tag != "block":
            raise ValueError("%s: unexpected line %r" % (path, line))
        blocks.append((int(start, 16), int(size), int(insns), int(executions)))
    if sum(b[2] * b[3] for b in blocks) != total:
        raise ValueError("%s: the blocks do not add up to the total" % path)
    return Counts(total, blocks)


class Symbols:
    """The code symbols of an ELF file by address, with the source file that defined each, from
    the listing of `nm -S -l -n` (the file's debug information); where two share an address (aliases), the
    first nm lists stands for both. A symbol without a size (assembly: musl's memcpy, its
    atomics) reaches to the next one; a local one without a size that follows it (memcpy's
    labels) is a label inside it."""

    def __init__(self, listing):
        found = []
        for line in listing.splitlines():
            symbol, _, where = line.partition("\t")
            source = where.rsplit(":", 1)[0]
            fields = symbol.split()
            if len(fields) == 3 and fields[1] in CODE_TYPES:
                found.append((int(fields[0], 16), None, fields[1], fields[2], source))
            elif len(fields) == 4 and fields[2] in CODE_TYPES:
                found.append((int(fields[0], 16), int(fields[1], 16), fields[2], fields[3],
                              source))
        self.starts, self.ends, self.names, self.sources = [], [], [], {}
        open_ended = False  # the last symbol kept has no size: local labels belong to it
        for start, size, kind, name, source in found:
            if self.starts and start == self.starts[-1]:
                continue
            if size is None and kind == "t" and open_ended:
                continue
            if open_ended:
                self.ends[-1] = start
            open_ended = size is None
            self.starts.append(start)
            self.ends.append(start + (size or 0))
            self.names.append(name)
            self.sources[name] = source

    def name(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        if i >= 0 and address < self.ends[i]:
            return self.names[i]
        return OUTSIDE

    def source(self, name):
        return self.sources.get(name, "")


def symbols_of(nm, binary):
    """The Symbols of an ELF file, listed by nm (of the file's target)."""
    return Symbols(subprocess.run([nm, "-S", "-l", "-n", "--defined-only", binary], check=True,
                                  capture_output=True, text=True).stdout)


def by_symbol(counts, symbols):
    """Instructions per symbol. A block's instructions are taken as of one size (ARM's 4 bytes:
    the device's code has no Thumb), so that a block that runs on into the next function is
    split between the two."""
    result = collections.Counter()
    for start, size, insns, executions in counts.blocks:
        step = size // insns
        for i in range(insns):
            result[symbols.name(start + i * step)] += executions
    return result


def by_group(per_symbol, symbols, groups):
    """Instructions per group: groups is a list of (group, predicate on a symbol's name and
    source file), the first that holds taking the symbol; one that none takes goes to "the
    rest"."""
    result = collections.Counter()
    for name, insns in per_symbol.items():
        for group, holds in groups:
            if holds(name, symbols.source(name)):
                result[group] += insns
                break
        else:
            result["the rest"] += insns
    return result
