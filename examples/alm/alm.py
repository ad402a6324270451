"""A multistage asset-liability model on a qelgen scenario tree.

A pension fund holds cash, bonds, equities and property against a liability
that grows. At every node of the tree it rebalances its holdings; at every
later node its wealth is measured against the liability. It maximises the
expected final wealth less a penalty on the expected shortfalls below the
liability, with caps on the shares of equities and property. The tree's
targets depend on the node: means that revert towards their long-run
levels, an equity volatility that rises after a loss, skewed and
heavy-tailed margins and fixed correlations. The model is the deterministic
equivalent on the tree (one set of decisions per node), a sparse linear
programme solved with scipy's HiGHS.

    /usr/bin/python3 examples/alm/alm.py [--small] [--seed 1] [--jobs 4]
"""

import argparse
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy import sparse
from scipy.optimize import linprog

import qelgen

ASSETS = ("cash", "bonds", "equities", "property")
NAMES = ASSETS + ("liabilities",)
# Long-run mean, standard deviation, skewness, kurtosis (plain, 3 for a
# normal) of the annual returns and of the liabilities' growth, and the
# share of last year's deviation from the mean that carries over.
LONG_RUN = np.array([0.02, 0.035, 0.07, 0.05, 0.03])
SD = np.array([0.006, 0.05, 0.16, 0.10, 0.02])
SKEWNESS = np.array([0.2, 0.1, -0.5, -0.3, 0.2])
KURTOSIS = np.array([3.0, 3.2, 4.0, 3.6, 3.2])
REVERSION = np.array([0.6, 0.3, 0.0, 0.4, 0.5])
# The equities' volatility after a year with a loss.
SD_AFTER_LOSS = 0.22
CORR = np.array([[1.0, 0.3, 0.0, 0.1, 0.3],
                 [0.3, 1.0, 0.2, 0.3, 0.6],
                 [0.0, 0.2, 1.0, 0.5, 0.2],
                 [0.1, 0.3, 0.5, 1.0, 0.2],
                 [0.3, 0.6, 0.2, 0.2, 1.0]])
WEALTH = 100.0
LIABILITY = 90.0
SHORTFALL_PENALTY = 4.0
MAX_SHARE = {"equities": 0.5, "property": 0.2}
BRANCHING = (10, 8, 6)
# The small variant (--small), which the Python tests run.
SMALL = {"branching": (7, 6)}


def targets(stage, path):
    """The children's targets of a node whose history is ``path`` (its
    values and its ancestors', stage 1 first; empty at the root)."""
    last = path[-1] if len(path) else LONG_RUN
    mean = LONG_RUN + REVERSION * (last - LONG_RUN)
    sd = SD.copy()
    if last[2] < 0:
        sd[2] = SD_AFTER_LOSS
    margins = {name: qelgen.Moments(m, s, skewness, kurtosis=k)
               for name, m, s, skewness, k in zip(NAMES, mean, sd, SKEWNESS, KURTOSIS)}
    return margins, CORR


def build_tree(branching=BRANCHING, seed=1, jobs=1):
    executor = ProcessPoolExecutor(max_workers=jobs) if jobs > 1 else None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", qelgen.ConvergenceWarning)
            return qelgen.tree(targets, branching, seed=seed, executor=executor)
    finally:
        if executor is not None:
            executor.shutdown()


