"""The machine's own programs (guest.c) and the service manager stand-in that the sandbox uses
too (tools/harness/sandbox-standin.c), compiled statically with the architecture's compiler and
kept in build/vm/guest/ARCH/ by a key of source, flags and compiler."""

import hashlib
import os
import shutil
import subprocess

from vmlib.common import CACHE, HARNESS, VMLIB, Unavailable, run, temporary_beside

GUEST_SOURCE = os.path.join(VMLIB, "guest.c")
STANDIN_SOURCE = os.path.join(HARNESS, "sandbox-standin.c")
FLAGS = ("-static", "-Os", "-std=c99", "-Wall", "-Werror")
STANDIN_FLAGS = FLAGS + ("-D_POSIX_C_SOURCE=200809L",)


def build(arch, source, flags):
    compiler = shutil.which(arch.guest_cc[0])
    if compiler is None:
        raise Unavailable("the compiler %s of the machine's programs is missing" % arch.guest_cc[0])
    digest = hashlib.sha256()
    with open(source, "rb") as f:
        digest.update(f.read())
    version = subprocess.run(list(arch.guest_cc) + ["--version"], capture_output=True).stdout
    digest.update("\0".join(arch.guest_cc + flags).encode() + b"\0" + version)
    program = os.path.join(CACHE, "guest", arch.name, "%s-%s" % (
        os.path.splitext(os.path.basename(source))[0], digest.hexdigest()[:16]))
    if not os.path.exists(program):
        temporary = temporary_beside(program)
        run(*arch.guest_cc, *flags, "-o", temporary, source)
        os.chmod(temporary, 0o755)
        os.replace(temporary, program)
    return program


def programs(arch):
    """{"guest": path, "service-manager": path}"""
    return {"guest": build(arch, GUEST_SOURCE, FLAGS),
            "service-manager": build(arch, STANDIN_SOURCE, STANDIN_FLAGS)}
