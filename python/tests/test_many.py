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
