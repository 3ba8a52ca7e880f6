"""The inner part of a run: PID 1 of the namespaces the outer part (host_run) made, outside the
chroot. It builds the simulated device (Device) and runs the upgrader on it; a device outlives a
run, so that a caller can run the upgrader again on the root the last run left."""

import contextlib
import json
import os
import signal
import time
import traceback

import verdict
from sandboxlib import (attacker, call_faults, file_change, inner_cuts, inner_faults, intercept,
                        kernel_floor, result, stage_watch, stages, state, steerable,
                        watchdog_device)
from sandboxlib.common import (MARKER, RAMDISK, RECORDS, TRACE_IN_ROOT, Descriptor,
                               SandboxError, SandboxFault, free_space, is_dynamic, on_root)
from sandboxlib.config import RESULT_FILE, take_over
from sandboxlib.process import LogServer, Reaper, emulated_argv, end_with_outer, \
    load_libc, parse_syslog, spawn, statfs_filter
from sandboxlib.root import build_root, gcov_environment
from sandboxlib.standins import (FEEDER_UNNOTED, FEEDER_WAIT_SECONDS, read_commands,
                                 read_records)

# How the verdict tells whether the upgrader's marker was there at the end.
PRESENT, ABSENT = "present", "absent"
TIME_ALLOWED = "the time the sandbox allows"  # what a time-out's detail calls --timeout


def since(started, stamp):
    """Seconds from the upgrader's start to stamp (both seconds since the epoch), as the
    verdict's log records and commands and the timeline give them."""
    return round(stamp - started, 3)


def timed_commands(texts, starts, started):
    """The commands the shell stand-in recorded (texts, in order), each with the time the call
    watch saw it start (starts: (time, text), in order; empty when the calls were not watched),
    None where the watch has no start of that text left."""
    commands, waiting = [], list(starts)
    for text in texts:
        i = next((i for i, (_, seen) in enumerate(waiting) if seen == text), None)
        at = None
        if i is not None:
            at = since(started, waiting[i][0])
            del waiting[:i + 1]
        commands.append({"at": at, "text": text})
    return commands



def inner(work):
    config, found = take_over(work)
    end_with_outer(found.outer_pipe, work)
    report = {}
    try:
        report = inner_run(work, config, found)
    except SandboxFault as e:
        report = result.error_record(str(e), e.traceback)
    except SandboxError as e:  # a refusal, worded for the user
        report = result.error_record(str(e))
    except Exception as e:  # the sandbox's own fault: the record carries it to the outer part
        report = result.error_record("a fault of the sandbox's own code: %s: %s"
                                     % (type(e).__name__, e), traceback.format_exc())
    with open(os.path.join(work, RESULT_FILE), "w") as f:
        json.dump(report, f)


def inner_run(work, config, found):
    if os.getpid() != 1:
        raise SandboxError("the inner part must be PID 1 of its own namespace")
    device = Device(work, config, found)
    device.start_service_manager()
    if config.cut:
        return inner_cuts.inner(device)
    if config.record_calls:
        return inner_faults.inner(device)
    record = device.run_upgrader()
    if config.attacker is not None and config.attacker.retry:
        inner_cuts.restart(device)
        inner_cuts.place_boot_files(device)
        device.start_service_manager()
        record["retry"] = device.run_upgrader()
    return record


