"""The configuration of one sandbox run, one typed record.

The outer part makes it from the command line (options.make_config) and hands it to the inner
part, PID 1 of the namespaces, as JSON; the inner part fills in what only it can find out. The
cuts run the same configuration again with a cut of their own (with_cut).
"""

import dataclasses
import json
import typing


@dataclasses.dataclass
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
    proc_version_fails: bool
    fail_statfs: bool
    stdout_broken_pipe: bool
    kernel_floor: typing.Optional[str]  # a release, e.g. "2.6.35"
    validator_status: int
    validator_signal: typing.Optional[int]
    feeder: str  # the feeder's path as the upgrader is given it, "" for none
    feeder_file: bool  # whether a feeder program is placed at that path
    argv: typing.List[str]
    upgrade_name: typing.Optional[str]  # its name in the ramdisk; None for no upgrade file
    upgrade_file_facts: typing.Optional[dict]  # upgrade_file.facts
    entries: typing.List[dict]  # options.normalise_entry, a file's bytes in base64
    timeout: float
    free_space: typing.Optional[int]
    device_root: typing.Optional[str]
    gcov_dir: typing.Optional[str]
    change_after_verify: typing.Optional[dict]  # file_change.parse
    call_faults: typing.List[dict]  # call_faults.parse, --fail's then --fail-command's
    # Another user's process on the device (attacker.py): its program on the host, its
    # arguments with the placeholders expanded, and whether the device restarts after the run
    # and runs the upgrader again, the process with it.
    attacker: typing.Optional[str]
    attacker_args: typing.List[str]
    retry_after_attack: bool
    # The clock and the time stamp {N} that the names were expanded with.
    clock: float
    stamp: int
    # A power cut's part of the run (cuts.py): {"mode": "points"} or {"mode": "cut", ...}.
    cut: typing.Optional[dict] = None
    # The fault matrix's uninterrupted run (faults.py): every call of the upgrader's own process
    # noted.
    record_calls: bool = False
    # Set by the outer part as it starts the inner one: the pipe whose end tells the inner part
    # that the outer one let go.
    outer_pipe: typing.Optional[int] = None
    # Found out by the inner part.
    upgrader_dynamic: bool = False
    device_root_placed: typing.Optional[dict] = None
    feeder_bytes: typing.Optional[int] = None

    def with_cut(self, cut):
        return dataclasses.replace(self, cut=cut)

    def dump(self, f, **changes):
        json.dump(dataclasses.asdict(dataclasses.replace(self, **changes)), f)

    @classmethod
    def load(cls, f):
        return cls(**json.load(f))
