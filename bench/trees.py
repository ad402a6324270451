"""Scenario trees at few children per node: the share of nodes whose
children meet their bounds, with and without the polish, and what the
polish costs in time. Run by hand from the source tree:

    QELGEN_BIN=build/qelgen PYTHONPATH=python /usr/bin/python3 bench/trees.py [trees|shares|all] [--workers K]

``trees`` builds the ALM-style tree of the examples (examples/alm/alm.py,
five variables) at [20, 10, 6] and [10, 8, 6], and ten moments variables at
[50, 20, 12], once with unit deviations and once in decimal units, each
without and with the polish, one node after the other, and the unit one also
in a process pool of ``--workers`` workers (default 15) and on a
distributed.LocalCluster (a smaller tree there), checking that the trees are
identical. ``shares`` runs many single nodes of those target sets at a range
of children per node, with equal and with free probabilities, in a pool of
at most 8 workers: the measurements behind the warning of
``qelgen.polish.count_advice``. Every figure is printed with the machine's
load (uptime) beside it.
"""

import argparse
import os
import subprocess
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import qelgen
from qelgen import ConvergenceWarning, Moments

# The ALM-style targets are those of the example: cash, bonds, equities,
# property and liability growth, means that revert, an equity volatility
# that rises after a loss, skewness and kurtosis of their own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "alm"))
import alm as alm_example  # noqa: E402

alm = alm_example.targets

# Five variables of heavier tails for the share of nodes: the example's
# kind of targets with kurtosis up to 4.8, beyond the 4.2 that 6 equally
# likely values can have, and deviations from 0.01 to 0.16.
HEAVY_MEAN = np.array([0.02, 0.035, 0.07, 0.055, 0.03])
HEAVY_SD = np.array([0.01, 0.05, 0.16, 0.12, 0.02])
HEAVY_SKEW = np.array([0.3, -0.2, -0.6, -0.3, 0.4])
HEAVY_KURT = np.array([3.2, 3.5, 4.8, 4.0, 3.4])
HEAVY_CORR = np.array([[1.0, 0.3, 0.0, 0.1, 0.5],
                       [0.3, 1.0, 0.2, 0.3, 0.6],
                       [0.0, 0.2, 1.0, 0.7, 0.1],
                       [0.1, 0.3, 0.7, 1.0, 0.2],
                       [0.5, 0.6, 0.1, 0.2, 1.0]])


def heavy(stage, path):
    return [Moments(HEAVY_MEAN[j], HEAVY_SD[j], HEAVY_SKEW[j], HEAVY_KURT[j]) for j in range(5)], HEAVY_CORR


# Ten moments variables: means that revert half way to their long-run
# levels, skewness from -0.5 to 0.5, kurtosis from 3 to 4.2, correlations
# 0.6 ** |i - j|; with deviation 1 and long-run means 0, or in decimal
# units: long-run means from 0.01 to 0.1 and deviations from 0.01 to 0.08.
M10 = 10
M10_SKEW = np.linspace(-0.5, 0.5, M10)
M10_KURT = np.linspace(3.0, 4.2, M10)
M10_CORR = np.array([[0.6 ** abs(i - j) for j in range(M10)] for i in range(M10)])
M10_UNIT = (np.zeros(M10), np.ones(M10))
M10_DECIMAL = (np.linspace(0.01, 0.1, M10), np.linspace(0.01, 0.08, M10))


def moments10_in(units):
    long_run, sd = units

    def targets(stage, path):
        last = path[-1] if len(path) else long_run
        mean = long_run + 0.5 * (last - long_run)
        return [Moments(mean[j], sd[j], M10_SKEW[j], M10_KURT[j]) for j in range(M10)], M10_CORR

    return targets


moments10 = moments10_in(M10_UNIT)
decimal10 = moments10_in(M10_DECIMAL)


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def timed(build):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = build()
    return result, time.perf_counter() - start


def shares(built):
    return " ".join(f"{100 * float(np.mean(c)):5.1f}%" for c in built.converged_by_stage)


