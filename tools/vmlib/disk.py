"""The persistent root disk: a raw ext4 image holding /etc and /tmp (the machine binds them over
its own), made with mkfs.ext4 -d from a directory, and checked read-only with e2fsck -n after a
cut."""

import os
import subprocess
import tempfile

from vmlib.common import Unavailable, VmError

SIZE = "64M"
FSTAB = "tmpfs /tmp/ramdisk tmpfs defaults 0 0\n"


def make(path, validator_status=None):
    with tempfile.TemporaryDirectory() as top:
        os.makedirs(os.path.join(top, "etc"))
        os.makedirs(os.path.join(top, "tmp", "ramdisk"))
        os.chmod(os.path.join(top, "tmp"), 0o1777)
        with open(os.path.join(top, "etc", "fstab"), "w") as f:
            f.write(FSTAB)
        with open(os.path.join(top, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        if validator_status is not None:
            with open(os.path.join(top, "etc", "vm-validator-status"), "w") as f:
                f.write("%d\n" % validator_status)
        try:
            result = subprocess.run(["mkfs.ext4", "-F", "-q", "-L", "root", "-d", top, path, SIZE],
                                    capture_output=True, text=True)
        except FileNotFoundError:
            raise Unavailable("mkfs.ext4 is missing (e2fsprogs; tools/install-deps installs it)")
        if result.returncode != 0:
            raise VmError("mkfs.ext4 failed: %s" % result.stderr.strip())


def check(path):
    """e2fsck -n's verdict: its exit status and its last lines."""
    result = subprocess.run(["e2fsck", "-n", "-f", path], capture_output=True, text=True)
    lines = (result.stdout + result.stderr).strip().splitlines()
    return {"status": result.returncode, "clean": result.returncode == 0,
            "output": lines[-6:]}
