"""Times 20 light jobs of qelgen.generate_many: one by one, in the default
process pool (the cores divided among the jobs), and in a pool whose runs
each take every core. Run by hand: QELGEN_BIN=build/qelgen
PYTHONPATH=python /usr/bin/python3 bench/python_pool.py"""

import subprocess
import time
import warnings

import numpy as np

import qelgen
from qelgen import ConvergenceWarning, Moments, Normal

N_JOBS = 20


def jobs():
    corr = np.full((6, 6), 0.3) + 0.7 * np.eye(6)
    margins = [Moments(0, 1, 0.5, 4), Moments(1, 2, -0.3, 3.5), Moments(0, 1, 0, 3)] + [Normal(0, 1)] * 3
    return [{"margins": margins, "corr": corr, "n_scen": 40000, "seed": k} for k in range(N_JOBS)]


def timed(label, run):
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        results = run()
    elapsed = time.perf_counter() - start
    print(f"{label:<44}{elapsed:7.2f} s   ({load})")
    return results


def main():
    job_list = jobs()
    cores = qelgen.runner.available_cores()
    one = timed("one by one (program on all cores)", lambda: [qelgen.generate(**job) for job in job_list])
    pool = timed(f"default pool ({min(N_JOBS, cores)} workers x {qelgen.runner.pool_threads(min(N_JOBS, cores))} "
                 "threads)", lambda: qelgen.generate_many(job_list))
    every = timed(f"pool, every run on all {cores} cores", lambda: qelgen.generate_many(job_list, threads=cores))
    for a, b, c in zip(one, pool, every):
        assert np.array_equal(a.scenarios, b.scenarios) and np.array_equal(a.scenarios, c.scenarios)
    try:
        import distributed
    except ImportError:
        return
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: None)  # the workers are up
        dask = timed("LocalCluster 4 x 1 (Dask's OMP_NUM_THREADS=1)",
                     lambda: qelgen.generate_many(job_list, client.get_executor()))
    for a, b in zip(one, dask):
        assert np.array_equal(a.scenarios, b.scenarios)


if __name__ == "__main__":
    main()
