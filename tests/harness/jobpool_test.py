#!/usr/bin/env python3
"""Tests of tools/harness/jobpool.py, the pool of vm-run's cuts and the sandbox's cut matrix, with
real processes: Ctrl-C that ends the jobs under way at once (vm-run's way) leaves them out and
leaves none of their processes running, and a job that fails ends the others. The cut matrix's
way, letting them end, is tests/sandbox/matrix_test.py's.

Run one case:  jobpool_test.py NAME   (needs nothing but Python)
"""

import os
import signal
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "harness"))
import jobpool  # noqa: E402
import sandbox_script  # noqa: E402

FOR_EVER = [sys.executable, "-c", "import time; time.sleep(3600)"]


class JobPoolTest(unittest.TestCase):
    def run_pool(self, work, items, **options):
        """jobpool.run; self.started: every process the jobs started."""
        self.started, lock = [], threading.Lock()
        real_start = jobpool.start

        def start(argv, **kwargs):
            process = real_start(argv, **kwargs)
            with lock:
                self.started.append(process)
            return process

        jobpool.start = start
        self.addCleanup(setattr, jobpool, "start", real_start)
        self.addCleanup(lambda: [jobpool.kill(p) for p in self.started])
        return jobpool.run(work, items, **options)

    def test_ctrl_c_ends_the_jobs_under_way_and_leaves_them_out(self):
        # Two at a time: item 0 ends by itself, items 1 and 2 never would, item 3 waits for a
        # free place. One Ctrl-C, once 1 and 2 are under way, ends them: their processes are
        # killed, item 3 never starts, and only item 0 is counted, whatever the ended ones
        # returned.
        under_way = threading.Semaphore(0)

        def work(item):
            if item == 0:
                return "done"
            process = jobpool.start(FOR_EVER)
            under_way.release()
            if item == 1:
                under_way.acquire()
                under_way.acquire()
                os.kill(os.getpid(), signal.SIGINT)
            return "ended with status %d" % process.wait()

        results, interrupted = self.run_pool(work, range(4), jobs=2, finish=False)
        self.assertTrue(interrupted)
        self.assertEqual(results, {0: "done"})
        self.assertEqual([p.returncode for p in self.started], [-signal.SIGKILL] * 2)

    def test_a_failing_job_ends_the_others(self):
        # Item 0's process, whether it started before item 1 failed or is refused after, runs
        # no more once the pool has raised the failure.
        def work(item):
            if item == 0:
                return jobpool.start(FOR_EVER).wait()
            raise ValueError("job %d failed" % item)

        with self.assertRaisesRegex(ValueError, "job 1 failed"):
            self.run_pool(work, range(2), jobs=2)
        self.assertEqual([p.poll() for p in self.started], [-signal.SIGKILL] * len(self.started))

    def test_a_process_started_after_its_job_ended_is_refused(self):
        job = jobpool.Job()
        job.end()
        jobpool._current.job = job
        self.addCleanup(setattr, jobpool._current, "job", None)
        with self.assertRaises(jobpool.Ended):
            jobpool.start(FOR_EVER)


def main():
    return sandbox_script.run("JobPoolTest", "the job pool's tests", (), needs_root=False)


if __name__ == "__main__":
    sys.exit(main())
