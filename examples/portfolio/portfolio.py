"""Stability of a mean-CVaR portfolio model under four scenario methods.

Eight assets with skewed, heavy-tailed returns (log-normal shapes, four of
them skewed to the right and four to the left) joined by a Gaussian copula
with a fixed correlation matrix. The model: long-only weights summing to 1
that minimise

    LAMBDA * CVaR_ALPHA(loss) + (1 - LAMBDA) * E[loss],   loss = -returns . w

(in percent), a linear programme solved with scipy's HiGHS. The methods:
qelgen on the four moments and the correlations of the distribution
(measured on the reference sample), qelgen replicating a historical sample
of 500 points, Monte Carlo from the distribution, and Monte Carlo of the
historical sample.

    /usr/bin/python3 examples/portfolio/portfolio.py [--small] [--jobs 4] [--out DIR]
"""

import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy.optimize import linprog

import qelgen
from qelgen import stats

ALPHA = 0.95
LAMBDA = 0.5
N_ASSETS = 8
# Log-normal shapes: return = SIGN * (exp(S * z) - E[exp(S * z)]) * SCALE + MEAN, in percent.
MEAN = np.array([7.0, 8.0, 9.0, 10.0, 6.0, 7.0, 8.0, 9.0])
SCALE = np.array([12.0, 16.0, 20.0, 24.0, 10.0, 13.0, 16.0, 19.0])
SHAPE = np.array([0.30, 0.35, 0.40, 0.45, 0.30, 0.35, 0.40, 0.45])
SIGN = np.array([1, 1, 1, 1, -1, -1, -1, -1])
REFERENCE_SEED = 2026
HISTORY_SEED = 7
ROOT_SEED = 11
# The small variant (--small), which the Python tests run.
SMALL = {"sizes": (10, 20), "repeats": 4, "n_reference": 5000}


def copula_correlation():
    """Two groups of four assets: 0.6 within a group, 0.2 across."""
    corr = np.full((N_ASSETS, N_ASSETS), 0.2)
    corr[:4, :4] = 0.6
    corr[4:, 4:] = 0.6
    np.fill_diagonal(corr, 1.0)
    return corr


class TrueDistribution:
    """Draws of the true distribution (rows: points, columns: assets)."""

    def __init__(self):
        self.chol = np.linalg.cholesky(copula_correlation())

    def __call__(self, n, rng):
        z = rng.standard_normal((n, N_ASSETS)) @ self.chol.T
        shape = np.exp(SHAPE * z) - np.exp(SHAPE**2 / 2)
        return MEAN + SIGN * SCALE * shape / np.sqrt(np.exp(SHAPE**2) * (np.exp(SHAPE**2) - 1))


def solve(scenarios, probabilities):
    """The LP over (w, eta, u): min (1 - L) E[-R w] + L (eta + E[u] / (1 - ALPHA)),
    u_s >= -R_s w - eta, u >= 0, sum w = 1, w >= 0."""
    r = np.asarray(scenarios, dtype=float)
    p = np.asarray(probabilities, dtype=float)
    s, n = r.shape
    mean = p @ r
    c = np.concatenate([-(1 - LAMBDA) * mean, [LAMBDA], LAMBDA * p / (1 - ALPHA)])
    # -R_s w - eta - u_s <= 0
    from scipy import sparse

    a_ub = sparse.hstack([sparse.csr_matrix(-r), sparse.csr_matrix(-np.ones((s, 1))), -sparse.identity(s)],
                         format="csr")
    a_eq = np.concatenate([np.ones(n), [0.0], np.zeros(s)])[None, :]
    bounds = [(0, None)] * n + [(None, None)] + [(0, None)] * s
    # HiGHS chooses its dual simplex, which takes over a minute on the
    # 100 000 points of the reference; its interior point method reaches the
    # same optimum in a fraction of that.
    method = "highs" if s <= 10_000 else "highs-ipm"
    done = linprog(c, A_ub=a_ub, b_ub=np.zeros(s), A_eq=a_eq, b_eq=[1.0], bounds=bounds, method=method)
    if done.status != 0:
        raise RuntimeError(f"linprog: {done.message}")
    w = np.clip(done.x[:n], 0, None)
    return done.fun, w / w.sum()


def cvar(losses, probabilities, alpha=ALPHA):
    """CVaR of a discrete loss distribution: VaR plus the expected excess
    over it divided by 1 - alpha (the LP's value for fixed weights)."""
    order = np.argsort(losses, kind="stable")
    x, p = losses[order], probabilities[order]
    var = x[min(np.searchsorted(np.cumsum(p), alpha - 1e-12), len(x) - 1)]
    return var + p @ np.maximum(x - var, 0) / (1 - alpha)


def evaluate(weights, scenarios, probabilities):
    losses = -np.asarray(scenarios, dtype=float) @ weights
    p = np.asarray(probabilities, dtype=float)
    return (1 - LAMBDA) * (p @ losses) + LAMBDA * cvar(losses, p)


def methods(reference, history, trials=10):
    moments = stats.weighted_moments(reference)
    margins = [qelgen.Moments(*row[:3], kurtosis=row[3]) for row in moments]
    corr = stats.weighted_corr(reference)
    return {
        "qelgen moments": qelgen.QelgenTargets(margins, corr, trials=trials),
        "qelgen replicating 500": qelgen.QelgenReplicate(history, trials=trials),
        "Monte Carlo": qelgen.MonteCarlo(TrueDistribution()),
        "Monte Carlo of the 500": qelgen.MonteCarlo(history),
    }


def run(sizes=(20, 50, 100, 200), repeats=20, n_reference=100_000, n_history=500, jobs=4, out=None):
    """Runs the comparison; writes the table (stability.md) and the plot
    (stability.png) into ``out`` when given; returns the StabilityResult."""
    truth = TrueDistribution()
    reference = truth(n_reference, np.random.default_rng(REFERENCE_SEED))
    history = truth(n_history, np.random.default_rng(HISTORY_SEED))
    started = time.monotonic()
    executor = ProcessPoolExecutor(max_workers=jobs) if jobs > 1 else None
    try:
        result = qelgen.stability(solve, evaluate, methods(reference, history), sizes, repeats, reference,
                                  executor=executor, seed=ROOT_SEED)
    finally:
        if executor is not None:
            executor.shutdown()
    result.wall_time = time.monotonic() - started
    if out is not None:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "stability.md"), "w", encoding="utf-8") as f:
            f.write(result.table())
        result.plot(os.path.join(out, "stability.png"))
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="S = 10, 20 with 4 repeats, 5000 reference points")
    parser.add_argument("--jobs", type=int, default=4, help="repeats run at once (default 4)")
    parser.add_argument("--out", default=None, help="directory for stability.md and stability.png")
    args = parser.parse_args(argv)
    if args.small:
        result = run(**SMALL, jobs=args.jobs, out=args.out)
    else:
        result = run(jobs=args.jobs, out=args.out)
    sys.stdout.write(result.table())
    print(f"\n{len(result.methods)} methods x {len(result.sizes)} sizes x {result.repeats} repeats "
          f"in {result.wall_time:.1f} s with {args.jobs} jobs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
