"""Statistics of scenarios, measured as the program measures them, and the
distance of the scenarios' CDF to the target CDF.

Moments and correlations are weighted by the scenario probabilities (plain
averages for equally likely scenarios). The marginal errors follow the
program's definitions after it has scaled the values to target units, so
their average agrees with the program's "Final error of margs". The
Kolmogorov distance uses the target distributions of ``scipy.stats``.
"""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np

from .margins import DISCRETE_POINTS, DISCRETE_PROBS, Discrete, Empirical, Margin, Moments, is_continuous


def scenario_weights(n: int, weights: Any) -> np.ndarray:
    if weights is None:
        return np.full(n, 1.0 / n)
    return np.asarray(weights, dtype=float)


def weighted_moments(values: Any, weights: Any = None) -> np.ndarray:
    """Mean, sd, skewness and kurtosis of each column (N x 4)."""
    x = np.asarray(values, dtype=float)
    if x.ndim == 1:
        x = x[:, None]
    w = scenario_weights(x.shape[0], weights)[:, None]
    mean = np.sum(w * x, axis=0)
    c = x - mean
    var = np.sum(w * c**2, axis=0)
    sd = np.sqrt(var)
    with np.errstate(divide="ignore", invalid="ignore"):
        skew = np.sum(w * c**3, axis=0) / sd**3
        kurt = np.sum(w * c**4, axis=0) / var**2
    return np.column_stack([mean, sd, skew, kurt])


# A moment misses its target where it is off by more than this: in units
# of the target sd for the mean and the sd, absolute for skewness and
# kurtosis.
MOMENT_TOLERANCE = 0.1

MOMENT_NAMES = ("mean", "sd", "skewness", "kurtosis")


def moment_misses(achieved: Any, target: Any) -> np.ndarray:
    """Achieved minus target moments (N x 4): the mean and the sd divided
    by the target sd, skewness and kurtosis as they are. Not a number where
    the target moment is infinite or undefined (and, for the mean and the
    sd, where the target sd is): no scenario set can meet it, and no
    tolerance applies."""
    a = np.atleast_2d(np.asarray(achieved, dtype=float))
    t = np.atleast_2d(np.asarray(target, dtype=float))
    sd = t[:, 1]
    sd = np.where(np.isfinite(sd) & (sd > 0), sd, np.nan)
    scale = np.column_stack([sd, sd, np.ones_like(sd), np.ones_like(sd)])
    with np.errstate(invalid="ignore"):
        misses = (a - t) / scale
    misses[~np.isfinite(t)] = np.nan
    return misses


