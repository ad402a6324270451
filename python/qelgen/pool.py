"""Independent runs through an executor: by default a pool of local
processes that share the cores."""

from __future__ import annotations

import math
import time
import warnings
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
from concurrent.futures import wait as futures_wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .errors import ConvergenceWarning, NotPositiveDefinite, QelgenError
from .generation import generate, replicate
from .options import available_cores, check_count, check_threads, check_timeout, checked_targets
from .program import convergence_message, quiet_runs, remove_orphaned_workdirs
from .result import Result


class JobError(QelgenError):
    """One job of ``generate_many`` failed: ``job`` is its index in the
    list of jobs, ``error`` the exception it raised."""

    def __init__(self, job: int, error: BaseException):
        # One line, whatever the message's length; the program's whole
        # output stays in ``log``.
        super().__init__(f"jobs[{job}]: {_one_line(str(error))}", getattr(error, "returncode", None),
                         getattr(error, "command", None), getattr(error, "stdout", ""), getattr(error, "stderr", ""))
        self.job = job
        self.error = error

    def __reduce__(self) -> Any:
        return (type(self), (self.job, self.error))


def _one_line(text: str) -> str:
    return " ".join(line.strip() for line in text.splitlines() if line.strip())


class JobsFailed(QelgenError):
    """Some jobs of ``generate_many`` failed. ``failures`` lists their
    JobError in job order; ``results`` holds every job's outcome in job
    order: a Result, or the job's JobError."""

    def __init__(self, failures: List[JobError], results: List[Union[Result, JobError]]):
        shown = "; ".join(str(f) for f in failures[:3]) + ("; ..." if len(failures) > 3 else "")
        super().__init__(f"{len(failures)} of {len(results)} jobs failed: {shown}",
                         failures[0].returncode, failures[0].command)
        self.failures = failures
        self.results = results

    def __reduce__(self) -> Any:
        return (type(self), (self.failures, self.results))


# A job's outcome: its Result, or the exception it failed with.
JobOutcome = Union["Result", Exception]


def _run_job(job: Dict[str, Any]) -> JobOutcome:
    """Runs one job quietly; the caller re-issues the convergence warning.
    A failure comes back as the exception, not raised, so that an executor
    does not log it on its own (Dask logs every task that raises)."""
    job = dict(job)
    try:
        with quiet_runs():
            if "data" in job:
                return replicate(**job)
            return generate(**job)
    except Exception as e:
        return e


def _job_problem(job: Dict[str, Any]) -> Optional[Exception]:
    """What is wrong with a job's targets, found before it is sent: a
    correlation matrix whose labels differ from its margins' names, or one
    that is not positive definite (or whatever else the targets' checks
    refuse). None when they pass, or when the job is left to the run to
    judge."""
    if "data" in job or "margins" not in job or "corr" not in job:
        return None
    try:
        checked_targets(job["margins"], job["corr"], job.get("names"))
    except (ValueError, NotPositiveDefinite) as e:
        return e
    return None


