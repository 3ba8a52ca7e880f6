#!/usr/bin/env python3
"""Tests of tools/harness/report_schema.py, the checker of the reports' JSON Schema: what each
keyword refuses, a schema it cannot apply, its command's exit statuses; and that the schema's
verdict fits what tools/harness/verdict.py's judge() returns, its outcomes being the same; and that
it describes the sandbox's records as tools/harness/sandboxlib/result.py does. The reports of real
runs are checked in tests/sandbox/report_test.py and tests/vm/.

Run one case:  report_schema_test.py NAME   (needs nothing but Python)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "tools", "harness")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HARNESS)
import report_schema  # noqa: E402
import sandbox_script  # noqa: E402
import verdict  # noqa: E402
from sandboxlib import result  # noqa: E402

CHECKER = os.path.join(HARNESS, "report_schema.py")
SCHEMA = report_schema.load()
VERDICT = {"$ref": "#/$defs/verdict"}


def record(message, priority=3, at=0.5):
    return {"at": at, "priority": priority, "priority_name": "ERR", "tag": "upgrader",
            "message": message}


class ReportSchemaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="report-schema-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_each_keyword_refuses_what_it_should(self):
        # (schema, value, the fault's text; None when the value fits)
        person = {"type": "object", "required": ["name"],
                  "properties": {"name": {"type": "string"}, "age": {"type": "integer"}}}
        cases = [
            ({"type": "integer"}, 3, None),
            ({"type": "integer"}, 3.0, None),
            ({"type": "integer"}, True, "true is not integer"),
            ({"type": "integer"}, 3.5, "3.5 is not integer"),
            ({"type": "number"}, False, "false is not number"),
            ({"type": ["string", "null"]}, None, None),
            ({"type": ["string", "null"]}, 0, "0 is not string or null"),
            ({"enum": ["present", "absent", None]}, None, None),
            ({"enum": [1]}, True, "true is none of 1"),
            ({"enum": [[1]]}, [True], "is none of"),
            ({"const": "sandbox"}, "vm-run", '"vm-run" is not "sandbox"'),
            (person, {"name": "a", "age": 4, "more": [1]}, None),
            (person, {"age": 4}, "the report: no name"),
            (person, {"name": "a", "age": "4"}, '.age: "4" is not integer'),
            (person, [], "[] is not object"),
            ({"additionalProperties": {"type": "integer"}}, {"a": 1, "b": "x"},
             '.b: "x" is not integer'),
            ({"additionalProperties": False}, {"a": 1}, ".a: no value is allowed here"),
            ({"items": person}, [{"name": "a"}, {"name": 1}], '[1].name: 1 is not string'),
            ({"oneOf": [{"type": "string"}, {"type": "integer"}]}, 1, None),
            ({"oneOf": [{"type": "number"}, {"type": "integer"}]}, 1, "alternatives 0, 1 of"),
            ({"$defs": {"n": {"type": "null"}}, "items": {"$ref": "#/$defs/n"}}, [None, 2],
             "[1]: 2 is not null"),
        ]
        for schema, value, fault in cases:
            with self.subTest(schema=schema, value=value):
                found = report_schema.errors(value, schema)
                if fault is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(fault, found[0])

    def test_a_value_that_fits_no_alternative_is_told_by_the_nearest(self):
        schema = {"$defs": {"point": {"required": ["x", "y"]}},
                  "oneOf": [{"required": ["a", "b"]}, {"$ref": "#/$defs/point"}]}
        self.assertEqual(report_schema.errors({"x": 1}, schema),
                         ["the report: fits none of the oneOf alternatives; the nearest, "
                          "#/$defs/point, says:", "the report: no y"])

    def test_a_schema_it_cannot_apply_is_refused_not_passed_over(self):
        for schema, text in (({"type": "string", "pattern": "^a"}, "does not know: pattern"),
                             ({"$ref": "#/$defs/none", "$defs": {}}, "no such definition"),
                             ({"$ref": "other.json#/x"}, "only references into"),
                             ({"type": "text"}, "no type 'text'")):
            with self.subTest(schema=schema):
                with self.assertRaisesRegex(report_schema.SchemaError, text):
                    report_schema.errors("a", schema)

    def test_the_verdicts_judge_returns_fit_the_schema(self):
        commands = [{"at": 0.2, "text": "sync"}]
        for case in ((1, [record("Successfully upgraded firmware\n", 6)], "present", False),
                     (1, [record("Firmware validation failed with status 1\n")], "absent",
                      False),
                     (-9, [{"at": None, "priority": None, "priority_name": None, "tag": None,
                            "message": None}], None, False),
                     (None, [], None, True)):
            judged = verdict.judge(case[0], case[1], commands, case[2], case[3])
            with self.subTest(outcome=judged["outcome"]):
                self.assertEqual(report_schema.errors(judged, VERDICT, SCHEMA), [])
        wrong = dict(judged, log=[{"at": "0.5"}], marker_at_end=True)
        self.assertEqual(len(report_schema.errors(wrong, VERDICT, SCHEMA)), 6)

    def test_the_schema_describes_the_sandboxs_tables(self):
        # A field added to the sandbox's records (tools/harness/sandboxlib/result.py) is added to
        # the schema too, with the same description.
        for definition, table in (("sandbox_run", result.RUN_FIELDS),
                                  ("sandbox_final", result.FINAL_FIELDS),
                                  ("sandbox_persisted", result.PERSISTED_FIELDS),
                                  ("sandbox_cut", result.CUT_FIELDS),
                                  ("sandbox_matrix", result.MATRIX_FIELDS),
                                  ("sandbox_matrix_row", result.ROW_FIELDS),
                                  ("sandbox_fault_matrix", result.FAULT_MATRIX_FIELDS),
                                  ("sandbox_fault_row", result.FAULT_ROW_FIELDS)):
            with self.subTest(definition):
                described = SCHEMA["$defs"][definition]["properties"]
                self.assertEqual([(name, item["description"]) for name, item in
                                  described.items()], list(table))

    def test_the_schema_names_the_outcomes_of_verdict_py(self):
        listed = SCHEMA["$defs"]["verdict"]["properties"]["outcome"]["enum"]
        self.assertEqual(listed, [outcome for outcome, _, _ in verdict.OUTCOMES])

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_exit_statuses(self):
        schema = self.file("s.json", json.dumps({"required": ["tool"]}))
        fits = self.file("fits.json", '{"tool": "sandbox"}')
        misses = self.file("misses.json", '{"schema": "report.schema.json"}')
        broken = self.file("broken.json", '{"tool": ')
        unknown = self.file("unknown.json", json.dumps({"minimum": 1}))
        for arguments, status, stderr in (
                ([fits], 0, ""),
                ([fits, misses], 1, "misses.json: the report: no tool\n"),
                ([broken], 2, "report_schema.py: "),
                ([os.path.join(self.dir, "none.json")], 2, "No such file"),
                (["--schema", unknown, fits], 2, "does not know: minimum")):
            with self.subTest(arguments=arguments):
                if arguments[0] != "--schema":
                    arguments = ["--schema", schema] + arguments
                ran = subprocess.run([sys.executable, CHECKER] + arguments, capture_output=True,
                                     text=True)
                self.assertEqual(ran.returncode, status, ran.stderr)
                if stderr:
                    self.assertIn(stderr, ran.stderr)
                else:
                    self.assertEqual(ran.stderr, "")

    def test_standard_input_against_the_repository_schema(self):
        report = json.dumps({"tool": "sandbox", "schema": "report.schema.json",
                             "error": "needs root: it creates namespaces, mounts tmpfs and "
                                      "chroots"})
        ran = subprocess.run([sys.executable, CHECKER, "-"], input=report, capture_output=True,
                             text=True)
        self.assertEqual((ran.returncode, ran.stderr), (0, ""))


def main():
    return sandbox_script.run("ReportSchemaTest", "the report schema's checker",
                              (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
