"""apt for a Debian architecture the host does not have, such as armhf for the ARM machine's
kernel: apt-get and apt-cache run with a state of their own (package lists, status, download
cache) in build/vm/apt/ARCH/, with the host's sources and keys, and APT::Architecture set to the
foreign one.

Why not dpkg --add-architecture, and remove it after the download: that changes the host's
package state for as long as the run lasts, and every apt-get update made meanwhile by anyone on
the machine fetches that architecture's lists too; removing it again fails once a package of
the architecture is installed, and an interrupted run leaves it added. A state of its own
leaves the host's dpkg and apt untouched, needs no lock of the host's, and runs beside other
runs of the same kind."""

import fcntl
import getpass
import os
import subprocess
import time

from vmlib.common import CACHE, Unavailable

# The lists are fetched again after this long, as the host's would be by its own update.
LISTS_MAX_AGE_S = 24 * 3600
FETCHED = "lists-fetched"  # its time is that of the last update that succeeded


def directory(debian_arch):
    return os.path.join(CACHE, "apt", debian_arch)


def options(debian_arch):
    """The -o options that point apt at the architecture's own state."""
    base = directory(debian_arch)
    return (
        "-o", "APT::Architecture=" + debian_arch,
        "-o", "APT::Architectures=" + debian_arch,
        "-o", "Dir::State=" + os.path.join(base, "state"),
        "-o", "Dir::State::status=" + os.path.join(base, "status"),
        "-o", "Dir::Cache=" + os.path.join(base, "cache"),
        # apt hands its downloads to an unprivileged user of its own, who cannot write in the
        # build tree; the one running this downloads instead, as apt-get download does anyway.
        "-o", "APT::Sandbox::User=" + getpass.getuser(),
    )


def update_lists(debian_arch):
    """Fetches the architecture's package lists when they are missing or old. Runs started
    together update once: the others wait on the lock and find the lists fresh."""
    base = directory(debian_arch)
    for d in ("state/lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    with open(os.path.join(base, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status = os.path.join(base, "status")
        if not os.path.exists(status):
            open(status, "a").close()
        stamp = os.path.join(base, FETCHED)
        if os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) < LISTS_MAX_AGE_S:
            return
        result = subprocess.run(["apt-get", *options(debian_arch), "-q", "update"],
                                capture_output=True, text=True)
        # apt-get update exits 0 even when a source failed; a list that is missing then shows
        # as no candidate for the kernel package, which names the cause.
        if result.returncode != 0:
            raise Unavailable("apt-get update for %s failed: %s"
                              % (debian_arch, result.stderr.strip()))
        with open(stamp, "w") as f:
            f.write(result.stdout)
