"""The stand-ins for what the sandbox must not run (pkill, the watchdog command, the service
manager, the watchdog feeder, the validator), the /bin/sh that notes each command, and the
reading of what they all recorded below /.sandbox."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from sandboxlib.common import (DEBIAN_SHELL, ERA_SHELL, HARNESS, RECORDS, REPO, SandboxError,
                               on_root, run, write_file)

# The stand-ins' scripts, each a file of its own beside this module; shellcheck's directives in
# them are for the lint alone and stay out of the device's root.
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins")
LINT_DIRECTIVE = re.compile(r"^[ \t]*# shellcheck .*\n", re.MULTILINE)
# "# include NAME" stands for the text of the fragment NAME.
INCLUDE = re.compile(r"^# include (\S+)\n", re.MULTILINE)
# "@NAME@" stands for a value of this module's, below.
PLACEHOLDER = re.compile(r"@([A-Z_]+)@")

# What the feeder stand-in goes by (the kernel's process name of its path), and the file by which
# each of its processes says that its start is noted.
FEEDER_NAME = "feeder-name"
FEEDER_NOTED = "feeder-noted."
PROCESS_NAME = 15  # characters of a process name that the kernel keeps

# The feeder stand-in notes its start as soon as it runs, but under the sandbox's watch of calls
# each of its writes waits for PID 1, and a run that fails early reaches pkill within a few
# milliseconds. Killing or listing a feeder before its note would lose its start: the stand-ins
# that end the run wait for the notes first (a dead feeder is not waited for). The wait is bounded,
# within the run's own --timeout, and a feeder still unnoted at its end is a fault of the sandbox,
# noted in FEEDER_UNNOTED and reported as one, never a run whose feeder did not start. Once the
# feeder's launch has reached the shell (a noted command ending in " &") with a feeder stand-in
# placed at its path (FEEDER_PLACED), a feeder that has not noted its start yet is waited for
# too, whatever it is called by then: under the watch, and more so with a call of every process
# handed over, the background shell can take longer to execute it than the rest of the run takes
# to reach pkill, and a feeder started after pkill and the upgrader's own look for it would be
# seen alive at the watchdog, a state no device reaches.
FEEDER_UNNOTED = "feeder-unnoted"
FEEDER_PLACED = "feeder-placed"  # a feeder stand-in lies at the feeder's path
FEEDER_WAIT_SECONDS = 30


def read_script(name):
    """The text of the stand-in's script NAME, its fragments and values in place; @SHELL@ stays,
    for with_shell."""
    with open(os.path.join(SCRIPTS, name)) as f:
        text = LINT_DIRECTIVE.sub("", f.read())
    text = INCLUDE.sub(lambda match: read_script(match.group(1)), text)
    return PLACEHOLDER.sub(lambda match: match.group(0) if match.group(1) == "SHELL"
                           else str(VALUES[match.group(1)]), text)


VALUES = {"FEEDER_NAME": FEEDER_NAME, "FEEDER_NOTED": FEEDER_NOTED,
          "FEEDER_PLACED": FEEDER_PLACED, "FEEDER_UNNOTED": FEEDER_UNNOTED,
          "FEEDER_WAIT_SECONDS": FEEDER_WAIT_SECONDS}
# /bin/sh of the sandbox, which notes every command that reaches the shell. Each of the others
# records its invocations with record.sh's function: the argument count, then every argument as
# its byte length and its bytes, each on a line. Lengths make blanks, quotes and line breaks in
# arguments unambiguous.
SHELL_WRAPPER = read_script("sh.sh")
PKILL_STANDIN = read_script("pkill.sh")
# With a device-era busybox, its own pkill does the signalling, so that the old utility's reading
# of "-SIGINT" and "-9" is what the run relies on.
PKILL_DELEGATE = read_script("pkill-delegate.sh")
WATCHDOG_STANDIN = read_script("watchdog.sh")
SAMPLE_VALIDATOR = read_script("validator.sh")


def with_shell(script, config):
    """A stand-in's text with the shell that runs it: ash from a device-era busybox (Debian's
    dash could not run under the kernel floor of such a run) or dash."""
    return script.replace("@SHELL@", ERA_SHELL if config.busybox else DEBIAN_SHELL)


def write_script(path, script, config):
    write_file(path, with_shell(script, config).encode(), 0o755)


# What the validator stand-in reads. It and FEEDER_NAME are the files below /.sandbox that are no
# records, and stay from one run to the next.
VALIDATOR_STATUS = "validator-status"

STANDIN_SOURCE = os.path.join(HARNESS, "sandbox-standin.c")
STANDIN_FLAGS = ("-static", "-Os", "-std=c99", "-D_POSIX_C_SOURCE=200809L", "-Wall", "-Werror")
# Built programs are kept here from one run to the next, one per source and compiler: compiling
# took about a tenth of a run. Only this directory of the build tree is written.
STANDIN_CACHE = os.path.join(REPO, "build", "sandbox-standin")


def standin_key(compiler, source=None):
    """What the built program depends on: the source (the stand-in's by default), the flags,
    and the compiler (the program the name resolves to, its size and time, and what it says its
    version is)."""
    digest = hashlib.sha256()
    with open(source or STANDIN_SOURCE, "rb") as f:
        digest.update(f.read())
    real = os.path.realpath(compiler)
    st = os.stat(real)
    version = subprocess.run([compiler, "--version"], capture_output=True).stdout
    for part in ("\0".join(STANDIN_FLAGS).encode(),
                 ("%s %d %d" % (real, st.st_size, st.st_mtime_ns)).encode(), version):
        digest.update(b"\0%d\0" % len(part) + part)
    return digest.hexdigest()[:32]


def keep_in_cache(program, cached):
    """Copies the program into the cache under its key; concurrent runs each write a file of
    their own and rename it into place. A cache that cannot be written only costs the next run
    its compilation."""
    # A name of its own from mkstemp, not from the process id: runs in PID namespaces of their
    # own all have the same one.
    temporary = None
    try:
        os.makedirs(os.path.dirname(cached), exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(cached), suffix=".tmp")
        os.close(descriptor)
        shutil.copy2(program, temporary)
        os.replace(temporary, cached)
        temporary = None
    except OSError:
        pass
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def build_standin(work):
    """The stand-in program of the feeder and the service manager at work/standin, static, with
    musl where there is one: it must run under the kernel floor too. Compiled once per source and
    compiler, then copied from STANDIN_CACHE."""
    return build_program(STANDIN_SOURCE, os.path.join(work, "standin"))


def build_program(source, program):
    """A C source of the sandbox's, built as the stand-in is (static, musl where there is one,
    cached per source and compiler) at the host path program."""
    compiler = shutil.which("musl-gcc") or shutil.which("cc")
    if compiler is None:
        raise SandboxError("no C compiler for the stand-ins (musl-gcc from musl-tools, or cc)")
    name = os.path.splitext(os.path.basename(source))[0]
    cached = os.path.join(STANDIN_CACHE, "%s-%s" % (name, standin_key(compiler, source)))
    try:
        shutil.copy2(cached, program)
        return program
    except OSError:
        pass
    run(compiler, *STANDIN_FLAGS, "-o", program, source)
    keep_in_cache(program, cached)
    return program


def install(work, root, config):
    """Places the stand-ins and the noting /bin/sh on the simulated root, and the status the
    validator stand-in is to exit with. Returns the host path of the built stand-in program,
    which the feeder's file is a copy of."""
    # Through the device root's links at /bin, /usr/bin and /usr/sbin, if it has them.
    write_script(on_root(root, "/bin/sh"), SHELL_WRAPPER, config)
    write_script(on_root(root, "/usr/bin/pkill"),
                 PKILL_DELEGATE if config.busybox else PKILL_STANDIN, config)
    write_script(on_root(root, "/usr/sbin/watchdog"), WATCHDOG_STANDIN, config)
    standin = build_standin(work)
    shutil.copy2(standin, on_root(root, "/usr/sbin/service-manager"))
    write_file(root + RECORDS + "/" + VALIDATOR_STATUS,
               b"%d\n%s\n" % (config.validator_status,
                               b"%d" % config.validator_signal if config.validator_signal
                               else b""), 0o644)
    if config.feeder_file:
        name = os.path.basename(config.feeder)[:PROCESS_NAME]
        write_file(root + RECORDS + "/" + FEEDER_NAME,
                   name.encode("utf-8", "surrogateescape") + b"\n", 0o644)
    return standin


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def read_counted(data, pos):
    """One "LENGTH\nTEXT\n" item at pos: (the text, where the next item begins). ValueError
    when the item is malformed or cut short."""
    end = data.index(b"\n", pos)
    length = int(data[pos:end])
    start = end + 1
    if length < 0 or start + length >= len(data):
        raise ValueError("an item of %d bytes at byte %d is cut short" % (length, pos))
    return data[start:start + length].decode("utf-8", "surrogateescape"), start + length + 1


