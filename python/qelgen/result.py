"""The result of a run: its scenarios and the program's account of it."""

from __future__ import annotations

import dataclasses
import html
import math
import os
import shlex
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np

from .margins import Margin, describe

if TYPE_CHECKING:
    from .polish import PolishOutcome


@dataclasses.dataclass(frozen=True)
class TrialSummary:
    """One trial of a run, as the program's summary gives it: its number
    (from 1), the iterations that reached the convergence test, whether it
    converged or was abandoned (the correlation matrix of its scenarios
    became singular), and the errors its last convergence test compared with
    the bounds, in standardized units (nan when no iteration got there):
    the average over the margins and the correlation error. ``collapsed``:
    the trial was given up because a variable's values could not be
    standardized (all equal, or not all finite numbers)."""

    trial: int
    iterations: int
    converged: bool
    abandoned: bool
    standardized_margin_error: float
    standardized_corr_error: float
    collapsed: bool = False


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Result:
    """One run of the program, built once from what the run gave.

    ``scenarios`` has one row per scenario and one column per variable,
    named by ``names``. ``inputs`` holds the input files by name;
    ``write_inputs(dir)`` puts them into a directory in which
    ``command_line`` repeats the run exactly. ``seed`` is the seed the
    program ran with, as its summary records it (drawn for the run when none
    was given): ``generate(..., seed=result.seed)`` repeats the run.
    ``to_frame()`` gives the scenarios as a pandas DataFrame, and
    ``np.asarray(result)`` as an array. ``program_report`` is the program's
    report (its standard output), ``messages`` its standard error;
    ``qelgen.report(result)`` makes the HTML report.

    The program's summary (``summary``, its JSON document) gives every other
    field. The final errors come in two kinds, which differ, so that a run
    may converge and still end with an error in target units above its
    bound:

    - errors in target units, of the scenarios as returned (after each
      variable was brought to its target mean and standard deviation), as
      the report's last lines print them: ``margin_error`` (the average over
      the margins, "Final error of margs"), ``target_margin_errors`` (one
      per margin) and ``corr_error`` ("Final multivar error");
    - standardized errors, those the convergence test of the last
      iteration of the last trial compared with the bounds, before that
      scaling: ``standardized_margin_errors`` (one per margin),
      ``standardized_margin_error`` (their average) and
      ``standardized_corr_error``; ``margin_ratios`` and ``corr_ratio``
      divide them by the bounds in force, ``margin_bounds`` and
      ``corr_bound_in_force``.

    ``converged`` is the program's verdict, taken from its summary and not
    judged again here: every ratio was at most 1, and the scenarios as
    returned still meet every bound in the bound's own units (a moments
    margin's values standardized by the target mean and standard deviation;
    the final scaling refits each sample to its target's mean and standard
    deviation, which can take a CDF margin's error above its bound). It does
    not depend on the units of the targets, while a moments margin's error
    in target units does: it divides by the target standard deviation.

    ``margin_bound`` and ``corr_bound`` are the bounds as given (None: the
    program's defaults). ``trial_summaries`` has a ``TrialSummary`` per
    trial, ``trials_run`` counts them and ``iterations`` is the last one's.
    ``threads`` is the thread count asked for (None: the program's
    default), ``threads_used`` the one the program ran with, and
    ``elapsed`` the seconds its trials took.

    ``polish`` is the outcome of the polish (``generate(..., polish=True)``,
    see ``qelgen.polish``), None when none was asked for. When the polish
    ran, the scenarios and probabilities are those it returned, and so are
    ``converged`` (every ratio of the returned scenarios at most 1), the
    errors in target units and their average; the standardized errors stay
    those of the program's last convergence test.

    Kurtosis, in ``moments()`` as everywhere in the package, is the plain
    fourth standardized moment (3 for a normal), not scipy's excess kurtosis.
    """

    scenarios: np.ndarray
    probabilities: np.ndarray
    converged: bool
    margin_error: float
    corr_error: float
    program_report: str
    messages: str
    command: List[str]
    inputs: Dict[str, str]
    margins: List[Margin]
    corr: np.ndarray
    seed: int
    trials_run: int
    iterations: int
    equal_probabilities: bool = True
    margin_bound: Optional[float] = None
    corr_bound: Optional[float] = None
    names: Tuple[str, ...] = ()
    threads: Optional[int] = None
    target_margin_errors: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    standardized_margin_errors: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    standardized_margin_error: float = math.nan
    standardized_corr_error: float = math.nan
    margin_bounds: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    corr_bound_in_force: float = math.nan
    trial_summaries: Tuple[TrialSummary, ...] = ()
    threads_used: Optional[int] = None
    elapsed: float = math.nan
    summary: Dict[str, Any] = dataclasses.field(default_factory=dict)
    polish: Optional["PolishOutcome"] = None

    def __post_init__(self) -> None:
        if not self.names:
            object.__setattr__(self, "names", default_names(self.scenarios.shape[1]))

    @property
    def report(self) -> str:
        """Former name of ``program_report``; it hid ``qelgen.report()``."""
        warnings.warn("Result.report is deprecated and goes in the next release: use Result.program_report for "
                      "the program's report, qelgen.report(result) for the HTML report", FutureWarning, stacklevel=2)
        return self.program_report

    def __array__(self, dtype: Any = None) -> np.ndarray:
        """The scenarios, one row per scenario: ``np.asarray(result)``."""
        return self.scenarios if dtype is None else self.scenarios.astype(dtype)

    @property
    def margin_ratios(self) -> np.ndarray:
        """Each margin's standardized error divided by its bound in force."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return self.standardized_margin_errors / self.margin_bounds

    @property
    def corr_ratio(self) -> float:
        """The standardized correlation error divided by its bound in force."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return float(np.float64(self.standardized_corr_error) / np.float64(self.corr_bound_in_force))

    @property
    def command_line(self) -> str:
        return shlex.join(self.command)

    @property
    def n_scen(self) -> int:
        return int(self.scenarios.shape[0])

    @property
    def n_vars(self) -> int:
        return int(self.scenarios.shape[1])

    def write_inputs(self, directory: Union[str, "os.PathLike[str]"]) -> Path:
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        for name, text in self.inputs.items():
            (directory / name).write_text(text, encoding="ascii")
        return directory

    @property
    def _weights(self) -> Optional[np.ndarray]:
        """The scenario weights of the statistics: None when equally likely."""
        return None if self.equal_probabilities else self.probabilities

    def moments(self) -> Any:
        """Achieved mean, sd, skewness, kurtosis per variable (N x 4),
        probability-weighted as the program measures them; the kurtosis is
        the plain fourth standardized moment (3 for a normal).

        Where the variables were named (a dict of margins, ``names=``, a
        labelled ``corr`` or a data frame), a pandas DataFrame with a row
        per variable and the columns mean, sd, skewness, kurtosis; else a
        numpy array (as without pandas)."""
        from .stats import MOMENT_NAMES, weighted_moments

        values = weighted_moments(self.scenarios, self._weights)
        if self.names == default_names(self.n_vars):
            return values
        try:
            import pandas as pd
        except ImportError:
            return values
        return pd.DataFrame(values, index=pd.Index(self.names, name="variable"), columns=list(MOMENT_NAMES))

    def target_moments(self) -> np.ndarray:
        """The targets' mean, sd, skewness and kurtosis per variable (N x 4),
        kurtosis plain: a scipy distribution's own moments (inf where
        infinite, nan where undefined), not those of the quantiles that
        stand in for it; a sample's moments for data."""
        return np.array([m.target_moments() for m in self.margins], dtype=float).reshape(-1, 4)

    def moment_misses(self) -> np.ndarray:
        """How far each achieved moment is from its target (N x 4, achieved
        minus target): the mean and the sd in units of the target sd,
        skewness and kurtosis absolute; nan where the target moment is
        infinite or undefined. ``missed_moments()`` compares them with a
        tolerance."""
        from .stats import moment_misses, weighted_moments

        return moment_misses(weighted_moments(self.scenarios, self._weights), self.target_moments())

    def missed_moments(self, tolerance: Optional[float] = None) -> np.ndarray:
        """Where a moment misses its target by more than ``tolerance``
        (booleans, N x 4; default ``qelgen.MOMENT_TOLERANCE``, in the units
        of ``moment_misses()``)."""
        from .stats import MOMENT_TOLERANCE, missed_moments

        return missed_moments(self.moment_misses(), MOMENT_TOLERANCE if tolerance is None else tolerance)

    def achieved_corr(self) -> np.ndarray:
        from .stats import weighted_corr

        return weighted_corr(self.scenarios, self._weights)

    def to_frame(self, probability: str = "probability") -> Any:
        """The scenarios as a pandas DataFrame: one column per variable,
        named by ``names``, and nothing else, so that ``frame.corr()`` and
        ``frame.describe()`` are the variables' own. The scenario
        probabilities stay apart, in ``frame.attrs["probabilities"]`` (a
        Series named ``probability`` on the frame's index) as in
        ``probabilities``."""
        import pandas as pd

        frame = pd.DataFrame(self.scenarios, columns=list(self.names))
        frame.attrs["probabilities"] = pd.Series(self.probabilities, index=frame.index, name=probability)
        return frame

    def __repr__(self) -> str:
        state = "converged" if self.converged else f"not converged in {self.trials_run} trials"
        return (f"<qelgen.Result: {self.n_scen} scenarios x {self.n_vars} variables, {state}, "
                f"margin error {self.margin_error:.4g}, correlation error {self.corr_error:.4g}, seed {self.seed}>")

    def _repr_html_(self) -> str:
        e = html.escape
        state = "yes" if self.converged else f"no ({self.trials_run} trials)"
        rows = [("scenarios", f"{self.n_scen} x {self.n_vars} variables"), ("converged", state),
                ("final errors (target units)",
                 f"marginal {self.margin_error:.4g}, correlations {self.corr_error:.4g}"),
                ("seed", str(self.seed))]
        parts = ["<table><tbody>"]
        parts += [f"<tr><th style='text-align:left'>{e(k)}</th><td style='text-align:left'>{e(v)}</td></tr>"
                  for k, v in rows]
        parts.append("</tbody></table>")
        from .stats import MOMENT_NAMES, MOMENT_TOLERANCE, weighted_moments

        achieved = weighted_moments(self.scenarios, self._weights)
        target = self.target_moments()
        missed = self.missed_moments()
        shown = min(self.n_vars, _HTML_ROWS)
        parts.append("<table><thead><tr><th>variable</th><th>target</th>"
                     + "".join(f"<th>{name}<br>target</th><th>{name}<br>achieved</th>" for name in MOMENT_NAMES)
                     + "</tr></thead><tbody>")
        marked = "background:#ffe9a8"
        for j in range(shown):
            cells = "".join(f"<td>{t:.4g}</td><td style='{marked if hit else ''}'>{a:.4g}</td>"
                            for t, a, hit in zip(target[j], achieved[j], missed[j]))
            parts.append(f"<tr><td>{e(self.names[j])}</td><td>{e(describe(self.margins[j]))}</td>{cells}</tr>")
        if shown < self.n_vars:
            parts.append(f"<tr><td colspan='10'>... and {self.n_vars - shown} more variables</td></tr>")
        parts.append("</tbody></table>")
        n_missed = int(np.sum(np.any(missed, axis=1)))
        if n_missed:
            parts.append(f"<p>{n_missed} of {self.n_vars} variables with a moment off its target by more than "
                         f"{MOMENT_TOLERANCE:g} (marked; mean and sd in units of the target sd): see "
                         "<code>moment_misses()</code>.</p>")
        return "".join(parts)


# Variables listed in a Result's HTML table.
_HTML_ROWS = 12


def default_names(n_vars: int) -> Tuple[str, ...]:
    return tuple(f"x{j + 1}" for j in range(n_vars))


def used_probabilities(probs: Optional[np.ndarray], n_scen: int) -> np.ndarray:
    """The probabilities as the program uses them: rescaled unless they
    already sum to 1 within 1e-5."""
    if probs is None:
        return np.full(n_scen, 1.0 / n_scen)
    total = probs.sum()
    return probs / total if abs(total - 1) > 1e-5 else probs.copy()
