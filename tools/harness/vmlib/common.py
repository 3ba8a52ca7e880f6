"""What the modules share: the paths of the repository and of the build tree, the error, and the
marker prefix the machine's programs write on the console."""

import os
import subprocess
import tempfile

VMLIB = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.dirname(VMLIB)
REPO = os.path.dirname(os.path.dirname(HARNESS))
BUILD = os.path.join(REPO, "build")
CACHE = os.path.join(BUILD, "vm")

MARKER = "@@vm "
# The markers init.sh writes before and after the upgrader runs.
UPGRADER_START = "upgrader-start"
UPGRADER_EXIT = "upgrader-exit"


class VmError(Exception):
    pass


class Unavailable(VmError):
    """What the run needs cannot be had on this machine (no network for the kernel package, no
    qemu): a skip outside CI."""


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise VmError("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                              result.stderr.decode(errors="replace").strip()))
    return result.stdout


def replace_file(path, data, mode=0o644):
    """Writes path whole under a temporary name beside it, then renames it into place: runs that
    share the cache never see half a file."""
    temporary = temporary_beside(path)
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def temporary_beside(path):
    """A new empty file's name in path's directory, to be renamed onto path: from mkstemp, since
    the machines of one run are threads of one process and share its process id."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(path), suffix=".tmp")
    os.close(descriptor)
    return temporary