def never_worse(built):
    """No node's children end worse than the heuristic left them."""
    for before, after in zip(built.heuristic_ratio, built.worst_ratio):
        assert np.all(after <= before), "a node ended worse after the polish"


def trees(workers):
    cases = [("ALM-style tree of the examples, 5 variables", alm, [20, 10, 6]),
             ("ALM-style tree of the examples, 5 variables", alm, [10, 8, 6]),
             ("10 moments variables", moments10, [50, 20, 12]),
             ("10 moments variables, decimal units", decimal10, [50, 20, 12])]
    print("tree | polish | within bounds per stage | seconds | load")
    built = {}
    for label, targets, branching in cases:
        without = 0.0
        for polish in (False, True):
            t, seconds = timed(lambda: qelgen.tree(targets, branching, seed=1, polish=polish))
            cost = ""
            if polish:
                never_worse(t)
                cost = f" ({seconds / without:.2f}x the time without)"
            without = seconds
            built[(label, tuple(branching), polish)] = t
            print(f"{label} {branching} | {'on' if polish else 'off'} | {shares(t)} | {seconds:.1f}{cost} | "
                  f"{load()}", flush=True)
    sequential = built[("10 moments variables", (50, 20, 12), True)]
    with ProcessPoolExecutor(max_workers=workers) as pool:
        t, seconds = timed(lambda: qelgen.tree(moments10, [50, 20, 12], seed=1, executor=pool, threads=1))
    assert t == sequential, "the pool's tree differs from the sequential one"
    print(f"10 moments variables [50, 20, 12] | on, pool of {workers}, 1 thread a run | {shares(t)} | "
          f"{seconds:.1f} | {load()}", flush=True)
    import distributed

    small, _ = timed(lambda: qelgen.tree(moments10, [20, 12], seed=2))
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        on_cluster, seconds = timed(lambda: qelgen.tree(moments10, [20, 12], seed=2,
                                                        executor=client.get_executor(), threads=1))
    assert on_cluster == small, "the cluster's tree differs from the sequential one"
    print(f"10 moments variables [20, 12] | on, LocalCluster of 4 | identical to sequential | {seconds:.1f} | "
          f"{load()}", flush=True)


def shares_by_count(workers, nodes=40):
    """Single nodes at the root targets: share within bounds of the
    heuristic, and after the polish with equal and with free
    probabilities (the polish columns only up to 30 children)."""
    print("variables | children | heuristic | polish, equal probabilities | polish, free probabilities | "
          "seconds a node (free) | load")
    ten_counts = (11, 12, 14, 16, 18, 20, 22, 25, 30, 50)
    five_counts = (6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 30, 50, 100)
    for label, targets, counts in (("5 (ALM-style)", alm, five_counts),
                                   ("5 (heavy tails, kurtosis to 4.8)", heavy, five_counts),
                                   ("10 (moments)", moments10, ten_counts),
                                   ("10 (moments, decimal units)", decimal10, ten_counts)):
        margins, corr = targets(1, np.zeros((0, 0)))
        for n in counts:
            cells = []
            seconds = 0.0
            modes = (None, False, True) if n <= 30 else (None,)
            for free in modes:
                jobs = [{"margins": margins, "corr": corr, "n_scen": n, "seed": k, "polish": free is not None,
                         "free_probabilities": bool(free)} for k in range(nodes)]
                results, seconds = timed(lambda: qelgen.generate_many(jobs, max_workers=workers, threads=1))
                cells.append(f"{100 * np.mean([r.converged for r in results]):5.1f}%")
            cells += ["-"] * (3 - len(cells))
            cost = f"{seconds * workers / nodes:.3f}" if n <= 30 else "-"
            print(f"{label} | {n} | " + " | ".join(cells) + f" | {cost} | {load()}", flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", nargs="?", default="all", choices=("trees", "shares", "all"))
    parser.add_argument("--workers", type=int, default=15)
    args = parser.parse_args(argv)
    if args.what in ("shares", "all"):
        shares_by_count(min(args.workers, 8))
    if args.what in ("trees", "all"):
        trees(args.workers)


if __name__ == "__main__":
    main(sys.argv[1:])
