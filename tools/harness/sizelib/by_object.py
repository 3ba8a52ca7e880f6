#!/usr/bin/env python3
"""The glibc static build's bytes per library and object, from its linker map (tools/measure-size).
  by_object.py MAP TOP"""

import collections, os, re, sys

LOADED = re.compile(r"\.(text|rodata|data|tdata|init_array|fini_array|ARM\.ex|eh_frame|"
                    r"gcc_except_table|stapsdt|note|got|rel)")
ENTRY = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
path, top = sys.argv[1], int(sys.argv[2])
per_object = collections.Counter()
section = None
in_memory_map = False
with open(path) as f:
    for line in f:
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        line = line.rstrip("\n")
        if re.match(r"^ \.\S+$", line):
            section = line.strip()
            continue
        match = ENTRY.match(line)
        if match:
            name = match.group(1) or section
            section = None
            if name and LOADED.match(name) and not match.group(4).startswith("0x"):
                per_object[match.group(4)] += int(match.group(3), 16)
        else:
            section = None

def library(obj):
    if "(" in obj:
        return os.path.basename(obj.split("(")[0])
    return "(product objects)" if "CMakeFiles" in obj else os.path.basename(obj)

def short(obj):
    if "(" in obj:
        return os.path.basename(obj.split("(")[0]) + "(" + obj.split("(", 1)[1]
    return os.path.basename(obj)

per_library = collections.Counter()
for obj, size in per_object.items():
    per_library[library(obj)] += size
total = sum(per_library.values())
print("\nglibc static build, bytes per library (from the linker map):")
for name, size in per_library.most_common():
    print("  %9d  %5.1f%%  %s" % (size, 100.0 * size / total, name))
print("  %9d  100.0%%  total" % total)
print("\nglibc static build, largest object files:")
for obj, size in per_object.most_common(top):
    print("  %9d  %s" % (size, short(obj)))
