#!/usr/bin/env python3
"""The shipping build's bytes per source and its largest symbols, from `nm -S -l -C` of its
upgrader (tools/measure-size): each symbol given to the product, or the library, or musl's part,
whose source defined it.
  by_source.py SYMBOLS ROOT STRIPPED_BYTES TOP"""

import collections, re, sys

symbols, root, stripped, top = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
LIBRARIES = [(re.compile(r"/lib/libc/musl/src/([^/]+)/"), lambda m: "musl " + m.group(1)),
             (re.compile(r"/lib/libc/musl/"), lambda m: "musl start-up and arch"),
             (re.compile(r"/lib/libcxx/include/"), lambda m: "libc++ templates (from its headers)"),
             (re.compile(r"/lib/libcxx/"), lambda m: "libc++"),
             (re.compile(r"/lib/libcxxabi/"), lambda m: "libc++abi"),
             (re.compile(r"/lib/libunwind/"), lambda m: "libunwind"),
             (re.compile(r"compiler_rt"), lambda m: "compiler-rt")]

def group(source):
    if source.startswith(root + "/cmake/"):
        return "ARM atomic helpers (cmake/toolchains)"
    if source.startswith(root + "/") and not source.startswith(root + "/build/"):
        return "the product"
    for pattern, name in LIBRARIES:
        match = pattern.search(source)
        if match:
            return name(match)
    return "(no debug information)"

per_group = collections.Counter()
largest = []
seen = set()
for line in open(symbols):
    symbol, _, where = line.rstrip("\n").partition("\t")
    fields = symbol.split(None, 3)
    # Only what the file holds: no .bss, no undefined or absolute symbols; aliases count once.
    if len(fields) < 4 or fields[2] in "bBuUvVaA" or (fields[0], fields[1]) in seen:
        continue
    seen.add((fields[0], fields[1]))
    size = int(fields[1], 16)
    name = group(where.rsplit(":", 1)[0])
    per_group[name] += size
    largest.append((size, fields[3], name))
total = sum(per_group.values())
for name, size in per_group.most_common(top):
    print("  %9d  %5.1f%%  %s" % (size, 100.0 * size / stripped, name))
rest = sum(size for _, size in per_group.most_common()[top:])
if rest:
    print("  %9d  %5.1f%%  (the other groups)" % (rest, 100.0 * rest / stripped))
print("  %9d  %5.1f%%  in no symbol: exception tables, literals, headers, alignment" %
      (stripped - total, 100.0 * (stripped - total) / stripped))
print("  %9d  100.0%%  stripped file" % stripped)
print("\nshipping build, largest symbols:")
for size, name, where in sorted(largest, reverse=True)[:top]:
    print("  %9d  %-40s %s" % (size, name[:40], where))
