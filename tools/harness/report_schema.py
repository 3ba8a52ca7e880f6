#!/usr/bin/env python3
"""Checks JSON reports against docs/report.schema.json, the form both tools/sandbox and
tools/vm-run give their --json reports.

A checker of the part of JSON Schema that the file uses, and of nothing more: the tests may run
under a Python for which no packaged validator is installed. A keyword it does not know fails the
check instead of being passed over, so that the file cannot come to say more than is checked.

As a command: report_schema.py [--schema FILE] REPORT.json... (a report "-" is standard input);
exit status 0 when every report fits, 1 when one does not (a line per fault on standard error),
2 when a file cannot be read or is not JSON.
"""

import argparse
import json
import os
import sys

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "report.schema.json")
DEFS_PREFIX = "#/$defs/"

# What each "type" name admits. JSON's true and false are Python's bools, which are also ints.
TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: (isinstance(v, int) and not isinstance(v, bool) or
                          isinstance(v, float) and v.is_integer()),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}
# Keywords that say something of a value but constrain nothing.
ANNOTATIONS = frozenset(("$schema", "$id", "$defs", "$comment", "title", "description",
                         "examples", "default"))
CHECKED = frozenset(("type", "enum", "const", "required", "properties",
                     "additionalProperties", "items", "$ref", "oneOf"))


class SchemaError(Exception):
    """The schema itself uses what this checker does not know, or refers to nothing."""


def load(path=SCHEMA):
    with open(path) as f:
        return json.load(f)


def same(a, b):
    """JSON's equality: 1 and true differ, 1 and 1.0 do not."""
    if isinstance(a, bool) != isinstance(b, bool):
        return False
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def where(path):
    return path or "the report"


def errors(value, schema, root=None, path=""):
    """The faults of value against schema, each "PATH: what is wrong" (PATH as .key[index]);
    empty when it fits. root: the document whose $defs a $ref names (schema by default).
    Raises SchemaError for a schema this checker cannot apply."""
    root = schema if root is None else root
    if schema is True:
        return []
    if schema is False:
        return ["%s: no value is allowed here" % where(path)]
    if not isinstance(schema, dict):
        raise SchemaError("%s: a schema must be an object or a boolean" % where(path))
    unknown = sorted(set(schema) - ANNOTATIONS - CHECKED)
    if unknown:
        raise SchemaError("%s: keywords this checker does not know: %s"
                          % (where(path), ", ".join(unknown)))
    found = []
    if "$ref" in schema:
        found += errors(value, resolve(root, schema["$ref"]), root, path)
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        for name in names:
            if name not in TYPES:
                raise SchemaError("%s: no type %r" % (where(path), name))
        if not any(TYPES[name](value) for name in names):
            # The value's own faults say nothing once its type is wrong.
            return found + ["%s: %s is not %s" % (where(path), json.dumps(value)[:80],
                                                   " or ".join(names))]
    if "enum" in schema and not any(same(value, v) for v in schema["enum"]):
        found.append("%s: %s is none of %s" % (where(path), json.dumps(value)[:80],
                                               ", ".join(json.dumps(v) for v in schema["enum"])))
    if "const" in schema and not same(value, schema["const"]):
        found.append("%s: %s is not %s" % (where(path), json.dumps(value)[:80],
                                           json.dumps(schema["const"])))
    if isinstance(value, dict):
        found += object_errors(value, schema, root, path)
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            found += errors(item, schema["items"], root, "%s[%d]" % (path, i))
    if "oneOf" in schema:
        faults = [errors(value, alternative, root, path) for alternative in schema["oneOf"]]
        fitting = [i for i, listed in enumerate(faults) if not listed]
        if len(fitting) > 1:
            found.append("%s: fits alternatives %s of oneOf, not exactly one"
                         % (where(path), ", ".join(str(i) for i in fitting)))
        elif not fitting:
            # The one meant is most likely one whose const keys the value has (a report's
            # "tool"), then the one with the fewest faults.
            nearest = min(range(len(faults)), key=lambda i: (
                named_otherwise(value, schema["oneOf"][i], root), len(faults[i])))
            found.append("%s: fits none of the oneOf alternatives; the nearest, %s, says:"
                         % (where(path), alternative_name(schema["oneOf"][nearest], nearest)))
            found += faults[nearest]
    return found


def named_otherwise(value, schema, root):
    """Whether value has a key that schema (or what it refers to) fixes by const to another
    value."""
    while isinstance(schema, dict) and isinstance(value, dict):
        for name, item in schema.get("properties", {}).items():
            if isinstance(item, dict) and "const" in item and name in value and \
                    not same(value[name], item["const"]):
                return True
        if "$ref" not in schema:
            break
        schema = resolve(root, schema["$ref"])
    return False


def alternative_name(schema, index):
    if isinstance(schema, dict) and "$ref" in schema:
        return schema["$ref"]
    return "alternative %d" % index


def object_errors(value, schema, root, path):
    found = ["%s: no %s" % (where(path), name) for name in schema.get("required", ())
             if name not in value]
    properties = schema.get("properties", {})
    for name, item in value.items():
        inner = "%s.%s" % (path, name)
        if name in properties:
            found += errors(item, properties[name], root, inner)
        elif "additionalProperties" in schema:
            found += errors(item, schema["additionalProperties"], root, inner)
    return found


def resolve(root, ref):
    if not ref.startswith(DEFS_PREFIX):
        raise SchemaError("%s: only references into #/$defs/ are known" % ref)
    name = ref[len(DEFS_PREFIX):]
    try:
        return root["$defs"][name]
    except (KeyError, TypeError):
        raise SchemaError("%s: no such definition" % ref)


def check_file(path, schema):
    """The faults of the report in path (standard input for "-")."""
    if path == "-":
        return errors(json.load(sys.stdin), schema)
    with open(path) as f:
        return errors(json.load(f), schema)


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="report_schema.py",
        description="Check JSON reports of tools/sandbox and tools/vm-run against the schema.",
        epilog="Exit status: 0 when every report fits, 1 when one does not, 2 when a file "
               "cannot be read, is not JSON, or the schema uses what the checker does not know.")
    p.add_argument("--schema", default=SCHEMA, help="the schema (default: docs/report.schema.json)")
    p.add_argument("reports", nargs="+", metavar="REPORT", help="a JSON report; - for standard "
                                                                "input")
    args = p.parse_args(argv)
    status = 0
    try:
        schema = load(args.schema)
        for path in args.reports:
            for fault in check_file(path, schema):
                print("%s: %s" % (path, fault), file=sys.stderr)
                status = 1
    except (OSError, ValueError, SchemaError) as e:
        print("report_schema.py: %s" % e, file=sys.stderr)
        return 2
    return status


if __name__ == "__main__":
    sys.exit(main())
