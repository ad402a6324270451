"""A polish for runs that end outside their bounds.

At few scenarios the heuristic often stops short of its bounds. The polish
then fits the scenario values (and, where allowed, the probabilities) to the
moment and correlation targets by nonlinear least squares, starting from
the scenarios the program returned.

Each residual is weighed by its bound, so that a sum of squares of at most 1
means that the errors the program's verdict compares with its bounds are
within them:

- a moments margin's four moments, measured of the values standardized by
  the target mean and standard deviation, as the program measures them in
  standardized units: the root mean square deviation from 0, 1 and the
  target skewness and kurtosis (the same in whatever units the targets are
  written);
- the correlation error, the root mean square difference over the pairs.

Distribution margins are not fitted: their values stay as the heuristic
left them (their errors with them), and so do the probabilities, which
their errors depend on. Their values still enter the correlations.

The polish never returns anything worse than it was given: of the two, it
keeps the one whose worst ratio of error to bound is smaller (the start on a
tie). A fit that ends outside the bounds is tried again from the
heuristic's values moved at random, drawn from a generator keyed by the
run's seed; the fit (MINPACK's Levenberg-Marquardt, which uses no threaded
library) is the same on every machine of one kind, so that the seed fixes
the result.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from .margins import Margin
from . import stats
from .errors import ConvergenceWarning

# Weight of the residuals that hold each free parameter near its start: they
# fix the directions the targets leave free (a shift of all the
# probabilities' logarithms, say) and keep the fit near the heuristic's
# scenarios, while against residuals of the order of 1 / bound they shift the
# solution by far less than a bound.
ANCHOR_WEIGHT = 1e-2
# Logarithm of a probability of 0, so that it stays next to 0.
SMALLEST_PROBABILITY = 1e-300

# Residual evaluations a fit may take: those that reach the bounds at all
# mostly do so in a few dozen.
MAX_EVALUATIONS = 400

# Fits from other starts when one ends outside the bounds: the heuristic's
# values, each moved by a standard normal draw of this width (standardized
# units), from a generator keyed by the run's seed and this number.
MAX_STARTS = 8
RESTART_WIDTH = 1.0
RESTART_KEY = 0x706F6C69

LEFT_AS_THEY_WERE = "left as the heuristic left them"
NO_DISTRIBUTION_MARGINS = "none"


@dataclasses.dataclass(frozen=True)
class PolishOutcome:
    """What the polish of one run did.

    ``ran``: the fit ran (the run had ended outside its bounds and had a
    moments margin to fit). ``kept``: the fitted scenarios were better and
    are the ones returned. ``start_ratio`` and ``ratio``: the worst error /
    bound of the heuristic's scenarios and of the ones returned (at most 1:
    within bounds). ``free_probabilities``: the probabilities were fitted
    too. ``distribution_margins``: what happened to them ("none" when there
    are none). ``evaluations``: residual evaluations of the fits; ``starts``:
    the fits tried. ``message``: the last fit's own account of why it
    stopped.
    """

    ran: bool
    kept: bool
    start_ratio: float
    ratio: float
    free_probabilities: bool
    distribution_margins: str
    evaluations: int = 0
    starts: int = 0
    message: str = ""

    @property
    def within_bounds(self) -> bool:
        return bool(self.ratio <= 1)


def _is_fitted(margin: Margin) -> bool:
    return bool(margin.kind.moment_targets)


def _correlations(x: np.ndarray, p: np.ndarray) -> np.ndarray:
    c = x - (x @ p)[:, None]
    cov = (c * p) @ c.T
    sd = np.sqrt(np.diag(cov))
    with np.errstate(divide="ignore", invalid="ignore"):
        r = cov / np.outer(sd, sd)
    np.fill_diagonal(r, 1.0)
    return r


def node_ratios(scenarios: np.ndarray, probabilities: np.ndarray, margins: Sequence[Margin], corr: np.ndarray,
                margin_bounds: np.ndarray, corr_bound: float,
                fixed_ratios: Optional[np.ndarray] = None) -> Tuple[np.ndarray, float]:
    """Each margin's error / bound and the correlations' error / bound of
    scenarios (scenarios x variables) in target units, as the program's
    verdict measures them.

    A moments margin's ratio is its error of the values standardized by the
    target mean and standard deviation, divided by the bound. Distribution
    margins take theirs from ``fixed_ratios`` (nan when not given).
    """
    x = np.asarray(scenarios, dtype=float).T
    p = np.asarray(probabilities, dtype=float)
    n = x.shape[0]
    ratios = np.full(n, np.nan) if fixed_ratios is None else np.array(fixed_ratios, dtype=float)
    bounds = np.asarray(margin_bounds, dtype=float)
    for j in range(n):
        if _is_fitted(margins[j]):
            with np.errstate(divide="ignore", invalid="ignore"):
                error = stats.margin_error_in_bound_units(margins[j], x[j], p)
            ratios[j] = (error if math.isfinite(error) else math.inf) / bounds[j]
    if n < 2:
        return ratios, 0.0
    rows, cols = np.tril_indices(n, -1)
    diff = _correlations(x, p)[rows, cols] - np.asarray(corr, dtype=float)[rows, cols]
    error = math.sqrt(float(np.sum(diff * diff)) / (n * (n - 1) / 2))
    return ratios, (error if math.isfinite(error) else math.inf) / corr_bound


def worst_ratio(margin_ratios: np.ndarray, corr_ratio: float) -> float:
    """The verdict's measure: the largest ratio (nan ratios, of errors that
    are not numbers, do not count, as in the program's test)."""
    finite = [float(r) for r in margin_ratios if not math.isnan(r)]
    if not math.isnan(corr_ratio):
        finite.append(float(corr_ratio))
    return max(finite) if finite else 0.0


