"""The configuration of one sandbox run: frozen, typed records.

The outer part makes it from the command line (options.make_config) and hands it to the inner
part, PID 1 of the namespaces, as JSON; nothing changes it afterwards. The cuts and the fault
matrix run the same configuration again with a cut or a fault of their own (with_cut,
with_faults, recording_calls), each a new record. What the inner part finds out as it builds
the device is not configuration: it goes in the device's RunState.
"""

import dataclasses
import json
import os
import typing


@dataclasses.dataclass(frozen=True)
class Entry:
    """One thing placed on the simulated root (options.normalise_entry): kind is file, dir,
    symlink, hardlink or fifo. A file has its bytes (data, in base64) or a size filled with
    filler; a link its target; mtime, when given, is set after everything is placed."""
    path: str
    kind: str
    mode: typing.Optional[int] = None
    data: typing.Optional[str] = None
    size: typing.Optional[int] = None
    target: typing.Optional[str] = None
    mtime: typing.Optional[int] = None


@dataclasses.dataclass(frozen=True)
class FileChange:
    """--change-after-verify (file_change.parse): form is rename, with the host file that takes
    the upgrade file's name, or inplace, with the hexadecimal bytes written at offset."""
    form: str
    file: typing.Optional[str] = None
    offset: typing.Optional[int] = None
    bytes: typing.Optional[str] = None


@dataclasses.dataclass(frozen=True)
class CallFault:
    """One --fail or --fail-command (call_faults.parse): the occurrence-th call of that name,
    of the upgrader's own process (pattern None) or of the commands whose text matches the glob
    pattern, fails with errno."""
    option: str
    text: str
    pattern: typing.Optional[str]
    call: str
    occurrence: int
    errno: int
    errno_name: str


# The two forms of a power cut's part of a run (cuts.py).
CUT_POINTS = "points"  # the uninterrupted run, its moments listed
CUT_AT = "cut"  # the power cut at one moment


@dataclasses.dataclass(frozen=True)
class Cut:
    """A power cut's part of the run: mode CUT_POINTS lists the moments, CUT_AT cuts at moment
    (from 1), whose points must be names, as the uninterrupted run had them, and retries after
    the restart when retry is true."""
    mode: str
    moment: typing.Optional[int] = None
    names: typing.Tuple[str, ...] = ()
    retry: bool = False


@dataclasses.dataclass(frozen=True)
class Attacker:
    """Another user's process on the device (attacker.py): its program on the host, its
    arguments with the placeholders expanded, and whether the device restarts after the run and
    runs the upgrader again, the process with it."""
    program: str
    args: typing.Tuple[str, ...] = ()
    retry: bool = False


@dataclasses.dataclass(frozen=True)
class Config:
    # The programs, absolute paths.
    upgrader: str
    emulator: typing.Optional[str]  # qemu-user for a foreign upgrader
    emulator_cpu: typing.Optional[str]
    busybox: typing.Optional[str]  # the utilities' busybox, else the host's
    container: typing.Optional[str]  # the upgrade file placed in the ramdisk
    # The simulated device.
    root_size: int
    ramdisk_size: int
    proc_version: str
    proc_version_fails: typing.Optional[str]  # "open", "read" or None
    fail_statfs: bool
    stdout_broken_pipe: bool
    kernel_floor: typing.Optional[str]  # a release, e.g. "2.6.35"
    validator_status: int
    validator_signal: typing.Optional[int]
    feeder: str  # the feeder's path as the upgrader is given it, "" for none
    feeder_file: bool  # whether a feeder program is placed at that path
    argv: typing.Tuple[str, ...]
    upgrade_name: typing.Optional[str]  # its name in the ramdisk; None for no upgrade file
    # upgrade_file.facts: a part of the result record as it stands (result.UPGRADE_FILE_FIELDS,
    # upgrade-pack's own fields in it), copied there, never read here.
    upgrade_file_facts: typing.Optional[dict]
    entries: typing.Tuple[Entry, ...]
    timeout: float
    free_space: typing.Optional[int]
    device_root: typing.Optional[str]
    gcov_dir: typing.Optional[str]
    change_after_verify: typing.Optional[FileChange]
    call_faults: typing.Tuple[CallFault, ...]  # --fail's, then --fail-command's
    attacker: typing.Optional[Attacker]
    # The clock and the time stamp {N} that the names were expanded with.
    clock: float
    stamp: int
    cut: typing.Optional[Cut] = None
    # The fault matrix's uninterrupted run (faults.py): every call of the upgrader's own process
    # noted.
    record_calls: bool = False
    # --emulator-plugin: the plugin and the host directory its result goes to.
    emulator_plugin: typing.Optional[typing.Tuple[str, ...]] = None

    def with_cut(self, cut):
        return dataclasses.replace(self, cut=cut)

    def with_faults(self, faults):
        return dataclasses.replace(self, call_faults=tuple(faults))

    def recording_calls(self):
        return dataclasses.replace(self, record_calls=True)

    def to_json(self):
        return dataclasses.asdict(self)

    @classmethod
    def from_json(cls, value):
        return build(cls, value)

    def dump(self, f):
        json.dump(self.to_json(), f)

    @classmethod
    def load(cls, f):
        return cls.from_json(json.load(f))


@dataclasses.dataclass
class RunState:
    """What the inner part finds out, or is handed, beside its Config: one per device, filled in
    as the device is built."""
    # The pipe whose end tells the inner part that the outer one let go (process.end_with_outer).
    outer_pipe: typing.Optional[int] = None
    upgrader_dynamic: bool = False
    # With --device-root, what device_root.place copied (the run record's device_root).
    device_root_placed: typing.Optional[dict] = None
    feeder_bytes: typing.Optional[int] = None  # the size of the feeder stand-in placed


# Files of the inner part's work directory: the configuration handed over by the outer part, and
# the result record the outer part reads back.
CONFIG_FILE = "config.json"
RESULT_FILE = "report.json"


def hand_over(work, config, outer_pipe):
    """Writes what the inner part starts from into work: config, and the descriptor number of
    the pipe's end it inherits."""
    with open(os.path.join(work, CONFIG_FILE), "w") as f:
        json.dump({"config": config.to_json(), "outer_pipe": outer_pipe}, f)


def take_over(work):
    """In the inner part: the Config the outer part handed over in work, and a RunState that
    holds its pipe's end."""
    with open(os.path.join(work, CONFIG_FILE)) as f:
        handed = json.load(f)
    return Config.from_json(handed["config"]), RunState(outer_pipe=handed["outer_pipe"])


def build(kind, value):
    """value, as JSON gives it (dataclasses.asdict's form), as a value of the type kind: the
    records of this module by their fields, tuples from lists."""
    if value is None:
        return None
    if dataclasses.is_dataclass(kind):
        hints = typing.get_type_hints(kind)
        unknown = set(value) - {f.name for f in dataclasses.fields(kind)}
        if unknown:
            raise ValueError("%s has no field %s" % (kind.__name__, ", ".join(sorted(unknown))))
        return kind(**{name: build(hints[name], v) for name, v in value.items()})
    origin = typing.get_origin(kind)
    if origin is typing.Union:
        inner = [k for k in typing.get_args(kind) if k is not type(None)]
        return build(inner[0], value) if len(inner) == 1 else value
    if origin is tuple:
        item = typing.get_args(kind)[0]
        return tuple(build(item, v) for v in value)
    return value
