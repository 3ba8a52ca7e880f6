"""The outer part of a run, on the host: it starts the sandbox's command again as PID 1 of new
mount, PID, network, IPC and UTS namespaces (the inner part, inner_run) and gets its result
record back through a file."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import jobpool
from sandboxlib.common import COMMAND, Descriptor, SandboxError, SandboxFault
from sandboxlib.config import RESULT_FILE, hand_over


def outer(config):
    """Runs the sandbox on config (options.make_config) and returns the result record."""
    with contextlib.ExitStack() as stack:
        work = tempfile.mkdtemp(prefix="orvel-sandbox-")
        stack.callback(remove_work_directory, work)
        # The inner part holds the reading end and ends when this one lets go of the other.
        reader_fd, writer_fd = os.pipe()
        reader = stack.enter_context(Descriptor(reader_fd))
        stack.enter_context(Descriptor(writer_fd))
        hand_over(work, config, reader.fd)
        command = ["unshare", "--mount", "--pid", "--net", "--ipc", "--uts", "--fork",
                   "--propagation", "private", "--",
                   sys.executable, COMMAND, "--inner", work]
        # In a session of its own: Ctrl-C is this process's to act on (jobpool).
        inner_run = jobpool.start(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, pass_fds=(reader.fd,))
        try:
            _, stderr = inner_run.communicate(timeout=config.timeout + 60)
        except subprocess.TimeoutExpired:
            jobpool.kill(inner_run)
            inner_run.communicate()
            raise SandboxError("the sandbox did not finish in time")
        except BaseException:
            jobpool.kill(inner_run)
            inner_run.wait()
            raise
        report_path = os.path.join(work, RESULT_FILE)
        if not os.path.exists(report_path):
            raise SandboxError("the sandbox could not be set up (status %d): %s"
                               % (inner_run.returncode,
                                  stderr.decode(errors="replace").strip()))
        with open(report_path) as f:
            report = json.load(f)
    if report.get("error"):
        if report.get("traceback"):
            raise SandboxFault(report["error"], report["traceback"])
        raise SandboxError(report["error"])
    return report


def remove_work_directory(work):
    # The mounts live only in the sandbox's namespace; refuse to walk into one that leaked.
    with open("/proc/self/mounts") as f:
        for line in f:
            mount_point = line.split()[1].encode().decode("unicode_escape")
            if mount_point == work or mount_point.startswith(work + "/"):
                print("sandbox: %s is still mounted, leaving %s in place" % (mount_point, work),
                      file=sys.stderr)
                return
    shutil.rmtree(work, ignore_errors=True)