class BrokenRecord(SandboxError):
    """A stand-in's record that it could not write whole: the shell's own writes failed (for
    instance under a --fail-command fault of write), so what the upgrader did is unknown."""

    def __init__(self, path, error):
        super().__init__("the stand-ins' record %s is malformed or cut short (%s): a stand-in "
                         "could not write it, as when a --fail-command fault hits the shell's "
                         "own writes" % (os.path.basename(path), error))


def read_records(path):
    """Parses a file of recorded invocations (see standins/record.sh) into lists of texts."""
    data, pos, calls = read_file(path), 0, []
    try:
        while pos < len(data):
            end = data.index(b"\n", pos)
            count, pos = int(data[pos:end]), end + 1
            args = []
            for _ in range(count):
                text, pos = read_counted(data, pos)
                args.append(text)
            calls.append(args)
    except ValueError as e:
        raise BrokenRecord(path, e) from None
    return calls


def read_commands(path):
    data, pos, commands = read_file(path), 0, []
    try:
        while pos < len(data):
            text, pos = read_counted(data, pos)
            commands.append(text)
    except ValueError as e:
        raise BrokenRecord(path, e) from None
    return commands


def clear_records(root):
    """Forgets what the stand-ins recorded, so that the next run's records are its own (the
    device restarted in between)."""
    records = root + RECORDS
    for name in os.listdir(records):
        path = os.path.join(records, name)
        if (name not in (VALIDATOR_STATUS, FEEDER_NAME) and os.path.isfile(path) and
                not os.path.islink(path)):
            os.unlink(path)