def solve(tree):
    """The deterministic equivalent: holdings x (one row per node that has
    children, by node id) and shortfalls s (one per later node); returns
    the LP's result, x, s and the liability at every node."""
    n_assets = len(ASSETS)
    n_parents = tree.n_nodes() - tree.n_nodes(tree.n_stages)  # ids 0 .. n_parents - 1
    n_x, n_s = n_parents * n_assets, tree.n_nodes() - 1
    liability = np.empty(tree.n_nodes())
    liability[0] = LIABILITY
    cost = np.zeros(n_x + n_s)
    eq_rows, eq_cols, eq_vals, eq_rhs = [], [], [], []    # budgets
    ub_rows, ub_cols, ub_vals, ub_rhs = [], [], [], []    # shortfalls and caps

    def add(rows, cols, vals, row, col, val):
        rows.append(np.broadcast_to(row, np.shape(col)).ravel())
        cols.append(np.ravel(col))
        vals.append(np.broadcast_to(val, np.shape(col)).ravel())

    def x(ids):
        return ids[:, None] * n_assets + np.arange(n_assets)

    add(eq_rows, eq_cols, eq_vals, 0, x(np.array([0]))[0], 1.0)           # the root invests the wealth
    eq_rhs.append([WEALTH])
    for t in range(1, tree.n_stages + 1):
        nodes = tree.stage_nodes(t)
        gross = 1 + nodes.values[:, :n_assets]                             # what each parent's holding becomes
        liability[nodes.ids] = liability[nodes.parent] * (1 + nodes.values[:, n_assets])
        shortfall = n_x + nodes.ids - 1
        row = len(np.concatenate(ub_rhs)) if ub_rhs else 0
        rows = row + np.arange(len(nodes.ids))[:, None]                    # wealth + s >= liability
        add(ub_rows, ub_cols, ub_vals, rows, x(nodes.parent), -gross)
        add(ub_rows, ub_cols, ub_vals, rows[:, 0], shortfall, -1.0)
        ub_rhs.append(-liability[nodes.ids])
        cost[shortfall] = SHORTFALL_PENALTY * nodes.prob
        if t == tree.n_stages:                                             # expected final wealth
            np.add.at(cost, x(nodes.parent), -nodes.prob[:, None] * gross)
            continue
        row = len(np.concatenate(eq_rhs))
        rows = row + np.arange(len(nodes.ids))[:, None]                    # holdings = wealth
        add(eq_rows, eq_cols, eq_vals, rows, x(nodes.ids), 1.0)
        add(eq_rows, eq_cols, eq_vals, rows, x(nodes.parent), -gross)
        eq_rhs.append(np.zeros(len(nodes.ids)))
    parents = np.arange(n_parents)
    for name, share in MAX_SHARE.items():                                  # x[a] <= share * sum(x)
        row = len(np.concatenate(ub_rhs))
        rows = row + parents[:, None]
        add(ub_rows, ub_cols, ub_vals, rows, x(parents), -share)
        add(ub_rows, ub_cols, ub_vals, rows[:, 0], x(parents)[:, ASSETS.index(name)], 1.0)
        ub_rhs.append(np.zeros(n_parents))

    def matrix(rows, cols, vals, rhs):
        b = np.concatenate([np.ravel(r) for r in rhs])
        return sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                                 shape=(len(b), n_x + n_s)), b

    a_eq, b_eq = matrix(eq_rows, eq_cols, eq_vals, eq_rhs)
    a_ub, b_ub = matrix(ub_rows, ub_cols, ub_vals, ub_rhs)
    result = linprog(cost, A_ub=a_ub, b_ub=b_ub, A_eq=a_eq, b_eq=b_eq, bounds=(0, None), method="highs")
    if not result.success:
        return result, None, None, liability
    return result, result.x[:n_x].reshape(n_parents, n_assets), result.x[n_x:], liability


def run(branching=BRANCHING, seed=1, jobs=1, out=sys.stdout):
    tree = build_tree(branching, seed, jobs)
    result, holdings, shortfall, liability = solve(tree)
    print(f"tree: {tree.n_nodes()} nodes, {tree.n_nodes(tree.n_stages)} scenarios, children within their "
          f"bounds at {int(tree.converged.sum())} of {len(tree.converged)} nodes", file=out)
    print(f"linear programme: {result.status} ({result.message})", file=out)
    if holdings is None:
        return tree, result, None, None
    print("first-stage holdings: " + ", ".join(f"{a} {v:.2f}" for a, v in zip(ASSETS, holdings[0])), file=out)
    print(f"objective {result.fun:.4f}; expected shortfall per stage: "
          + ", ".join(f"{tree.stage_nodes(t).prob @ shortfall[tree.stage_nodes(t).ids - 1]:.4f}"
                      for t in range(1, tree.n_stages + 1)), file=out)
    return tree, result, holdings, shortfall


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help=f"the small tree {list(SMALL['branching'])}")
    parser.add_argument("--seed", type=int, default=1, help="root seed of the tree (default 1)")
    parser.add_argument("--jobs", type=int, default=1, help="nodes run at once (default 1)")
    args = parser.parse_args(argv)
    branching = SMALL["branching"] if args.small else BRANCHING
    result = run(branching, args.seed, args.jobs)[1]
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
