"""Independent runs through executors: a local process pool and a Dask
cluster with worker processes give the results of running one by one."""

import os
import warnings

import numpy as np
import pytest

import qelgen
from conftest import PYTHON_DIR
from qelgen import ConvergenceWarning, Moments, Normal, QelgenError

CORR = [[1, 0.4], [0.4, 1]]


def jobs():
    # Different sizes, so that results out of order would show.
    return [
        {"margins": [Moments(0, 1, 0.5, 4), Normal(5, 2)], "corr": CORR, "n_scen": 20 + 10 * k, "seed": k}
        for k in range(4)
    ] + [{"data": [[1.0, 2.0], [2.0, 1.5], [3.5, 4.0], [4.0, 2.5], [0.5, 1.0]], "n_scen": 12, "seed": 8}]


def one_by_one(job_list):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return [qelgen.replicate(**job) if "data" in job else qelgen.generate(**job) for job in job_list]


def assert_same(results, expected):
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        assert np.array_equal(got.scenarios, want.scenarios)
        assert got.command == want.command and got.converged == want.converged


def test_local_processes_by_default():
    job_list = jobs()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        results = qelgen.generate_many(job_list)
    assert_same(results, one_by_one(job_list))


def test_first_failing_job_raises_its_error():
    job_list = jobs()
    job_list[2] = {"margins": [Normal(0, 1)] * 2, "corr": [[1, 1], [1, 1]], "n_scen": 10, "seed": 1}
    with pytest.raises(QelgenError, match="Cholesky failed"):
        qelgen.generate_many(job_list)


def test_non_convergence_warns_in_the_caller():
    job = {"margins": [Moments(0, 1, 1, 4), Normal(0, 1)], "corr": CORR, "n_scen": 10, "seed": 1, "trials": 1,
           "iterations": 1}
    with pytest.warns(ConvergenceWarning):
        (result,) = qelgen.generate_many([job])
    assert not result.converged


def test_dask_cluster_with_worker_processes(monkeypatch):
    distributed = pytest.importorskip("distributed")
    # The workers are new interpreters: they find the package and the binary
    # through the environment they inherit.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")])))
    job_list = jobs()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            results = qelgen.generate_many(job_list, client.get_executor())
        workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert_same(results, one_by_one(job_list))


def bad_job():
    return {"margins": [Normal(0, 1)] * 2, "corr": [[1, 1], [1, 1]], "n_scen": 10, "seed": 1}