def pool_threads(concurrent_jobs: int, cores: Optional[int] = None) -> int:
    """The program's thread count for a pool that runs ``concurrent_jobs``
    at once: the cores (this process's CPU affinity) divided among them, at
    least 1."""
    cores = cores if cores is not None else available_cores()
    return max(1, cores // max(1, concurrent_jobs))


def generate_many(
    jobs: Sequence[Mapping[str, Any]],
    executor: Optional[Executor] = None,
    *,
    errors: str = "raise",
    timeout: Optional[float] = None,
    threads: Optional[int] = None,
    seed: Union[None, int, np.random.SeedSequence] = None,
    max_workers: Optional[int] = None,
) -> List[Any]:
    """Runs independent jobs, each a dict of arguments of ``generate`` (or of
    ``replicate``, when it has the key ``data``), through a
    ``concurrent.futures.Executor``; returns the results in job order.

    Without ``executor`` the jobs run in a pool of ``max_workers`` local
    processes (the cores, or fewer jobs), and each program run gets
    ``threads`` threads: by default the cores divided by the workers, so
    that jobs times threads never exceed the cores. A Dask cluster serves as
    well: ``generate_many(jobs, client.get_executor())``; there ``threads``
    is left to the workers' environment unless given.

    Seeds: a job without a ``seed`` gets one from a child of the root
    ``numpy.random.SeedSequence(seed)``, spawned by the job's position, so
    that one number reproduces the whole set on any executor.

    ``timeout`` ends each job's program run after that many seconds, and
    bounds the wait for the results (a job not back by then fails with a
    TimeoutError), so that a lost worker does not keep the caller waiting.

    A failing job does not lose the others. With ``errors="raise"`` any
    failure raises JobsFailed, which names each failed job (``jobs[i]:
    ...``) and carries every result in its ``results``; with
    ``errors="return"`` the list holds a JobError in place of each failed
    job's Result. A JobError's message is one line, the job and the
    program's message; the program's whole output is its ``log``. A job
    whose targets are refused as ``generate`` refuses them (a labelled
    ``corr`` that does not match its margins, a matrix that is not positive
    definite) is not sent at all. A job that does not converge warns once,
    in the caller, naming the job.

    Without ``threads`` and ``max_workers`` the cores counted are those
    this process may run on (``os.sched_getaffinity``), so that under
    ``taskset -c 0-3`` four workers get one thread each.

    A worker process that dies (killed, out of memory) breaks its process
    pool and fails every job that had not finished there. Those jobs run
    once more, each in a fresh pool of its own (at most ``max_workers``, by
    default the cores, at once), so that a job whose process dies again
    fails alone, and the other results are kept. The work directories of
    dead workers are removed.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    timeout = check_timeout(timeout)
    own_pool = executor is None
    # Another executor's workers may have other cores than this machine.
    threads = check_threads(threads, local=own_pool)
    workers = check_count(max_workers, "max_workers", 1) if max_workers is not None else None
    job_list: List[Dict[str, Any]] = [dict(job) for job in jobs]
    if not job_list:
        return []
    root = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
    for job, child in zip(job_list, root.spawn(len(job_list))):
        job.setdefault("seed", child)
        if timeout is not None:
            job.setdefault("timeout", timeout)
    workers = workers or min(len(job_list), available_cores())
    if own_pool:
        threads = threads if threads is not None else pool_threads(workers)
        executor = ProcessPoolExecutor(max_workers=workers)
        rounds = math.ceil(len(job_list) / workers)
    else:
        rounds = len(job_list)
    if threads is not None:
        for job in job_list:
            job.setdefault("threads", threads)
    deadline = None if timeout is None else time.monotonic() + rounds * _wait_per_run(timeout)
    assert executor is not None
    # A job whose targets are refused here is not sent.
    problems = [_job_problem(job) for job in job_list]
    futures: List["Future[JobOutcome]"] = []
    try:
        futures = [_submit(executor, job) if problem is None else _done(problem)
                   for job, problem in zip(job_list, problems)]
        outcomes = [_outcome(k, future, deadline, timeout) for k, future in enumerate(futures)]
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    finally:
        if own_pool:
            executor.shutdown(wait=True, cancel_futures=True)
    broken = [k for k, o in enumerate(outcomes) if isinstance(o, JobError) and isinstance(o.error, BrokenProcessPool)]
    if broken:
        remove_orphaned_workdirs()
        again = [job_list[k] for k in broken]
        alone = min(len(again), workers)
        for job in again:
            job.setdefault("threads", pool_threads(alone))
        for k, outcome in zip(broken, _run_alone(again, alone, timeout)):
            if isinstance(outcome, BrokenProcessPool):
                error = BrokenProcessPool("the process that ran it ended abruptly, on the pool and again on a pool "
                                          "of its own")
                error.__cause__ = outcome
                outcome = error
            outcomes[k] = outcome if isinstance(outcome, Result) else JobError(k, outcome)
        remove_orphaned_workdirs()
    for k, outcome in enumerate(outcomes):
        if isinstance(outcome, Result) and not outcome.converged:
            warnings.warn(convergence_message(outcome, k), ConvergenceWarning, stacklevel=2)
    failures = [o for o in outcomes if isinstance(o, JobError)]
    if failures and errors == "raise":
        raise JobsFailed(failures, outcomes)
    return outcomes


def _wait_per_run(timeout: float) -> float:
    """How long a result of a run with ``timeout`` is waited for: a worker
    may also take time to start and to read the results, half the run's
    time, at least a second."""
    return timeout + max(1.0, 0.5 * timeout)


def _submit(executor: Executor, job: Dict[str, Any]) -> "Future[JobOutcome]":
    """The future of a job; a pool that is broken already gives a failed one."""
    try:
        return executor.submit(_run_job, job)
    except BrokenProcessPool as e:
        future: "Future[JobOutcome]" = Future()
        future.set_exception(e)
        return future


def _done(outcome: JobOutcome) -> "Future[JobOutcome]":
    """A job's outcome known without running it."""
    future: "Future[JobOutcome]" = Future()
    future.set_result(outcome)
    return future


def _outcome(k: int, future: "Future[JobOutcome]", deadline: Optional[float],
             timeout: Optional[float]) -> Union[Result, JobError]:
    wait = None if deadline is None else max(0.0, deadline - time.monotonic())
    try:
        outcome = future.result(timeout=wait)
        return JobError(k, outcome) if isinstance(outcome, Exception) else outcome
    except FutureTimeout:
        future.cancel()
        return JobError(k, TimeoutError(f"no result within {timeout:g} s per job"))
    except Exception as e:
        return JobError(k, e)


def _run_alone(jobs: List[Dict[str, Any]], at_once: int, timeout: Optional[float]) -> List[Union[Result, Exception]]:
    """Runs each job in a process pool of its own, at most ``at_once`` at a
    time: the death of one job's process fails no other job."""
    outcomes: List[Union[Result, Exception]] = [TimeoutError("not run")] * len(jobs)
    waiting = list(range(len(jobs)))[::-1]
    running: Dict["Future[JobOutcome]", Tuple[int, ProcessPoolExecutor, Optional[float]]] = {}
    try:
        while waiting or running:
            while waiting and len(running) < at_once:
                i = waiting.pop()
                pool = ProcessPoolExecutor(max_workers=1)
                due = None if timeout is None else time.monotonic() + _wait_per_run(timeout)
                running[_submit(pool, jobs[i])] = (i, pool, due)
            dues = [due for _, _, due in running.values() if due is not None]
            wait = None if not dues else max(0.0, min(dues) - time.monotonic())
            done, _ = futures_wait(list(running), timeout=wait, return_when=FIRST_COMPLETED)
            now = time.monotonic()
            for future, (i, pool, due) in list(running.items()):
                if future in done:
                    try:
                        outcomes[i] = future.result()
                    except Exception as e:
                        outcomes[i] = e
                elif due is not None and now >= due:
                    future.cancel()
                    outcomes[i] = TimeoutError(f"no result within {timeout:g} s per job")
                else:
                    continue
                del running[future]
                pool.shutdown(wait=True, cancel_futures=True)
    finally:
        for future, (_, pool, _) in running.items():
            future.cancel()
            pool.shutdown(wait=True, cancel_futures=True)
    return outcomes