def check_tolerance(tolerance: Any) -> float:
    """A moment tolerance as a float: a finite number >= 0."""
    try:
        value = float(tolerance)
    except (TypeError, ValueError):
        raise ValueError(f"moment_tolerance must be a number, not {tolerance!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"moment_tolerance must be a finite number >= 0, not {tolerance!r}")
    return value


def missed_moments(misses: Any, tolerance: float = MOMENT_TOLERANCE) -> np.ndarray:
    """Where a moment misses by more than ``tolerance`` (booleans, N x 4);
    moments without a comparable target are not missed."""
    tolerance = check_tolerance(tolerance)
    with np.errstate(invalid="ignore"):
        return np.asarray(np.abs(misses) > tolerance)


def weighted_corr(values: Any, weights: Any = None) -> np.ndarray:
    """Correlation matrix of the columns, unit diagonal."""
    x = np.asarray(values, dtype=float)
    w = scenario_weights(x.shape[0], weights)
    c = x - w @ x
    cov = (c * w[:, None]).T @ c
    sd = np.sqrt(np.diag(cov))
    with np.errstate(divide="ignore", invalid="ignore"):
        corr = cov / np.outer(sd, sd)
    np.fill_diagonal(corr, 1.0)
    return corr


def corr_error(achieved: np.ndarray, target: np.ndarray) -> float:
    """Root mean square difference over the pairs (strict lower triangle),
    0 for a single variable."""
    n = target.shape[0]
    if n < 2:
        return 0.0
    rows, cols = np.tril_indices(n, -1)
    diff = achieved[rows, cols] - target[rows, cols]
    return float(np.sqrt(np.sum(diff**2) / (n * (n - 1) / 2)))


def rank_probabilities(x: np.ndarray, extremes: bool = False) -> np.ndarray:
    """Empirical probability of each value from its rank; ties go by
    scenario order. All scenarios count alike, whatever their probability."""
    n = len(x)
    order = np.argsort(x, kind="stable")
    rank = np.empty(n)
    rank[order] = np.arange(n)
    if extremes:
        return rank / (n - 1)
    return (rank + 0.5) / n


def program_cdf(margin: Margin, x: Any) -> np.ndarray:
    """The target CDF at values in target units, as the program defines it
    (the data margin interpolates between its sorted, standardized sample
    points, with exponential tails; the discrete margin is a step
    function)."""
    x = np.asarray(x, dtype=float)
    if isinstance(margin, Empirical):
        n = margin.sample.size
        mean, sd = margin._stats()
        nodes = np.sort((margin.sample - mean) / sd)
        z = (x - mean) / sd
        probs = (np.arange(n) + 0.5) / n
        inside = np.interp(z, nodes, probs)
        with np.errstate(over="ignore"):
            below = np.exp(10 * (z - nodes[0])) * (1 / (2 * n))
            above = 1 - np.exp(10 * (nodes[-1] - z)) * (1 / (2 * n))
        return np.where(z < nodes[0], below, np.where(z >= nodes[-1], above, inside))
    if isinstance(margin, Discrete):
        return _discrete_cdf(x)
    return margin.distribution().cdf(x)


# Values this close to a support point (in standardized units) are on it:
# the output file rounds to six significant digits, and a value on the point
# 0 may come out as a tiny number of either sign.
_ON_POINT = 1e-6


def _discrete_cdf(x: Any) -> np.ndarray:
    # Standardized as the program does, so that values on a support point
    # (up to the rounding of the output file) count as on it.
    points = np.array(DISCRETE_POINTS)
    probs = np.array(DISCRETE_PROBS)
    mean = float(np.sum(points * probs))
    sd = math.sqrt(float(np.sum(probs * points**2)) - mean * mean)
    std_points = (points - mean) / sd
    z = (np.asarray(x) - mean) / sd
    index = np.searchsorted(std_points, z + _ON_POINT, side="right") - 1
    cum = np.cumsum(probs)
    return np.where(index >= 0, cum[np.maximum(index, 0)], 0.0)


def margin_error(margin: Margin, x: Any, weights: Any = None) -> float:
    """The program's error of one margin for values in target units.

    Moments margin: root mean square deviation of the four moments, each
    squared difference divided by the target standard deviation. CDF
    margins: root mean square distance between the CDF of the values and
    their rank probabilities.
    """
    x = np.asarray(x, dtype=float)
    if isinstance(margin, Moments):
        achieved = weighted_moments(x, weights)[0]
        target = np.array(margin.target_moments())
        return float(np.sqrt(np.sum((achieved - target) ** 2 / margin.sd) / 4))
    p = rank_probabilities(x, margin.extremes)
    q = program_cdf(margin, x)
    return float(np.sqrt(np.sum((q - p) ** 2) / len(x)))


def margin_error_in_bound_units(margin: Margin, x: Any, weights: Any = None) -> float:
    """The error of one margin as the program judges a run against its
    bound, for values in target units: a moments margin's values are first
    standardized by the target mean and standard deviation, so that the
    error does not follow the units of the targets; a CDF margin's error is
    ``margin_error`` (its CDF standardizes the values itself)."""
    if isinstance(margin, Moments):
        z = (np.asarray(x, dtype=float) - margin.mean) / margin.sd
        achieved = weighted_moments(z, weights)[0]
        target = np.array([0.0, 1.0, margin.skew, margin.kurt])
        return float(np.sqrt(np.sum((achieved - target) ** 2) / 4))
    return margin_error(margin, x, weights)


def kolmogorov_distance(margin: Margin, x: Any, weights: Any = None) -> Optional[float]:
    """Largest distance between the scenarios' CDF (probability-weighted)
    and the target CDF of ``scipy.stats``; None for a moments margin."""
    if isinstance(margin, Moments):
        return None
    x = np.asarray(x, dtype=float)
    if isinstance(margin, Discrete):
        x = snap_to_points(x)
    n = len(x)
    # A margin made of a scipy distribution's quantiles is judged against
    # that distribution.
    source = margin.source if isinstance(margin, Empirical) else None
    continuous = is_continuous(margin) or source is not None
    dist = source if source is not None else margin.distribution()
    if weights is None and continuous:
        from scipy import stats

        return float(stats.kstest(x, dist.cdf).statistic)
    w = scenario_weights(n, weights)
    order = np.argsort(x, kind="stable")
    xs, ws = x[order], w[order]
    # The scenarios' CDF just after each distinct value and just before it.
    points, first = np.unique(xs, return_index=True)
    cum = np.cumsum(ws)
    after = cum[np.r_[first[1:], n] - 1]
    before = np.r_[0.0, after[:-1]]
    if continuous:
        f = dist.cdf(points)
        return float(max(np.max(np.abs(after - f)), np.max(np.abs(before - f))))
    # A step target: both CDFs are steps, so the largest gap is at a jump
    # of one of them.
    if isinstance(margin, Discrete):
        atoms = np.array(DISCRETE_POINTS)
    else:
        atoms = np.unique(margin.params()[0])
    grid = np.union1d(points, atoms)
    scen_cdf = np.r_[0.0, after][np.searchsorted(points, grid, side="right")]
    target_cdf = _target_step_cdf(margin, grid)
    return float(np.max(np.abs(scen_cdf - target_cdf)))


def snap_to_points(x: np.ndarray) -> np.ndarray:
    points = np.array(DISCRETE_POINTS)
    nearest = points[np.argmin(np.abs(x[:, None] - points[None, :]), axis=1)]
    return np.where(np.abs(x - nearest) < _ON_POINT * 0.3, nearest, x)


def _target_step_cdf(margin: Margin, grid: np.ndarray) -> np.ndarray:
    if isinstance(margin, Discrete):
        return _discrete_cdf(grid)
    sample = np.sort(margin.params()[0])
    return np.searchsorted(sample, grid, side="right") / sample.size