def test_failures_name_the_job_and_keep_the_other_results():
    job_list = jobs()
    job_list[2] = bad_job()
    expected = one_by_one(job_list[:2] + job_list[3:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        with pytest.raises(qelgen.JobsFailed) as raised:
            qelgen.generate_many(job_list, max_workers=2)
        returned = qelgen.generate_many(job_list, errors="return", max_workers=2)
    assert str(raised.value).startswith("1 of 5 jobs failed: jobs[2]: ERROR: Cholesky failed")
    for outcomes in (raised.value.results, returned):
        error = outcomes[2]
        assert isinstance(error, qelgen.JobError) and error.job == 2
        assert isinstance(error.error, QelgenError) and "Cholesky failed" in error.error.message
        assert_same(outcomes[:2] + outcomes[3:], expected)
    assert raised.value.failures == [raised.value.results[2]]


def test_one_root_seed_reproduces_the_set():
    job_list = [{k: v for k, v in job.items() if k != "seed"} for job in jobs()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        first = qelgen.generate_many(job_list, seed=2024, max_workers=3)
        again = qelgen.generate_many(job_list, seed=np.random.SeedSequence(2024), max_workers=2)
    assert_same(first, again)
    children = np.random.SeedSequence(2024).spawn(len(job_list))
    assert [r.seed for r in first] == [qelgen.program_seed(c) for c in children]
    assert len({r.seed for r in first}) == len(job_list)


def test_the_pool_divides_the_cores_among_its_jobs():
    job_list = jobs()[:3]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        results = qelgen.generate_many(job_list, max_workers=3)
        given = qelgen.generate_many(job_list, max_workers=3, threads=1)
    assert [r.threads for r in results] == [max(1, len(os.sched_getaffinity(0)) // 3)] * 3
    assert [r.threads for r in given] == [1] * 3
    assert qelgen.runner.pool_threads(4, cores=15) == 3 and qelgen.runner.pool_threads(20, cores=15) == 1


def test_the_program_sees_its_thread_count(tmp_path):
    # A stand-in program that reports its environment as its error.
    fake = tmp_path / "qelgen"
    fake.write_text("#!/bin/sh\necho \"ERROR threads=$OMP_NUM_THREADS\" >&2\nexit 1\n")
    fake.chmod(0o755)
    with pytest.raises(QelgenError, match="ERROR threads=3"):
        qelgen.generate([Normal(0, 1)], [[1]], 10, threads=3, binary=str(fake))


# A run that takes minutes: bounds of 0 are never met.
SLOW = {"margins": [Moments(0, 1, 1, 5)] * 6, "corr": np.eye(6) * 0.6 + 0.4, "n_scen": 123457,
        "iterations": 1000, "trials": 50, "margin_error": 0, "corr_error": 0}


def program_processes(marker):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if marker.encode() in args and any(a.endswith(b"qelgen") for a in args):
            found.append(int(pid))
    return found


def leftover_dirs(base):
    return [name for name in os.listdir(base) if name.startswith("qelgen-")]


def test_a_timeout_ends_the_run_and_removes_its_directory(tmp_path, monkeypatch):
    import tempfile
    import time

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    started = time.monotonic()
    with pytest.raises(qelgen.RunTimeout, match="did not finish within 0.5 s"):
        qelgen.generate(**SLOW, seed=77, timeout=0.5)
    assert time.monotonic() - started < 5
    assert leftover_dirs(tmp_path) == [] and program_processes("123457") == []


def test_an_interrupted_caller_ends_the_run_and_removes_its_directory(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    code = """
import numpy as np, qelgen
from qelgen import Moments
print("started", flush=True)
qelgen.generate([Moments(0, 1, 1, 5)] * 6, np.eye(6) * 0.6 + 0.4, 123458, iterations=1000, trials=50,
                margin_error=0, corr_error=0, seed=78)
"""
    env = {**os.environ, "TMPDIR": str(tmp_path), "PYTHONPATH": str(PYTHON_DIR)}
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    assert child.stdout.readline().strip() == "started"
    deadline = time.monotonic() + 10
    while not program_processes("123458") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert program_processes("123458"), "the program did not start"
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=20)
    assert "KeyboardInterrupt" in err
    assert leftover_dirs(tmp_path) == [] and program_processes("123458") == []


def test_directories_of_callers_that_are_gone_are_removed(tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    dead = 2**22 + 12345  # above the largest pid
    (tmp_path / f"qelgen-{dead}-abc").mkdir()
    (tmp_path / f"qelgen-{dead}-abc" / "tg_corrs.txt").write_text("1\n1\n1\n")
    (tmp_path / f"qelgen-{os.getppid()}-alive").mkdir()
    qelgen.generate([Normal(0, 1)], [[1]], 10, seed=1)
    assert leftover_dirs(tmp_path) == [f"qelgen-{os.getppid()}-alive"]


def test_a_lost_job_fails_by_the_timeout_instead_of_waiting_for_ever():
    from concurrent.futures import Future

    class LosingExecutor:
        # Takes the jobs and never runs them, as a cluster whose workers died.
        def submit(self, fn, *args):
            return Future()

    job = {"margins": [Normal(0, 1)], "corr": [[1]], "n_scen": 10}
    outcomes = qelgen.generate_many([job, job], LosingExecutor(), timeout=0.1, errors="return")
    assert [type(o) for o in outcomes] == [qelgen.JobError] * 2
    assert "jobs[0]: no result within 0.1 s per job" == str(outcomes[0])


def worker_killer(directory, binary, every_time):
    """A stand-in program that kills the process that started it (a pool
    worker, never this test's process), the first time it runs or every
    time, and otherwise runs the real program. It notes each directory it
    ran in."""
    import shlex

    mark, dirs = directory / "killed", directory / "dirs"
    condition = "true" if every_time else f"mkdir {shlex.quote(str(mark))} 2>/dev/null"
    script = directory / "qelgen"
    script.write_text(f"""#!/bin/sh
if [ "$PPID" != "{os.getpid()}" ] && {condition}; then
    pwd >> {shlex.quote(str(dirs))}
    kill -9 "$PPID"
    exit 1
fi
exec {shlex.quote(binary)} "$@"
""")
    script.chmod(0o755)
    return str(script), dirs


def assert_same_runs(results, expected):
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        assert isinstance(got, qelgen.Result), got
        assert np.array_equal(got.scenarios, want.scenarios)
        assert got.command[1:] == want.command[1:] and got.seed == want.seed


def test_jobs_of_a_killed_worker_run_again_on_a_fresh_pool(tmp_path, monkeypatch, binary):
    import tempfile

    job_list = jobs()
    expected = one_by_one(job_list)
    killer, dirs = worker_killer(tmp_path, binary, every_time=False)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        results = qelgen.generate_many([dict(job, binary=killer) for job in job_list], max_workers=2)
    assert_same_runs(results, expected)
    (killed,) = dirs.read_text().splitlines()
    assert os.path.dirname(killed) == str(tmp_path / "tmp") and not os.path.exists(killed)
    assert leftover_dirs(tmp_path / "tmp") == []


def test_a_worker_killed_during_a_run_loses_no_job(tmp_path, monkeypatch):
    import tempfile
    import threading
    import time

    # Runs of about a second, each with its own seed.
    job_list = [dict(SLOW, n_scen=123461, trials=1, iterations=250, seed=k) for k in range(4)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        expected = qelgen.generate_many(job_list, max_workers=4)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    killed = {}

    def kill_a_worker():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not killed:
            for pid in program_processes("123461"):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        worker = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open(f"/proc/{worker}/stat") as f:
                        worker_parent = int(f.read().rsplit(")", 1)[1].split()[1])
                    directory = os.readlink(f"/proc/{pid}/cwd")
                except (OSError, ValueError, IndexError):
                    continue
                if worker_parent == os.getpid():  # a worker of this test's pool
                    os.kill(worker, 9)
                    killed["dir"] = directory
                    break
            time.sleep(0.02)

    killer = threading.Thread(target=kill_a_worker)
    killer.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            results = qelgen.generate_many(job_list, max_workers=4)
    finally:
        killer.join()
    assert "dir" in killed, "no worker was killed"
    assert_same_runs(results, expected)
    assert os.path.dirname(killed["dir"]) == str(tmp_path / "tmp") and not os.path.exists(killed["dir"])
    assert leftover_dirs(tmp_path / "tmp") == [] and program_processes("123461") == []


@pytest.mark.parametrize("executor", [None, "pool"])
def test_a_job_whose_worker_dies_each_time_fails_alone(tmp_path, monkeypatch, binary, executor):
    import tempfile
    from concurrent.futures import ProcessPoolExecutor

    job_list = jobs()
    expected = one_by_one(job_list[:1] + job_list[2:])
    killer, dirs = worker_killer(tmp_path, binary, every_time=True)
    job_list[1] = dict(job_list[1], binary=killer)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    pool = ProcessPoolExecutor(2) if executor else None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            outcomes = qelgen.generate_many(job_list, pool, max_workers=2, errors="return")
    finally:
        if pool:
            pool.shutdown()
    assert_same_runs(outcomes[:1] + outcomes[2:], expected)
    error = outcomes[1]
    assert isinstance(error, qelgen.JobError) and error.job == 1
    assert str(error) == "jobs[1]: the process that ran it ended abruptly, on the pool and again on a pool of its own"
    assert len(dirs.read_text().splitlines()) == 2
    assert leftover_dirs(tmp_path / "tmp") == []


@pytest.mark.parametrize("kwargs, message", [
    ({"threads": 10**6},
     rf"threads must be at most the number of cores \({qelgen.runner.available_cores()}\), not 1000000"),
    ({"threads": 1.5}, "threads must be an integer, not 1.5"),
    ({"max_workers": 0}, "max_workers must be at least 1, not 0"),
])
def test_arguments_of_many_runs_are_checked_before_any_run(kwargs, message):
    job = {"margins": [Normal(0, 1)], "corr": [[1]], "n_scen": 10, "binary": "/nonexistent/qelgen"}
    with pytest.raises(ValueError, match=message):
        qelgen.generate_many([job], **kwargs)


@pytest.mark.parametrize("seed", [7, np.int64(7), np.random.SeedSequence(7)])
def test_seeds_as_numpy_users_give_them(seed):
    a = qelgen.program_seed(seed)
    assert 0 <= a <= 2**31 - 1 and a == qelgen.program_seed(seed)
    if isinstance(seed, np.random.SeedSequence):
        assert a == int(seed.generate_state(1, dtype=np.uint32)[0]) >> 1


def test_a_generator_draws_the_seed():
    first = qelgen.program_seed(np.random.default_rng(5))
    assert first == qelgen.program_seed(np.random.default_rng(5))
    result = qelgen.generate([Normal(0, 1)], [[1]], 10, seed=np.random.default_rng(5))
    assert result.seed == first and result.command[-1] == str(first)
    with pytest.raises(ValueError, match="seed must be an int, a numpy SeedSequence or a numpy Generator"):
        qelgen.program_seed(1.5)


def test_a_killed_caller_s_run_ends_and_its_directory_goes_with_the_next_run(tmp_path, monkeypatch):
    import signal
    import subprocess
    import sys
    import tempfile
    import time

    code = """
import numpy as np, qelgen
from qelgen import Moments
print("started", flush=True)
qelgen.generate([Moments(0, 1, 1, 5)] * 6, np.eye(6) * 0.6 + 0.4, 123459, iterations=1000, trials=50,
                margin_error=0, corr_error=0, seed=79)
"""
    env = {**os.environ, "TMPDIR": str(tmp_path), "PYTHONPATH": str(PYTHON_DIR)}
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "started"
    deadline = time.monotonic() + 10
    while not program_processes("123459") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert program_processes("123459"), "the program did not start"
    child.send_signal(signal.SIGKILL)  # as a worker is killed: no clean-up of its own
    child.wait(timeout=10)
    deadline = time.monotonic() + 5
    while program_processes("123459") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert program_processes("123459") == []
    assert len(leftover_dirs(tmp_path)) == 1
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    qelgen.generate([Normal(0, 1)], [[1]], 10, seed=1)
    assert leftover_dirs(tmp_path) == []


def test_the_pool_counts_the_cores_this_process_may_use():
    import subprocess
    import sys

    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("needs four cores to restrict to")
    cores = sorted(os.sched_getaffinity(0))[:4]
    code = """
import warnings
import qelgen
from qelgen import Normal
with warnings.catch_warnings():
    warnings.simplefilter("ignore", qelgen.ConvergenceWarning)
    results = qelgen.generate_many([{"margins": [Normal(0, 1)], "corr": [[1]], "n_scen": 10}] * 4)
print(qelgen.runner.available_cores(), qelgen.runner.pool_threads(4), [r.threads for r in results])
"""
    done = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c", code],
                          capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "4 1 [1, 1, 1, 1]\n"


def non_converging(seed):
    return {"margins": [Moments(0, 1, 1, 4), Normal(0, 1)], "corr": CORR, "n_scen": 10, "seed": seed, "trials": 1,
            "iterations": 1}


class InterleavingExecutor:
    """Runs two jobs in two threads so that the first ends while the second
    is inside its run: the order in which per-process warning filters set
    in each thread undo one another."""

    def __init__(self, monkeypatch):
        import threading

        self.threading = threading
        self.first_in, self.second_in, self.first_done = (threading.Event() for _ in range(3))
        self.threads = []
        real = qelgen.runner.generate

        def generate(**job):
            if job["seed"] == 1:
                self.first_in.set()
                assert self.second_in.wait(10)
            else:
                self.second_in.set()
                assert self.first_done.wait(10)
            return real(**job)

        monkeypatch.setattr(qelgen.pool, "generate", generate)

    def submit(self, fn, job):
        from concurrent.futures import Future

        future = Future()

        def run():
            try:
                future.set_result(fn(job))
            finally:
                if job["seed"] == 1:
                    self.first_done.set()

        if self.threads:
            assert self.first_in.wait(10)
        thread = self.threading.Thread(target=run)
        self.threads.append(thread)
        thread.start()
        return future


def test_each_job_warns_once_with_worker_threads(monkeypatch):
    executor = InterleavingExecutor(monkeypatch)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = qelgen.generate_many([non_converging(1), non_converging(2)], executor)
        for thread in executor.threads:
            thread.join()
        # The caller's filters are its own again.
        warnings.warn("after", UserWarning)
    assert [r.converged for r in results] == [False, False]
    texts = [str(w.message) for w in caught]
    assert len(texts) == 3 and texts[2] == "after"
    assert [t.split(":")[0] for t in texts[:2]] == ["jobs[0]", "jobs[1]"]


class LoggingExecutor:
    """Runs each job at once and logs the tasks that raise, as Dask does."""

    def __init__(self):
        self.logged = []

    def submit(self, fn, *args):
        from concurrent.futures import Future

        future = Future()
        try:
            future.set_result(fn(*args))
        except Exception as e:
            self.logged.append(e)
            future.set_exception(e)
        return future


def failing_program(tmp_path):
    fake = tmp_path / "qelgen"
    fake.write_text("#!/bin/sh\necho 'Algorithm started'\necho '' >&2\necho 'ERROR: out of luck' >&2\n"
                    "echo '  in trial 3' >&2\nexit 1\n")
    fake.chmod(0o755)
    return str(fake)


def test_a_failed_job_is_one_line_with_its_log_on_the_exception(tmp_path):
    executor = LoggingExecutor()
    job = {"margins": [Normal(0, 1)], "corr": [[1]], "n_scen": 10, "binary": failing_program(tmp_path)}
    with pytest.raises(qelgen.JobsFailed) as raised:
        qelgen.generate_many([job, dict(job, n_scen=3)], executor)
    assert executor.logged == []
    assert str(raised.value) == ("2 of 2 jobs failed: jobs[0]: ERROR: out of luck in trial 3; "
                                 "jobs[1]: n_scen must be at least 4, not 3")
    first = raised.value.failures[0]
    assert first.log == "Algorithm started\n\nERROR: out of luck\n  in trial 3\n"
    assert first.error.message == "ERROR: out of luck\n  in trial 3" and first.returncode == 1


def test_dask_workers_neither_warn_nor_log_on_their_own(monkeypatch, tmp_path, capfd):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")])))
    bad = {"margins": [Normal(0, 1)], "corr": [[1]], "n_scen": 10, "binary": failing_program(tmp_path)}
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            outcomes = qelgen.generate_many([non_converging(1), non_converging(2), bad], client.get_executor(),
                                            errors="return")
    assert [str(w.message).split(":")[0] for w in caught] == ["jobs[0]", "jobs[1]"]
    assert str(outcomes[2]) == "jobs[2]: ERROR: out of luck in trial 3"
    printed = capfd.readouterr().err
    assert "ConvergenceWarning" not in printed and "Compute Failed" not in printed and "out of luck" not in printed
