#!/usr/bin/python3
"""Writes the input files of the benchmark cases, seeded and deterministic.

    make_inputs.py OUTDIR [--quick]

One directory per case under OUTDIR (a, b, c, d), each holding what qelgen
reads from its working directory. The same call writes the same bytes on
every machine: numbers are rounded and printed with a fixed format.
"""

import math
import os
import sys

import numpy as np


def gram(w):
    """w times its transpose, summed in a fixed order (no BLAS, whose
    rounding may differ between machines)."""
    a = np.zeros((w.shape[0], w.shape[0]))
    for k in range(w.shape[1]):
        a += w[:, k, None] * w[None, :, k]
    return a


def cholesky(c):
    """Lower triangular factor, plain loops in a fixed order."""
    n = c.shape[0]
    factor = np.zeros_like(c)
    for j in range(n):
        s = c[j, j] - sum(factor[j, k] * factor[j, k] for k in range(j))
        factor[j, j] = math.sqrt(s)
        for i in range(j + 1, n):
            t = c[i, j] - sum(factor[i, k] * factor[j, k] for k in range(j))
            factor[i, j] = t / factor[j, j]
    return factor


def correlations(rng, n, loading):
    """A positive definite correlation matrix from a three-factor model."""
    w = rng.uniform(-loading, loading, size=(n, 3))
    a = gram(w) + np.eye(n)
    d = 1.0 / np.sqrt(np.diag(a))
    c = np.round(a * d[:, None] * d[None, :], 4)
    np.fill_diagonal(c, 1.0)
    # The rounding must not cost the matrix its Cholesky factor.
    assert min(np.diag(cholesky(c))) > 0.1
    return c


def write_corrs(path, c):
    n = c.shape[0]
    with open(path, "w") as f:
        f.write(f"{n}\n{n}\n")
        for row in c:
            f.write(" ".join(f"{v:.4f}" for v in row) + "\n")


def write_margins(path, entries):
    with open(path, "w") as f:
        f.write(f"{len(entries)}\n")
        for entry in entries:
            f.write(entry + "\n")


def case_a(out, rng):
    """20 variables given by their four moments. Skewed, light-tailed targets
    and strong correlations: with seed 7 the run needs several trials."""
    n = 20
    entries = []
    for _ in range(n):
        mean = rng.uniform(-5, 5)
        sd = rng.uniform(0.5, 3)
        skew = rng.uniform(-1.5, 1.5)
        kurt = 1.5 + skew * skew + rng.uniform(0, 1)
        entries.append(f"m {mean:.3f} {sd:.3f} {skew:.3f} {kurt:.3f}")
    write_margins(os.path.join(out, "tg_margins.txt"), entries)
    write_corrs(os.path.join(out, "tg_corrs.txt"), correlations(rng, n, 1.4))


def case_b(out, rng):
    """200 normal variables."""
    n = 200
    entries = [f"n {rng.uniform(-10, 10):.3f} {rng.uniform(0.5, 5):.3f}" for _ in range(n)]
    write_margins(os.path.join(out, "tg_margins.txt"), entries)
    write_corrs(os.path.join(out, "tg_corrs.txt"), correlations(rng, n, 0.5))


def case_c(out, rng):
    """50 variables cycling normal, log-normal, triangular and beta."""
    n = 50
    entries = []
    for i in range(n):
        kind = "nltb"[i % 4]
        if kind == "n":
            entries.append(f"n {rng.uniform(-10, 10):.3f} {rng.uniform(0.5, 5):.3f}")
        elif kind == "l":
            entries.append(f"l {rng.uniform(-1, 1):.3f} {rng.uniform(0.2, 0.6):.3f}")
        elif kind == "t":
            low = rng.uniform(-5, 0)
            high = low + rng.uniform(2, 10)
            mode = low + (high - low) * rng.uniform(0.1, 0.9)
            entries.append(f"t {low:.3f} {high:.3f} {mode:.3f}")
        else:
            entries.append(f"b {rng.uniform(1.5, 6):.3f} {rng.uniform(1.5, 6):.3f}")
    write_margins(os.path.join(out, "tg_margins.txt"), entries)
    write_corrs(os.path.join(out, "tg_corrs.txt"), correlations(rng, n, 0.4))


def case_d(out, rng, observations):
    """Historical data: 20 correlated variables, some of them skewed."""
    n = 20
    c = correlations(rng, n, 0.6)
    x = rng.standard_normal((observations, n))
    factor = cholesky(c)
    z = np.zeros_like(x)
    for j in range(n):
        for k in range(j + 1):
            z[:, j] += factor[j, k] * x[:, k]
    for j in range(n):
        if j % 4 == 1:
            z[:, j] = [math.exp(0.5 * v) for v in z[:, j]]
        elif j % 4 == 2:
            z[:, j] = z[:, j] + 0.3 * z[:, j] ** 2
        elif j % 4 == 3:
            z[:, j] = np.round(3 * z[:, j]) / 3
    z = 10 * z + np.arange(n)
    with open(os.path.join(out, "data.txt"), "w") as f:
        f.write(f"{observations}\n{n}\n")
        for row in z:
            f.write(" ".join(f"{v:.5g}" for v in row) + "\n")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    for name in "abcd":
        os.makedirs(os.path.join(out, name), exist_ok=True)
    # One generator per case, so that a case's inputs do not depend on others.
    case_a(os.path.join(out, "a"), np.random.default_rng(101))
    case_b(os.path.join(out, "b"), np.random.default_rng(102))
    case_c(os.path.join(out, "c"), np.random.default_rng(103))
    case_d(os.path.join(out, "d"), np.random.default_rng(104), 1000 if quick else 10000)


if __name__ == "__main__":
    main()
