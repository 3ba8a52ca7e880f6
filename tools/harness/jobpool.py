"""Jobs side by side on threads, the sandbox's cut matrix and vm-run's cuts among them, and what
Ctrl-C does to them.

Every process a job starts (start) gets a session of its own, so that Ctrl-C on the terminal
reaches this process alone and never a job's processes: were it to reach them, a job that had
just started (a Python still importing its modules, a qemu still loading) would end with a
status of its own before this process had heard of the Ctrl-C, and would read as a failure. So
only the pool decides what an interruption does: no job starts after it; a job under way is
either let end (finish=True: its result is as good as any, failed or not) or ended by the pool,
which kills its processes; and a job the pool ended is left out, never counted, whatever it
returned."""

import concurrent.futures
import os
import signal
import subprocess
import threading

_current = threading.local()


class Ended(Exception):
    """Raised in a job's thread when it starts a process after the pool has ended it."""


class Job:
    def __init__(self):
        self.lock = threading.Lock()
        self.processes = []
        self.ended = False

    def end(self):
        with self.lock:
            self.ended = True
            processes = list(self.processes)
        for process in processes:
            kill(process)

    def started(self, process):
        with self.lock:
            if not self.ended:
                self.processes.append(process)
                return
        kill(process)
        process.wait()
        raise Ended("the job was ended before this process could run")


def start(argv, **options):
    """subprocess.Popen in a session of its own, ended with the job it belongs to (the thread's);
    outside a pool, the caller ends it (kill).

    Until the new process has made its session it is still in this one's process group, where
    a Ctrl-C would reach it, by then without this process's handler. So it is forked with
    SIGINT blocked, and the program starts with SIGINT blocked, a Ctrl-C of that instant
    pending: it must leave SIGINT blocked, or ignore it before it unblocks it. The sandbox's
    inner part and qemu never unblock it."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        process = subprocess.Popen(argv, start_new_session=True, **options)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    job = getattr(_current, "job", None)
    if job is not None:
        job.started(process)
    return process


def kill(process):
    """SIGKILL to the process's session, all that it started in it included. Not once the
    process has been waited for: its number may then be another's."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# How often the pool looks for a Ctrl-C while it waits: the delay of its answer, nothing more.
POLL_SECONDS = 0.05


def run(work, items, jobs, finish=True, on_done=None, on_interrupt=None):
    """work(item) for each item, jobs at a time. Returns (results, interrupted): results maps the
    index of each item whose job was counted to what work returned. on_done(index, value) is
    called in this thread as each job is counted; on_interrupt(under_way) once, at the first
    Ctrl-C, with the number of jobs then under way. With finish, those are let end and a second
    Ctrl-C ends them; without, the first one does. An exception of work is raised here once no
    job is under way.

    From the main thread, Ctrl-C is heard by a handler that only counts it, so that no
    KeyboardInterrupt can fall between two steps of the pool's own bookkeeping."""
    results, jobs_of, futures = {}, {}, {}
    heard = []

    def execute(index, item):
        if heard:  # Ctrl-C came before this job could start: no job starts after it
            jobs_of[index].ended = True
            return None
        _current.job = jobs_of[index]
        try:
            return work(item)
        finally:
            _current.job = None

    def count(future):
        index = futures[future]
        if future.cancelled() or jobs_of[index].ended:
            return
        results[index] = future.result()
        if on_done is not None:
            on_done(index, results[index])

    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGINT, lambda signum, frame: heard.append(signum))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        for index, item in enumerate(items):
            jobs_of[index] = Job()
            futures[pool.submit(execute, index, item)] = index
        pending, noted = set(futures), False
        while pending:
            done, pending = concurrent.futures.wait(
                pending, timeout=POLL_SECONDS, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in sorted(done, key=futures.get):
                count(future)
            if heard and not noted:
                noted = True
                pending = {f for f in pending if not f.cancel()}
                if on_interrupt is not None:
                    on_interrupt(len(pending))
            if heard and (len(heard) > 1 or not finish):
                for future in pending:
                    jobs_of[futures[future]].end()
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
        # Whatever ends this call (an exception of work), no job's processes outlive it.
        for future, index in futures.items():
            if not future.done():
                jobs_of[index].end()
        pool.shutdown(wait=True, cancel_futures=True)
    return results, bool(heard)