# The fit stops as soon as the residuals of the targets have a sum of squares
# this small: every ratio is then at most its square root, well within the
# bounds, and the rest of a fit to the last digits would cost many more steps.
GOOD_ENOUGH = 0.25**2


class _WithinBounds(Exception):
    """Ends the fit at parameters that are within the bounds."""

    def __init__(self, params: np.ndarray):
        super().__init__("within bounds")
        self.params = params


class _Fit:
    """Residuals and their Jacobian in the free parameters: the standardized
    values of the fitted variables, row by row, then (when free) the
    logarithms of the probabilities."""

    def __init__(self, z0: np.ndarray, p0: np.ndarray, fitted: np.ndarray, target: np.ndarray,
                 margin_bounds: np.ndarray, corr: np.ndarray, corr_bound: float, free_probabilities: bool):
        self.n, self.s = z0.shape
        self.z0 = z0
        self.p0 = p0
        self.fitted = fitted
        self.nf = len(fitted)
        self.free_probabilities = free_probabilities
        self.goal = np.column_stack([np.zeros(self.nf), np.ones(self.nf), target[:, 2], target[:, 3]])
        # A residual of 1 / (2 bound) per unit of difference: the root mean
        # square of four is within the bound when their sum of squares is at most 1.
        self.moment_scale = np.ones((self.nf, 4)) / (2 * margin_bounds[:, None])
        self.rows, self.cols = np.tril_indices(self.n, -1)
        keep = np.isin(self.rows, fitted) | np.isin(self.cols, fitted)
        self.rows, self.cols = self.rows[keep], self.cols[keep]
        pairs = self.n * (self.n - 1) / 2
        self.corr_scale = 1.0 / (corr_bound * math.sqrt(pairs)) if pairs else 0.0
        self.corr_target = corr[self.rows, self.cols]
        self.column = np.full(self.n, -1)
        self.column[fitted] = np.arange(self.nf) * self.s
        self.n_values = self.nf * self.s
        self.n_params = self.n_values + (self.s if free_probabilities else 0)
        self.evaluations = 0
        self.start = np.concatenate([z0[fitted].ravel(),
                                     np.log(np.maximum(p0, SMALLEST_PROBABILITY))
                                     if free_probabilities else np.zeros(0)])

    def unpack(self, params: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        z = self.z0.copy()
        z[self.fitted] = params[:self.n_values].reshape(self.nf, self.s)
        if not self.free_probabilities:
            return z, self.p0
        theta = params[self.n_values:]
        e = np.exp(theta - np.max(theta))
        return z, e / np.sum(e)

    def _parts(self, params: np.ndarray) -> Any:
        z, p = self.unpack(params)
        mu = z @ p
        c = z - mu[:, None]
        c2 = (c * c) @ p
        c3 = (c * c * c) @ p
        c4 = (c * c * c * c) @ p
        sd = np.sqrt(c2)
        return z, p, c, c2, c3, c4, sd

    def residuals(self, params: np.ndarray) -> np.ndarray:
        r = self._residuals(params)
        self.evaluations += 1
        n_targets = len(r) - self.n_params
        if float(np.sum(r[:n_targets] ** 2)) <= GOOD_ENOUGH:
            raise _WithinBounds(params.copy())
        return r

    def _residuals(self, params: np.ndarray) -> np.ndarray:
        z, p, c, c2, c3, c4, sd = self._parts(params)
        f = self.fitted
        moments = np.column_stack([z[f] @ p, sd[f], c3[f] / c2[f]**1.5, c4[f] / (c2[f] * c2[f])])
        r_moments = (moments - self.goal) * self.moment_scale
        i, j = self.rows, self.cols
        r_corr = (np.sum(c[i] * c[j] * p, axis=1) / (sd[i] * sd[j]) - self.corr_target) * self.corr_scale
        anchor = ANCHOR_WEIGHT * (params - self.start)
        return np.concatenate([r_moments.ravel(), r_corr, anchor])

    def jacobian(self, params: np.ndarray) -> np.ndarray:
        z, p, c, c2, c3, c4, sd = self._parts(params)
        s, f, nf = self.s, self.fitted, self.nf
        n_rows = 4 * nf + len(self.rows) + self.n_params
        jac = np.zeros((n_rows, self.n_params))
        cf, c2f, c3f, c4f, sdf = c[f], c2[f][:, None], c3[f][:, None], c4[f][:, None], sd[f][:, None]
        # Derivatives of the central moments in the values (each row only in its own values).
        d_c2 = 2 * p * cf
        d_c3 = 3 * p * (cf * cf - c2f)
        d_c4 = 4 * p * (cf * cf * cf - c3f)
        d_values = np.stack([np.broadcast_to(p, cf.shape), d_c2 / (2 * sdf),
                             d_c3 / c2f**1.5 - 1.5 * c3f / c2f**2.5 * d_c2,
                             d_c4 / (c2f * c2f) - 2 * c4f / (c2f * c2f * c2f) * d_c2], axis=1)
        d_values = d_values * self.moment_scale[:, :, None]
        columns = np.arange(s)
        for a in range(nf):
            jac[4 * a:4 * a + 4, a * s:(a + 1) * s] = d_values[a]
        i, j = self.rows, self.cols
        base = 1.0 / (sd[i] * sd[j])
        r = np.sum(c[i] * c[j] * p, axis=1) * base
        first = 4 * nf
        for side, other in ((i, j), (j, i)):
            d = (p * c[other] * base[:, None] - (r / c2[side])[:, None] * p * c[side]) * self.corr_scale
            free = self.column[side] >= 0
            rows = first + np.flatnonzero(free)
            jac[rows[:, None], self.column[side][free][:, None] + columns] = d[free]
        if self.free_probabilities:
            # Derivatives in the probabilities themselves, then through the
            # softmax: d/dtheta_t = p_t (g_t - sum_s p_s g_s).
            g_moments = np.stack([z[f], cf * cf / (2 * sdf),
                                  (cf * cf * cf - 3 * c2f * z[f]) / c2f**1.5 - 1.5 * c3f / c2f**2.5 * cf * cf,
                                  (cf**4 - 4 * c3f * z[f]) / (c2f * c2f) - 2 * c4f / (c2f * c2f * c2f) * cf * cf],
                                 axis=1) * self.moment_scale[:, :, None]
            g_corr = (c[i] * c[j] * base[:, None]
                      - r[:, None] * (c[i] * c[i] / (2 * c2[i])[:, None] + c[j] * c[j] / (2 * c2[j])[:, None]))
            g = np.vstack([g_moments.reshape(4 * nf, s), g_corr * self.corr_scale])
            jac[:first + len(i), self.n_values:] = p * (g - (g @ p)[:, None])
        jac[first + len(i):, :] = ANCHOR_WEIGHT * np.eye(self.n_params)
        return jac


def polish(scenarios: np.ndarray, probabilities: np.ndarray, margins: Sequence[Margin], corr: np.ndarray,
           margin_bounds: np.ndarray, corr_bound: float, *, free_probabilities: bool = False,
           fixed_ratios: Optional[np.ndarray] = None, seed: int = 0,
           ) -> Tuple[np.ndarray, np.ndarray, PolishOutcome]:
    """Fits scenarios (scenarios x variables, target units) and, with
    ``free_probabilities``, their probabilities to the targets; returns
    the better of the fit and the start, with the outcome.

    ``margin_bounds`` and ``corr_bound`` are the bounds in force;
    ``fixed_ratios`` gives the distribution margins' error / bound, which
    the polish leaves as they are. With a distribution margin the
    probabilities stay as given. A fit that ends outside the bounds is
    tried again from the start's values moved at random, drawn from
    ``seed`` (the run's seed), up to ``MAX_STARTS`` fits in all.
    """
    x = np.asarray(scenarios, dtype=float)
    p0 = np.asarray(probabilities, dtype=float)
    corr = np.asarray(corr, dtype=float)
    bounds = np.asarray(margin_bounds, dtype=float)
    n_vars = x.shape[1]
    fitted = np.array([j for j in range(n_vars) if _is_fitted(margins[j])], dtype=int)
    has_distribution = len(fitted) < n_vars
    free_probabilities = bool(free_probabilities) and not has_distribution
    handled = LEFT_AS_THEY_WERE if has_distribution else NO_DISTRIBUTION_MARGINS
    start_ratio = worst_ratio(*node_ratios(x, p0, margins, corr, bounds, corr_bound, fixed_ratios))
    if len(fitted) == 0:
        return x, p0, PolishOutcome(False, False, start_ratio, start_ratio, False, handled,
                                    message="no moments margin to fit")

    target = np.array([margins[j].target_moments() for j in fitted], dtype=float)
    mean = np.zeros(n_vars)
    sd = np.ones(n_vars)
    mean[fitted], sd[fitted] = target[:, 0], target[:, 1]
    z0 = ((x - mean) / sd).T
    random = np.random.default_rng(np.random.SeedSequence([int(seed), RESTART_KEY]))
    best: Optional[Tuple[float, np.ndarray, np.ndarray]] = None
    evaluations = 0
    message = ""
    for start in range(MAX_STARTS):
        moved = z0.copy()
        if start > 0:
            moved[fitted] += RESTART_WIDTH * random.standard_normal((len(fitted), x.shape[0]))
        fit = _Fit(moved, p0, fitted, target, bounds[fitted], corr, corr_bound, free_probabilities)
        values, probs, message = _fitted(fit, fitted, sd, mean, x)
        evaluations += fit.evaluations
        ratio = math.inf
        if np.all(np.isfinite(values)) and np.all(np.isfinite(probs)):
            ratio = worst_ratio(*node_ratios(values, probs, margins, corr, bounds, corr_bound, fixed_ratios))
        if best is None or ratio < best[0]:
            best = (ratio, values, probs)
        if ratio <= 1:
            break
    assert best is not None
    ratio, values, probs = best
    if ratio < start_ratio:
        return values, probs, PolishOutcome(True, True, start_ratio, ratio, free_probabilities, handled,
                                            evaluations, start + 1, message)
    return x, p0, PolishOutcome(True, False, start_ratio, start_ratio, free_probabilities, handled, evaluations,
                                start + 1, message)


def _fitted(fit: _Fit, fitted: np.ndarray, sd: np.ndarray, mean: np.ndarray,
            x: np.ndarray) -> Tuple[np.ndarray, np.ndarray, str]:
    """One least-squares fit: the values in target units, each fitted
    variable brought to its target mean and deviation exactly (as the
    program brings its own), the probabilities, and why the fit stopped."""
    from scipy.optimize import least_squares

    with np.errstate(all="ignore"):
        try:
            solution = least_squares(fit.residuals, fit.start, jac=fit.jacobian, method="lm",
                                     max_nfev=MAX_EVALUATIONS)
            params, message = solution.x, str(solution.message)
        except _WithinBounds as done:
            params, message = done.params, "within the bounds"
        except (ValueError, np.linalg.LinAlgError) as e:
            params, message = fit.start, f"fit failed: {e}"
        z, p = fit.unpack(params)
        zf = z[fitted]
        m = zf @ p
        spread = np.sqrt(((zf - m[:, None]) ** 2) @ p)
        z[fitted] = (zf - m[:, None]) / spread[:, None]
        values = x.copy()
        values[:, fitted] = z[fitted].T * sd[fitted] + mean[fitted]
    return values, p, message


def polish_result(result: Any, free_probabilities: bool = False) -> Any:
    """The Result of a run after the polish: a run that met its bounds as
    it is, with an outcome that did not run; any other polished, its
    scenarios, probabilities, convergence and errors in target units those
    that the polish returned."""

    margins = list(result.margins)
    bounds = np.asarray(result.margin_bounds, dtype=float)
    # A distribution margin, which the polish leaves as it is, is within its
    # bound when the iterations and the values as written both met it.
    with np.errstate(divide="ignore", invalid="ignore"):
        fixed = np.maximum(np.asarray(result.standardized_margin_errors, dtype=float),
                           np.asarray(result.target_margin_errors, dtype=float)) / bounds
    has_distribution = any(not _is_fitted(m) for m in margins)
    handled = LEFT_AS_THEY_WERE if has_distribution else NO_DISTRIBUTION_MARGINS
    if result.converged:
        ratio = worst_ratio(*node_ratios(result.scenarios, result.probabilities, margins, result.corr, bounds,
                                         result.corr_bound_in_force, fixed))
        outcome = PolishOutcome(False, False, ratio, ratio, False, handled, message="the run met its bounds")
        return dataclasses.replace(result, polish=outcome)
    scenarios, probabilities, outcome = polish(result.scenarios, result.probabilities, margins, result.corr, bounds,
                                               result.corr_bound_in_force, free_probabilities=free_probabilities,
                                               fixed_ratios=fixed, seed=result.seed)
    if not outcome.kept:
        return dataclasses.replace(result, polish=outcome, converged=outcome.ratio <= 1)
    weights = probabilities if outcome.free_probabilities or not result.equal_probabilities else None
    errors = np.array([stats.margin_error(m, scenarios[:, j], weights) if _is_fitted(m)
                       else result.target_margin_errors[j] for j, m in enumerate(margins)], dtype=float)
    corr_error = stats.corr_error(stats.weighted_corr(scenarios, weights), np.asarray(result.corr, dtype=float))
    return dataclasses.replace(
        result, scenarios=scenarios, probabilities=probabilities,
        equal_probabilities=result.equal_probabilities and not outcome.free_probabilities,
        converged=outcome.ratio <= 1, margin_error=float(np.sum(errors) / len(errors)), corr_error=corr_error,
        target_margin_errors=errors, polish=outcome)


class CountWarning(ConvergenceWarning):
    """A number of scenarios (children per node) is unlikely to meet the
    targets; the message names one that works. Given before any run."""


# Shares of nodes within bounds measured by bench/trees.py (docs/trees.md),
# the same in whatever units the targets are written: with free
# probabilities the polish met the bounds at every count above the floor;
# with equal probabilities it needed about a quarter more values than
# targets and kurtosis targets well below the most that equally likely
# values can have; the heuristic alone about 2.3 times as many values as
# targets.
POLISH_EQUAL_VALUES_PER_TARGET = 1.25
POLISH_EQUAL_KURTOSIS_SHARE = 0.6
HEURISTIC_VALUES_PER_TARGET = 2.3


def n_targets(n_vars: int) -> int:
    """Four moments per variable and a correlation per pair."""
    return 4 * n_vars + n_vars * (n_vars - 1) // 2


def free_values(n_vars: int, n_scen: int, polish: bool, free_probabilities: bool) -> int:
    """The values a run may move: the scenarios' values, and the
    probabilities (less their sum) when the polish fits them."""
    return n_scen * n_vars + (n_scen - 1 if polish and free_probabilities else 0)


def equal_kurtosis_cap(n_scen: int) -> float:
    """The largest kurtosis of n_scen equally likely values."""
    return (n_scen * n_scen - 3 * n_scen + 3) / (n_scen - 1)


def count_works(n_vars: int, n_scen: int, *, polish: bool, free_probabilities: bool,
                max_kurtosis: float = 3.0) -> bool:
    """Whether n_scen scenarios are likely to meet the targets of n_vars
    variables whose largest kurtosis target is ``max_kurtosis``."""
    targets = n_targets(n_vars)
    if n_scen < 4 or (n_vars > 1 and n_scen <= n_vars):
        return False
    if free_values(n_vars, n_scen, polish, free_probabilities) <= targets:
        return False
    if polish and free_probabilities:
        return True
    if polish:
        return (n_scen * n_vars >= POLISH_EQUAL_VALUES_PER_TARGET * targets
                and max_kurtosis <= POLISH_EQUAL_KURTOSIS_SHARE * equal_kurtosis_cap(n_scen))
    return n_scen * n_vars >= HEURISTIC_VALUES_PER_TARGET * targets


def count_that_works(n_vars: int, *, polish: bool, free_probabilities: bool, max_kurtosis: float = 3.0) -> int:
    """The smallest count that works."""
    n_scen = max(4, n_vars + 1)
    while not count_works(n_vars, n_scen, polish=polish, free_probabilities=free_probabilities,
                          max_kurtosis=max_kurtosis):
        n_scen += 1
    return n_scen


def count_advice(n_vars: int, n_scen: int, *, polish: bool, free_probabilities: bool, max_kurtosis: float = 3.0,
                 what: str = "scenarios") -> Optional[str]:
    """Why n_scen scenarios (``what`` names them) are unlikely to meet the
    targets, with a count that works; None when they are likely to."""
    if count_works(n_vars, n_scen, polish=polish, free_probabilities=free_probabilities,
                   max_kurtosis=max_kurtosis):
        return None
    if n_scen < 4 or (n_vars > 1 and n_scen <= n_vars):
        return None  # refused outright elsewhere
    how = ("with the polish and free probabilities" if polish and free_probabilities
           else "with the polish, equally likely" if polish else "equally likely, without the polish")
    free = free_values(n_vars, n_scen, polish, free_probabilities)
    targets = n_targets(n_vars)
    pairs = n_vars * (n_vars - 1) // 2
    if free <= targets:
        reason = (f"{free} free values against {targets} targets (4 moments per variable and {pairs} "
                  f"correlation{'s' if pairs != 1 else ''}) leave none free to move")
    else:
        reason = "in measured runs that few met the bounds in fewer than 9 of 10 nodes"
    works = count_that_works(n_vars, polish=polish, free_probabilities=free_probabilities,
                             max_kurtosis=max_kurtosis)
    best = count_that_works(n_vars, polish=True, free_probabilities=True, max_kurtosis=max_kurtosis)
    text = f"{n_scen} {what} ({how}) are unlikely to meet the targets of {n_vars} variables: {reason}; {works} work"
    if not (polish and free_probabilities) and best <= n_scen:
        text += f" (the polish with free probabilities meets them at {n_scen})"
    return text


def largest_kurtosis(margins: Sequence[Margin]) -> float:
    """The largest kurtosis target of the moments margins (3 without any)."""
    values = [float(m.target_moments()[3]) for m in margins if _is_fitted(m)]
    return max(values) if values else 3.0