class Device:
    """The simulated device: its root below work, the syslog socket, and PID 1's reaper. The
    stand-ins' records on the root gather across runs until standins.clear_records. found:
    what the inner part found out so far (a RunState), filled in as the root is built."""

    def __init__(self, work, config, found):
        self.work = work
        self.config = config
        self.found = found
        self.root = os.path.join(work, "root")
        found.upgrader_dynamic = is_dynamic(config.upgrader)
        build_root(work, self.root, config, found)
        self.log = LogServer(self.root + "/dev/log")
        self.reaper = Reaper()
        self.manager = None

    def start_service_manager(self):
        self.manager = spawn(self.root, ["/usr/sbin/service-manager"])
        # Until it says it is ready or ends: on a loaded host its start has no bound to wait for,
        # and one that hangs is ended by the outer part's time limit, as a sandbox error.
        while not os.path.exists(self.root + RECORDS + "/service-manager.ready"):
            self.reaper.poll()
            if self.manager in self.reaper.statuses:
                raise SandboxError("the service manager stand-in did not start (status %d)"
                                   % os.waitstatus_to_exitcode(self.reaper.statuses[self.manager]))
            time.sleep(0.01)

    def run_upgrader(self, watch=None):
        """Runs the upgrader once, to its end or its timeout, and returns the result record.
        watch: an intercept.Watch on the upgrader's calls (native runs only), the run's to close.
        What the run opens (descriptors, the log's listening, the watches' listeners) is let go
        on every way out of it."""
        with contextlib.ExitStack() as stack:
            return self.run_in(stack, watch)

    def run_in(self, stack, watch):
        root, config = self.root, self.config
        self.log.listen()
        stack.callback(self.log.stop)
        ramdisk_before = os.listdir(root + RAMDISK)  # the order in which readdir yields them
        free_before = free_space(root)
        tmp_before = [e["path"] for e in state.tree(root, "/tmp")]

        libc = load_libc()
        out = stack.enter_context(Descriptor(os.open(
            os.path.join(self.work, "stdout"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)))
        if config.stdout_broken_pipe:
            out.close()
            reader, writer = os.pipe()
            os.close(reader)
            out = stack.enter_context(Descriptor(writer))
        err = stack.enter_context(Descriptor(os.open(
            os.path.join(self.work, "stderr"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)))
        started = time.time()
        # Under emulation the filter acts on the emulator's own statfs calls, which carry the
        # upgrader's.
        seccomp = statfs_filter() if config.fail_statfs else None
        seen = stages.Stages(root)
        observer = (stage_watch.Observer(root, seen.on_output, seen.on_measure,
                                         seen.on_command, seen.on_remove)
                    if stage_watch.available() else None)
        steering = steerable.Observer(root) if stage_watch.available() else None
        arming = watchdog_device.Observer(root) if stage_watch.available() else None
        change = None
        if config.change_after_verify:
            change = file_change.Observer(root, config.change_after_verify,
                                          RAMDISK + "/" + config.upgrade_name)
        # First among the observers: a call it fails is not made, and no later one sees it.
        failing = (call_faults.Observer(root, config.call_faults) if config.call_faults
                   else None)
        # One listener per task: the stages and the change ride on the cut points' watch when
        # there is one.
        for watcher in (failing, observer, steering, change, arming):
            if watcher is not None:
                if watch is None:
                    watch = intercept.Watch(root, points=False)
                watch.observers.append(watcher)
        if watch is not None:
            stack.callback(watch.close)
        # Where the sandbox's own faults on the run's calls are gathered (intercept.Faults).
        faults = watch.faults if watch is not None else None
        floor = None
        if config.kernel_floor and not config.emulator:
            floor = kernel_floor.NativeFloor(
                kernel_floor.Table(config.kernel_floor), root + "/proc",
                hide_vdso=kernel_floor.is_i386_elf(config.upgrader), watch=watch)
            stack.callback(floor.close)
            watch = None  # the floor's listener serves it
            faults = floor.faults
        environment = gcov_environment(config)
        # Set before the upgrader starts, and after the sandbox's own looks at /tmp, which
        # another user's watch must not take for the upgrader's.
        attacking = None
        if config.attacker is not None:
            attacking = attacker.Attacker(self, config.attacker.program, config.attacker.args)
            attacking.start()
        if config.emulator:
            upgrader = spawn(root, emulated_argv(config), libc=libc, stdout=out.fd,
                             stderr=err.fd, seccomp=seccomp, watch=watch,
                             environment=environment)
        else:
            program = stack.enter_context(Descriptor(
                os.open(config.upgrader, os.O_RDONLY | os.O_CLOEXEC)))
            upgrader = spawn(root, config.argv, libc=libc, program_fd=program.fd, stdout=out.fd,
                             stderr=err.fd, seccomp=seccomp, floor=floor, watch=watch,
                             environment=environment)
            program.close()
        out.close()
        err.close()
        status = self.reaper.wait(upgrader, config.timeout)
        timed_out = status is None
        if timed_out:
            os.kill(upgrader, signal.SIGKILL)
            status = self.reaper.wait(upgrader, 10)
        ended = time.time()
        duration = ended - started
        attacked = attacking.finish() if attacking is not None else None
        # No wait for late datagrams: a datagram to a local socket is in its queue once the send
        # returns, so all the upgrader sent is there now that it has been reaped.
        datagrams = self.log.finish()
        self.reaper.poll()
        if faults is not None:
            faults.check()
        floor_record = self.floor_record(floor)
        changed = change.record(started) if change is not None else None

        with open(os.path.join(self.work, "stdout"), "rb") as f:
            stdout = f.read().decode("utf-8", "surrogateescape")
        with open(os.path.join(self.work, "stderr"), "rb") as f:
            stderr = f.read().decode("utf-8", "surrogateescape")
        armed = arming.record() if arming is not None else None
        final = self.final_state(free_before, armed)
        if os.path.exists(root + RECORDS + "/" + FEEDER_UNNOTED):
            raise SandboxError("a feeder stand-in did not note its start within %d s, so its "
                               "start may be missing from the records (the host is too loaded)"
                               % FEEDER_WAIT_SECONDS)

        argv = config.argv
        ident = os.path.basename(argv[0]) if argv else ""
        log = [dict({"at": since(started, sent)}, **parse_syslog(d, ident))
               for d, sent in datagrams]
        commands = timed_commands(read_commands(root + RECORDS + "/commands"), seen.commands,
                                  started)
        cleanup = seen.record(observer is not None, config.fail_statfs, log)
        exit_status = os.waitstatus_to_exitcode(status) if status is not None else None
        marker = os.path.lexists(on_root(root, MARKER))
        judged = verdict.judge(exit_status, log, commands, PRESENT if marker else ABSENT,
                               timed_out, TIME_ALLOWED)
        return result.run_record(
            argv=argv,
            utilities=state.utilities(config),
            clock=config.clock,
            stamp=config.stamp,
            upgrade_file=(RAMDISK + "/" + config.upgrade_name
                          if config.upgrade_name is not None else None),
            upgrade_file_facts=config.upgrade_file_facts,
            ramdisk_order_before=ramdisk_before,
            tmp_before=tmp_before,
            stdout=stdout,
            stdout_broken_pipe=config.stdout_broken_pipe,
            stderr=stderr,
            timed_out=timed_out,
            duration=round(duration, 3),
            verdict=judged,
            kernel_floor=floor_record,
            device_root=self.found.device_root_placed,
            cleanup=cleanup,
            change_after_verify=changed,
            call_faults=failing.record() if failing is not None else None,
            timeline=stages.timeline(started, ended, seen, log, exit_status,
                                     file_change.timeline_events(changed)),
            final=final,
            steerable=steering.record() if steering is not None else None,
            watchdog_arming=armed,
            attacker=attacked,
            retry=None,
        )

    def floor_record(self, floor):
        """The kernel floor's record of the run: the native filter's refusals, or what the
        emulator's trace shows."""
        config = self.config
        if floor is not None:
            return floor.record()
        if not config.kernel_floor:
            return None
        try:
            with open(self.root + TRACE_IN_ROOT, errors="replace") as f:
                trace = f.read()
        except FileNotFoundError:  # the emulator did not start
            trace = None
        record = kernel_floor.read_trace(trace or "", kernel_floor.Table(config.kernel_floor))
        record["trace_found"] = trace is not None
        return record

    def final_state(self, free_before, armed):
        root, config = self.root, self.config
        records = root + RECORDS
        feeder_starts = read_records(records + "/feeder")
        feeder_pids = [int(call[0]) for call in feeder_starts]
        processes = [{"pid": int(p), "state": s, "name": n}
                     for p, s, n in read_records(records + "/processes")]
        # The watchdog is reached by its command or by the upgrader's own arming, whichever
        # came: the processes alive at either.
        arming = armed["processes"] if armed is not None and armed["armed"] else []
        alive = {p["pid"] for p in processes + arming if p["state"] not in ("Z", "X")}
        watchdog_calls = read_records(records + "/watchdog")
        feeder = config.feeder
        manager_exit = {}
        if self.manager in self.reaper.statuses:
            manager_exit["service_manager_exit"] = os.waitstatus_to_exitcode(
                self.reaper.statuses[self.manager])
        return result.final_state(
            wait_marker=os.path.lexists(root + RAMDISK + "/qel-wait-during-startup"),
            ramdisk=[state.describe(root, RAMDISK + "/" + n) for n in os.listdir(root + RAMDISK)],
            extracted=[d for d in (state.describe(root, p) for p in
                                   ("/tmp/fs-validator", "/tmp/kernel_image",
                                    "/tmp/filesystem.db")) if d],
            ramdisk_mounts=state.ramdisk_mounts(root),
            feeder={
                "path": feeder,
                "placed": bool(config.feeder_file),
                "bytes": self.found.feeder_bytes,
                "started": bool(feeder_pids),
                "pids": feeder_pids,
                "started_as": [call[1] for call in feeder_starts],
                "running_at_watchdog": (None if not watchdog_calls and not arming else
                                        any(p in alive for p in feeder_pids)),
                "file_exists": bool(feeder) and feeder.startswith("/") and
                               os.path.lexists(on_root(root, feeder)),
            },
            service_manager=(open(records + "/service-manager").read().split()
                             if os.path.exists(records + "/service-manager") else []),
            validator_calls=read_records(records + "/validator"),
            validator_digests=read_records(records + "/validator-digests"),
            validator_files=[[path, int(size) if size.strip() else None, digest]
                             for path, size, digest in
                             read_records(records + "/validator-files")],
            pkill_calls=read_records(records + "/pkill"),
            kills=[{"pid": int(p), "signal": s, "name": n}
                   for p, s, n in read_records(records + "/kills")],
            watchdog_calls=watchdog_calls,
            processes_at_watchdog=processes,
            entries=[{"path": e.path, "exists": os.path.lexists(on_root(root, e.path))}
                     for e in config.entries],
            tmp=state.tree(root, "/tmp"),
            root=state.tree(root, "/", skip=("/proc", "/dev", RECORDS)),
            dev=sorted(os.listdir(root + "/dev")),
            free_space_before=free_before,
            free_space_after=free_space(root),
            **manager_exit,
        )
