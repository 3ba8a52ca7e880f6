"""Puts a fault into the sandbox's own code, for the tests that show how the sandbox ends then:
on PYTHONPATH, it is imported at the start of every Python process, the sandbox's inner part
(where the call watch runs) among them. SANDBOX_PATCH=MODULE:CLASS.METHOD:HOW, HOW being "raise"
(the method raises) or "skip" (it does nothing); SANDBOX_TOOLS, the directory of the sandbox's
package."""

import os
import sys


def _patch(patch, tools):
    target, how = patch.rsplit(":", 1)
    module_name, attribute = target.split(":")
    class_name, method = attribute.split(".")
    sys.path.insert(0, tools)
    module = __import__("sandboxlib." + module_name, fromlist=[class_name])
    cls = getattr(module, class_name)

    def replaced(self, *args, **kwargs):
        if how == "raise":
            raise RuntimeError("a fault put into %s by the test" % attribute)

    setattr(cls, method, replaced)


if os.environ.get("SANDBOX_PATCH"):
    _patch(os.environ["SANDBOX_PATCH"], os.environ["SANDBOX_TOOLS"])
