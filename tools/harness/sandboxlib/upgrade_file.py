"""What the run's upgrade file is, for the report: its name, size and SHA-256 and the file
header's fields. upgrade-pack info walks the container with the product's own reader and gives
all of it as JSON, so the sandbox reads the header through it rather than parsing it again; it
is taken once per command, from the host file, before any run can change the placed copy."""

import json
import os
import subprocess

from sandboxlib import result, state
from sandboxlib.common import REPO

DEFAULT_UPGRADE_PACK = os.path.join(REPO, "build", "host", "tools", "upgrade-pack")
# upgrade-pack info reads the whole file once; a container is at most a few hundred MiB.
INFO_TIMEOUT_SECONDS = 120


def info(path, upgrade_pack):
    """upgrade-pack info --json of path, and why it could not be had (None when it could)."""
    if not os.path.isfile(upgrade_pack) or not os.access(upgrade_pack, os.X_OK):
        return None, ("no upgrade-pack at %s (build it, or name it with --upgrade-pack)"
                      % upgrade_pack)
    try:
        ran = subprocess.run([upgrade_pack, "info", "--json", "--", path], capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=INFO_TIMEOUT_SECONDS)
        found = json.loads(ran.stdout)
    except (OSError, subprocess.TimeoutExpired, ValueError) as e:
        return None, "upgrade-pack info failed: %s" % e
    if found.get("error"):
        return None, "upgrade-pack info: %s" % found["error"]
    return found, None


def facts(path, upgrade_pack):
    """The upgrade_file_facts record (result.UPGRADE_FILE_FIELDS) of the container at path."""
    found, unread = info(path, upgrade_pack)
    found = found or {}
    return result.ordered(result.UPGRADE_FILE_FIELDS, {
        "source": path,
        "size": os.stat(path).st_size,
        "sha256": found.get("sha256") or state.sha256(path),
        "header": found.get("header"),
        "sound": found.get("sound"),
        "problems": found.get("problems", []),
        "warnings": found.get("warnings", []),
        "unread": unread,
    })
