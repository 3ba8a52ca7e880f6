"""The cases of a Python test script, as cmake/AddScriptTests.cmake registers them: the script is
imported as a module (its main block does not run) and unittest's own loader lists every case of
every TestCase class defined in it, inherited cases included. Prints one line per case,
"case CLASS.NAME", then "source FILE" for each file of the repository that defines a class whose
cases are listed, so that a change to a shared base configures again.

A case's CTest name is the script's prefix and NAME alone: two classes with a case of one name,
a script that does not import, and a script without cases are errors (exit status 1, the reason
on stderr), never a suite that registers nothing.

usage: script_cases.py SCRIPT"""

import importlib.util
import inspect
import os
import sys
import traceback
import unittest

# Listing imports the scripts, and through them the harness: none of it gets byte code.
sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
MODULE = "orvel_listed_script"


class ListingError(Exception):
    pass


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def load(script):
    """The script as a module, or ListingError with the traceback of its import."""
    spec = importlib.util.spec_from_file_location(MODULE, script)
    if spec is None:
        raise ListingError("%s is not a Python file" % script)
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE] = module  # where inspect finds the file of the script's classes
    # Scripts put their own folder's helpers on sys.path relative to themselves, not to the
    # directory CMake runs this from.
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    try:
        spec.loader.exec_module(module)
    except BaseException:  # SystemExit too: a script that exits on import registers nothing
        raise ListingError("%s does not import:\n%s" % (script, traceback.format_exc()))
    return module


def cases(script):
    """[(class, name)] of the script's own TestCase classes, in the loader's order, and the
    repository's files that define them or a base with cases."""
    module = load(script)
    listed, sources = [], []
    for test in flatten(unittest.defaultTestLoader.loadTestsFromModule(module)):
        cls = type(test)
        if cls.__module__ != MODULE:
            if isinstance(test, unittest.TestCase) and cls.__module__.startswith("unittest"):
                # The loader's stand-in for a class or load_tests that failed.
                raise ListingError("%s: %s" % (script, getattr(test, "_exception", test)))
            continue  # a TestCase imported from elsewhere is that file's to register
        if (cls.__qualname__, test._testMethodName) in listed:
            continue  # the same class under a second name
        listed.append((cls.__qualname__, test._testMethodName))
        for base in cls.__mro__:
            try:
                source = os.path.realpath(inspect.getsourcefile(base) or "")
            except TypeError:  # a built-in class
                continue
            if source.startswith(REPO + os.sep) and source not in sources:
                sources.append(source)
    if not listed:
        raise ListingError("%s has no test cases: no TestCase class with a test_ method" % script)
    seen = {}
    for cls, name in listed:
        if name in seen and seen[name] != cls:
            raise ListingError("%s: %s is a case of both %s and %s: CTest names a case by the "
                               "script and its name alone; rename one" % (script, name,
                                                                         seen[name], cls))
        seen.setdefault(name, cls)
    return listed, sources


def main(arguments):
    if len(arguments) != 1:
        print(__doc__.rsplit("\n\n", 1)[-1], file=sys.stderr)
        return 2
    try:
        listed, sources = cases(arguments[0])
    except ListingError as e:
        print(e, file=sys.stderr)
        return 1
    for cls, name in listed:
        print("case %s.%s" % (cls, name))
    for source in sources:
        print("source " + source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
