"""Runs the qelgen program through its files.

Each run writes the inputs into a fresh temporary directory, calls the
program there with an explicit seed, reads the scenarios back and keeps the
exact command line with the input files, so that any run can be repeated by
hand.
"""

from __future__ import annotations

import contextlib
import contextvars
import dataclasses
import functools
import html
import json
import math
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import warnings
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
from concurrent.futures import wait as futures_wait
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _version, files
from .margins import Empirical, InvalidParameters, Margin, as_margin, describe

if TYPE_CHECKING:
    from .polish import PolishOutcome

ENV_BINARY = "QELGEN_BIN"
# The source tree's build directory, for use straight from a checkout.
SOURCE_TREE_BINARY = Path(__file__).resolve().parent.parent.parent / "build" / "qelgen"
# The program installed together with this package (cmake --install), if it was.
INSTALLED_BINARY = (
    Path(os.path.normpath(Path(__file__).resolve().parent / str(_version.INSTALLED_BINARY)))
    if _version.INSTALLED_BINARY
    else None
)

# The scenarios with every bit, beside the output file's six digits.
NPY_FILE = "out_scen.npy"
# The program's own account of the run: trials, errors, seed, threads, time.
SUMMARY_FILE = "summary.json"
PROBS_FILE = "probabilities.txt"
START_FILE = "start.txt"
DATA_FILE = "data.txt"

# Seeds are passed through the program's int conversion.
MAX_SEED = 2**31 - 1


class QelgenError(RuntimeError):
    """The program ended with a failure; ``message`` is its own message."""

    def __init__(self, message: str, returncode: Optional[int] = 1, command: Optional[List[str]] = None,
                 stdout: str = "", stderr: str = ""):
        super().__init__(message)
        self.message = message
        self.returncode = returncode
        self.command = command
        self.stdout = stdout
        self.stderr = stderr

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.returncode, self.command, self.stdout, self.stderr))

    @property
    def log(self) -> str:
        """The program's whole output of the run: its standard output, then
        its standard error."""
        return "".join(text if text.endswith("\n") else text + "\n" for text in (self.stdout, self.stderr) if text)


class NotPositiveDefinite(QelgenError):
    """The target correlation matrix is not positive definite: the
    program's Cholesky factorization would fail, so it is not run.
    ``check_report`` is the CheckReport of ``qelgen.check`` on the targets
    (``check_report.nearest`` the nearest correlation matrix)."""

    def __init__(self, message: str, check_report: Any = None):
        super().__init__(message, returncode=None)
        self.check_report = check_report

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.check_report))


class BinaryNotFoundError(FileNotFoundError):
    """No qelgen program was found; the message says where we looked."""


class ConvergenceWarning(UserWarning):
    """No trial of a run met the error bounds."""


def find_binary(binary: Union[None, str, "os.PathLike[str]"] = None) -> str:
    """The absolute path of the qelgen program to run.

    Looks at ``binary``, then the environment variable QELGEN_BIN, then the
    program beside this package: the one installed with it (its prefix's
    ``bin/qelgen``), else the one built in its source tree
    (``build/qelgen``); only then at ``qelgen`` on the PATH, so that a
    checkout's package runs its own checkout's program.
    """
    if binary is not None:
        return _executable(os.fspath(binary), "binary= argument")
    from_env = os.environ.get(ENV_BINARY)
    if from_env:
        return _executable(from_env, f"environment variable {ENV_BINARY}")
    for candidate in (INSTALLED_BINARY, SOURCE_TREE_BINARY):
        if candidate is not None and os.access(candidate, os.X_OK) and candidate.is_file():
            return str(candidate)
    on_path = shutil.which("qelgen")
    if on_path:
        return os.path.abspath(on_path)
    places = " and ".join(str(path) for path in (INSTALLED_BINARY, SOURCE_TREE_BINARY) if path is not None)
    raise BinaryNotFoundError(
        "qelgen program not found. Looked at: the binary= argument (not given); "
        f"the environment variable {ENV_BINARY} (not set); "
        f"{places} (no such executable); 'qelgen' on the PATH (not found). Build it with "
        "'cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target qelgen' "
        f"or set {ENV_BINARY}."
    )


def _executable(name: str, source: str) -> str:
    path = name if os.sep in name else (shutil.which(name) or name)
    path = os.path.abspath(path)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise BinaryNotFoundError(f"qelgen program not found: {path} (from the {source}) is no executable file")
    return path


@dataclasses.dataclass(frozen=True)
class TrialSummary:
    """One trial of a run, as the program's summary gives it: its number
    (from 1), the iterations that reached the convergence test, whether it
    converged or was abandoned (the correlation matrix of its scenarios
    became singular), and the errors its last convergence test compared with
    the bounds, in standardized units (nan when no iteration got there):
    the average over the margins and the correlation error."""

    trial: int
    iterations: int
    converged: bool
    abandoned: bool
    standardized_margin_error: float
    standardized_corr_error: float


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


def _check_names(names: Any, n_vars: int) -> Tuple[str, ...]:
    if names is None:
        return default_names(n_vars)
    if isinstance(names, str):
        raise ValueError("names must be a sequence of names, one per variable, not a single text")
    names = tuple(str(name) for name in names)
    if len(names) != n_vars:
        raise ValueError(f"names must hold {n_vars} names (one per variable), not {len(names)}")
    seen = set()
    for name in names:
        if not name:
            raise ValueError("names must not be empty")
        if name in seen:
            raise ValueError(f"names must differ: {name!r} is given twice")
        seen.add(name)
    return names


def _margins_and_names(margins: Any, names: Any) -> Tuple[List[Margin], Tuple[str, ...]]:
    """The margins as a list, and their names: a mapping's keys, or names=."""
    if isinstance(margins, Mapping):
        if names is not None:
            raise ValueError("give the names either as the keys of a dict of margins or as names=, not both")
        names = list(margins.keys())
        margins = list(margins.values())
    else:
        margins = list(margins)
    if not margins:
        raise ValueError("at least one margin is needed")
    checked = []
    for i, margin in enumerate(margins):
        try:
            checked.append(as_margin(margin))
        except ValueError as e:
            raise ValueError(f"margin {i + 1}: {e}") from None
    return checked, _check_names(names, len(checked))


def _check_count(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return int(value)


def _check_bound(value: Any, name: str) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    if not (np.isfinite(value) and value >= 0):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}")
    return value


def _check_timeout(value: Any) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    if not value > 0:
        raise ValueError(f"timeout must be a positive number of seconds, not {value!r}")
    return value


SeedLike = Union[None, int, np.integer, np.random.SeedSequence, np.random.Generator]


def program_seed(seed: SeedLike) -> int:
    """The program's seed (0 to 2**31 - 1) for a seed as numpy users give it.

    An int is taken as it is. A ``numpy.random.SeedSequence`` gives the first
    32-bit word of its state, shifted right by one bit: the same sequence
    always gives the same seed. A ``numpy.random.Generator`` draws the seed
    (and so advances). None draws one from the system's entropy.
    """
    if seed is None:
        return secrets.randbelow(MAX_SEED + 1)
    if isinstance(seed, np.random.SeedSequence):
        return int(seed.generate_state(1, dtype=np.uint32)[0]) >> 1
    if isinstance(seed, np.random.Generator):
        return int(seed.integers(0, MAX_SEED, endpoint=True))
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise ValueError(f"seed must be an int, a numpy SeedSequence or a numpy Generator, not {seed!r}")
    seed = _check_count(seed, "seed", 0)
    if seed > MAX_SEED:
        raise ValueError(f"seed must be at most {MAX_SEED}, not {seed}")
    return seed


# The root of many runs' seeds: an int, or a SeedSequence that spawns them.
RootSeed = Union[int, np.random.SeedSequence]


def root_seed(seed: SeedLike) -> RootSeed:
    """The root of a set of runs' seeds (a tree's nodes, a stability study's
    repeats): a non-negative int as given (None draws one), a SeedSequence as
    given; a Generator draws an int (and advances)."""
    if seed is None or isinstance(seed, np.random.Generator):
        return program_seed(seed)
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a non-negative int, a numpy SeedSequence or a numpy Generator, not {seed!r}")
    return int(seed)


def _check_threads(threads: Any, local: bool = True) -> Optional[int]:
    """A thread count of the program; one for this machine (``local``) is
    at most the cores this process may run on, since more only slow the run
    down."""
    if threads is None:
        return None
    threads = _check_count(threads, "threads", 1)
    cores = available_cores()
    if local and threads > cores:
        raise ValueError(f"threads must be at most the number of cores ({cores}), not {threads}")
    return threads


def _finite_array(value: Any, name: str, ndim: int) -> np.ndarray:
    try:
        array = np.array(value, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be an array of numbers") from None
    if array.ndim != ndim:
        raise ValueError(f"{name} must be a {ndim}-d array, not of shape {array.shape}")
    if not np.all(np.isfinite(array)):
        bad = tuple(int(i) + 1 for i in np.argwhere(~np.isfinite(array))[0])
        where = f"entry {bad[0]}" if ndim == 1 else f"entry ({', '.join(map(str, bad))})"
        raise ValueError(f"{name} must hold finite numbers only: {where} is {array[tuple(i - 1 for i in bad)]}")
    return array


def _check_corr(corr: Any, n_vars: int, names: Optional[Sequence[str]]) -> np.ndarray:
    from .checks import corr_problems

    corr = _finite_array(corr, "corr", 2)
    if corr.shape != (n_vars, n_vars):
        raise ValueError(f"corr must be {n_vars} x {n_vars} for {n_vars} margins, "
                         f"not {corr.shape[0]} x {corr.shape[1]}")
    problems = corr_problems(corr, names)
    if problems:
        raise ValueError(f"corr is no correlation matrix: {problems[0]}")
    return corr


def _targets(margins: Any, corr: Any, names: Any) -> Tuple[List[Margin], np.ndarray, Tuple[str, ...]]:
    """The margins, the correlation matrix in their order and the names, all
    checked: a labelled matrix matched to the margins' names (or naming
    margins that carry none), and the matrix positive definite as the
    program's factorization needs it."""
    from .checks import align_corr

    named = names is not None or isinstance(margins, Mapping)
    margins, names = _margins_and_names(margins, names)
    n_vars = len(margins)
    corr, labels = align_corr(corr, names if named else None)
    shown = None if labels is None and names == default_names(n_vars) else labels
    corr = _check_corr(corr, n_vars, shown)
    if labels is not None:
        names = _check_names(labels, n_vars)
    _check_positive_definite(margins, corr, shown)
    return margins, corr, names


def _check_positive_definite(margins: List[Margin], corr: np.ndarray, names: Optional[Sequence[str]]) -> None:
    """Raises NotPositiveDefinite, with the check's findings in brief,
    where the program's factorization would fail."""
    from .checks import _entry_namer, _namer, check, program_cholesky

    if program_cholesky(corr)[0]:
        return
    try:
        report = check(margins, corr, names=names)
    except ImportError:
        # The check's repair needs statsmodels; a run needs numpy alone.
        smallest = float(np.linalg.eigvalsh(np.triu(corr) + np.triu(corr, 1).T)[0])
        raise NotPositiveDefinite(
            "ERROR: Cholesky failed, matrix not positive definite! The target correlation matrix was refused before "
            f"the run: smallest eigenvalue {smallest:.6g}. qelgen.check(margins, corr) explains it, and "
            "qelgen.nearest_correlation(corr) repairs it (both need statsmodels).") from None
    shown = names if names is not None else default_names(corr.shape[0])
    var, entry = _namer(shown), _entry_namer(shown)
    parts = [f"smallest eigenvalue {report.smallest_eigenvalue:.6g}"]
    minors = [(t, d) for t, d in report.worst_minors if d <= 0]
    if minors:
        size = len(minors[0][0])
        parts.append(f"worst {size}x{size} principal minors "
                     + ", ".join(f"({', '.join(var(i) for i in t)}) {d:.4g}" for t, d in minors))
    if report.changes is not None:
        n = corr.shape[0]
        rows, cols = np.triu_indices(n, 1)
        moves = report.changes[rows, cols]
        order = [k for k in np.argsort(-np.abs(moves), kind="stable")[:3] if abs(moves[k]) >= 0.5e-4]
        if order:
            parts.append("entries the repair moves most " + ", ".join(
                f"{entry(int(rows[k]), int(cols[k]))} {corr[rows[k], cols[k]]:.4g} to "
                f"{corr[rows[k], cols[k]] + moves[k]:.4g}" for k in order))
    raise NotPositiveDefinite(
        "ERROR: Cholesky failed, matrix not positive definite! The target correlation matrix was refused before "
        f"the run: {'; '.join(parts)}. qelgen.check(margins, corr) explains it, and "
        "qelgen.nearest_correlation(corr) repairs it.", report)


def _check_probabilities(probabilities: Any, n_scen: int) -> np.ndarray:
    probs = _finite_array(probabilities, "probabilities", 1)
    if probs.size != n_scen:
        raise ValueError(f"probabilities must hold {n_scen} values (one per scenario), not {probs.size}")
    if np.any(probs < 0) or probs.sum() <= 0:
        raise ValueError("probabilities must be non-negative with a positive sum")
    return probs


def _check_start(start: Any, n_scen: int, n_vars: int) -> np.ndarray:
    start = _finite_array(start, "start", 2)
    if start.shape != (n_scen, n_vars):
        raise ValueError(f"start must be {n_scen} x {n_vars} (scenarios x variables), "
                         f"not {start.shape[0]} x {start.shape[1]}")
    return start


def _used_probabilities(probs: Optional[np.ndarray], n_scen: int) -> np.ndarray:
    """The probabilities as the program uses them: rescaled unless they
    already sum to 1 within 1e-5."""
    if probs is None:
        return np.full(n_scen, 1.0 / n_scen)
    total = probs.sum()
    return probs / total if abs(total - 1) > 1e-5 else probs.copy()


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """Everything of one run besides its targets, checked: what the command
    line says, and how the program is run (its thread count and time
    limit)."""

    n_scen: int
    seed: int
    binary: str
    trials: int = 10
    iterations: int = 20
    margin_error: Optional[float] = None
    corr_error: Optional[float] = None
    probabilities: Optional[np.ndarray] = None
    start: Optional[np.ndarray] = None
    data_file: Optional[str] = None
    threads: Optional[int] = None
    timeout: Optional[float] = None

    @classmethod
    def checked(cls, n_vars: int, n_scen: Any, *, probabilities: Any = None, start: Any = None,
                seed: SeedLike = None, trials: Any = 10, iterations: Any = 20, margin_error: Any = None,
                corr_error: Any = None, binary: Any = None, data_file: Optional[str] = None, threads: Any = None,
                timeout: Any = None) -> "RunOptions":
        """The options of a run of ``n_vars`` variables, each argument
        checked as ``generate`` documents it; ValueError when one is
        wrong."""
        n_scen = _check_count(n_scen, "n_scen", 4)
        if n_vars > 1 and n_scen <= n_vars:
            raise ValueError(f"{n_vars} random variables need at least {n_vars + 1} scenarios, not {n_scen}")
        return cls(
            n_scen=n_scen,
            trials=_check_count(trials, "trials", 1),
            iterations=_check_count(iterations, "iterations", 1),
            margin_error=_check_bound(margin_error, "margin_error"),
            corr_error=_check_bound(corr_error, "corr_error"),
            seed=program_seed(seed),
            probabilities=None if probabilities is None else _check_probabilities(probabilities, n_scen),
            start=None if start is None else _check_start(start, n_scen, n_vars),
            data_file=data_file,
            threads=_check_threads(threads),
            timeout=_check_timeout(timeout),
            binary=find_binary(binary),
        )

    def command(self) -> List[str]:
        """The program's command line, run in the directory of its inputs."""
        args = [self.binary, str(self.n_scen), "-t", str(self.trials), "-i", str(self.iterations)]
        if self.margin_error is not None:
            args += ["-m", repr(self.margin_error)]
        if self.corr_error is not None:
            args += ["-c", repr(self.corr_error)]
        if self.data_file is not None:
            args += ["-d", self.data_file]
        if self.probabilities is not None:
            args += ["-p", PROBS_FILE]
        if self.start is not None:
            args += ["-s", START_FILE]
        return args + ["-l", "2", "-o", files.OUTPUT_FILE, "-b", NPY_FILE, "-j", SUMMARY_FILE, "-r", str(self.seed)]

    def input_files(self) -> Dict[str, str]:
        """The input files these options add to the targets'."""
        inputs = {}
        if self.probabilities is not None:
            inputs[PROBS_FILE] = files.format_vector(self.probabilities)
        if self.start is not None:
            inputs[START_FILE] = files.format_matrix(self.start)
        return inputs


def generate(
    margins: Union[Sequence[Any], Mapping[str, Any]],
    corr: Any,
    n_scen: int,
    *,
    probabilities: Any = None,
    start: Any = None,
    seed: SeedLike = None,
    trials: int = 10,
    iterations: int = 20,
    margin_error: Optional[float] = None,
    corr_error: Optional[float] = None,
    binary: Optional[str] = None,
    names: Optional[Sequence[str]] = None,
    threads: Optional[int] = None,
    timeout: Optional[float] = None,
    polish: bool = False,
    free_probabilities: bool = False,
) -> Result:
    """Generates ``n_scen`` scenarios for the target margins and correlations.

    ``margins`` is a sequence of margin objects (Moments, Normal, ...) or
    frozen continuous ``scipy.stats`` distributions (which become empirical
    margins on their quantiles), or a dict of name to margin; ``names``
    names the variables of a sequence. ``corr`` is the N x N target
    correlation matrix, checked as ``check`` checks it (see
    ``checks.corr_problems`` for the tolerance). A labelled ``corr`` (a
    pandas DataFrame, or any object with ``index`` and ``columns``) is
    matched to the margins' names by its labels, whatever its order, and a
    label that differs is a ValueError; where the margins carry no names,
    its labels name them. A matrix without labels is taken in the margins'
    order. A matrix that is not positive definite raises
    NotPositiveDefinite (a QelgenError) before the program runs.
    ``probabilities`` (length n_scen) makes the scenarios unequally likely; ``start`` (n_scen x N)
    gives starting values. ``seed`` is an int, a ``numpy.random.SeedSequence``
    or a ``numpy.random.Generator`` (see ``program_seed``); without it a
    random one is drawn, and recorded in the result. ``threads`` sets the
    program's thread count (all cores when not given; at most the cores);
    ``timeout`` ends the run after that many seconds with RunTimeout.

    ``polish`` fits the scenarios of a run that ends outside its bounds to
    the targets by least squares (``qelgen.polish``), keeping the better of
    the fit and the program's scenarios; the given probabilities (or equal
    ones) stay unless ``free_probabilities`` lets the fit move them too.
    ``result.polish`` records what it did.

    Arguments are checked before the program runs: a wrong one raises
    ValueError naming the entry or shape. Returns a Result; a run that fails
    raises QelgenError with the program's message.
    """
    margins, corr, names = _targets(margins, corr, names)
    n_vars = len(margins)
    options = RunOptions.checked(n_vars, n_scen, probabilities=probabilities, start=start, seed=seed, trials=trials,
                                 iterations=iterations, margin_error=margin_error, corr_error=corr_error,
                                 binary=binary, threads=threads, timeout=timeout)
    inputs = files.margins_files(margins)
    inputs[files.CORRS_FILE] = files.format_matrix(corr)
    finish = None
    if polish:
        from .polish import polish_result

        finish = functools.partial(polish_result, free_probabilities=bool(free_probabilities))
    return _run(inputs, margins, corr, names, options, finish)


def replicate(
    data: Any,
    n_scen: int,
    *,
    probabilities: Any = None,
    start: Any = None,
    seed: SeedLike = None,
    trials: int = 10,
    iterations: int = 20,
    margin_error: Optional[float] = None,
    corr_error: Optional[float] = None,
    binary: Optional[str] = None,
    names: Optional[Sequence[str]] = None,
    threads: Optional[int] = None,
    timeout: Optional[float] = None,
) -> Result:
    """Generates ``n_scen`` scenarios that replicate historical data.

    ``data`` has one row per observation and one column per variable (a
    pandas DataFrame keeps its column names); every target (each
    variable's distribution, the correlations) is taken from it. Without
    ``start`` the program starts every trial from the observations
    themselves. The other arguments are those of ``generate``.
    """
    if names is None and hasattr(data, "columns") and hasattr(data, "to_numpy"):
        names = [str(c) for c in data.columns]
        data = data.to_numpy(dtype=float)
    data = _finite_array(data, "data", 2)
    if data.shape[0] < 2 or data.shape[1] < 1:
        raise ValueError(f"data must hold at least two observations of at least one variable, not {data.shape}")
    names = _check_names(names, data.shape[1])
    margins: List[Margin] = []
    for j in range(data.shape[1]):
        try:
            margins.append(Empirical(data[:, j]))
        except InvalidParameters as e:
            raise ValueError(f"observations of variable {j + 1}: {e.problem}") from None
    from .stats import weighted_corr

    options = RunOptions.checked(data.shape[1], n_scen, probabilities=probabilities, start=start, seed=seed,
                                 trials=trials, iterations=iterations, margin_error=margin_error,
                                 corr_error=corr_error, binary=binary, data_file=DATA_FILE, threads=threads,
                                 timeout=timeout)
    corr = weighted_corr(data, None)
    inputs = {DATA_FILE: files.format_matrix(data)}
    return _run(inputs, margins, corr, names, options)


class RunTimeout(QelgenError):
    """The program's run took longer than its ``timeout`` and was ended."""


# Temporary directories of runs are named qelgen-<pid of the caller>-...;
# those of callers that are gone (a killed worker) are removed by the next run.
_WORKDIR_PREFIX = "qelgen-"
_WORKDIR_NAME = re.compile(r"^qelgen-(\d+)-")
# Ends the program when the process that started it dies.
_PARENT_DEATH = shutil.which("setpriv")


def _remove_orphaned_workdirs() -> None:
    base = tempfile.gettempdir()
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        match = _WORKDIR_NAME.match(name)
        if match is None or int(match.group(1)) == os.getpid():
            continue
        path = os.path.join(base, name)
        try:
            if os.stat(path).st_uid != os.getuid():
                continue
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            continue


@dataclasses.dataclass(frozen=True)
class _Done:
    returncode: int
    stdout: str
    stderr: str


def _execute(args: List[str], workdir: str, options: RunOptions) -> _Done:
    """Runs the program in its own process group; on a time-out or any
    interruption of the caller the whole group is ended before the
    exception goes on (and the caller's directory is removed)."""
    env = dict(os.environ)
    if options.threads is not None:
        env["OMP_NUM_THREADS"] = str(options.threads)
    launched = args if _PARENT_DEATH is None else [_PARENT_DEATH, "--pdeathsig", "KILL", "--", *args]
    try:
        process = subprocess.Popen(launched, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True, env=env, start_new_session=True)
    except OSError as e:
        raise QelgenError(f"cannot run {args[0]}: {e}", returncode=None, command=args) from None
    try:
        stdout, stderr = process.communicate(timeout=options.timeout)
    except subprocess.TimeoutExpired:
        _end_group(process)
        raise RunTimeout(f"qelgen did not finish within {options.timeout:g} s and was ended (seed {options.seed})",
                         returncode=None, command=args) from None
    except BaseException:
        _end_group(process)
        raise
    return _Done(process.returncode, stdout, stderr)


def _end_group(process: "subprocess.Popen[str]") -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.communicate()


def _run(inputs: Dict[str, str], margins: List[Margin], corr: np.ndarray, names: Tuple[str, ...],
         options: RunOptions, finish: Optional[Callable[[Result], Result]] = None) -> Result:
    inputs = {**inputs, **options.input_files()}
    args = options.command()
    _remove_orphaned_workdirs()
    with tempfile.TemporaryDirectory(prefix=f"{_WORKDIR_PREFIX}{os.getpid()}-") as workdir:
        for name, text in inputs.items():
            Path(workdir, name).write_text(text, encoding="ascii")
        done = _execute(args, workdir, options)
        if done.returncode != 0:
            raise QelgenError(_failure_message(done), done.returncode, args, done.stdout, done.stderr)
        scenarios = _read_scenarios(os.path.join(workdir, NPY_FILE), options.n_scen, len(margins))
        summary = _read_summary(os.path.join(workdir, SUMMARY_FILE), options.n_scen, len(margins))

    result = Result(
        scenarios=scenarios,
        probabilities=_used_probabilities(options.probabilities, options.n_scen),
        program_report=done.stdout,
        messages=done.stderr,
        command=args,
        inputs=inputs,
        margins=margins,
        corr=corr,
        equal_probabilities=options.probabilities is None,
        margin_bound=options.margin_error,
        corr_bound=options.corr_error,
        names=names,
        threads=options.threads,
        **_summary_fields(summary),
    )
    if finish is not None:
        result = finish(result)
    if not result.converged and not _QUIET.get():
        warnings.warn(_convergence_message(result), ConvergenceWarning, stacklevel=3)
    return result


# Runs whose caller reports their convergence itself (a pool's jobs, a
# tree's nodes). A context variable, not a warnings filter: filters are
# global to the process and not safe with worker threads.
_QUIET: "contextvars.ContextVar[bool]" = contextvars.ContextVar("qelgen_quiet", default=False)


@contextlib.contextmanager
def quiet_runs() -> Any:
    """Within it, runs in this thread do not warn when they do not
    converge."""
    token = _QUIET.set(True)
    try:
        yield
    finally:
        _QUIET.reset(token)


def _read_scenarios(path: str, n_scen: int, n_vars: int) -> np.ndarray:
    """The program's .npy file of the scenarios (float64, every bit), read at
    once into one array."""
    try:
        scenarios = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise files.FormatError(f"{path}: not the program's .npy file of the scenarios ({e})") from None
    if scenarios.dtype != np.float64 or scenarios.shape != (n_scen, n_vars):
        raise files.FormatError(f"{path}: {scenarios.dtype} of shape {scenarios.shape}, "
                                f"not float64 of shape ({n_scen}, {n_vars})")
    return scenarios


def _failure_message(done: _Done) -> str:
    """The program's own failure message: its ERROR lines (standard error,
    else standard output), else whatever it wrote."""
    for stream in (done.stderr, done.stdout):
        lines = [line for line in stream.splitlines() if line.strip()]
        errors = [i for i, line in enumerate(lines) if line.startswith("ERROR")]
        if errors:
            return "\n".join(lines[errors[0]:]) if stream is done.stderr else lines[errors[0]]
    text = (done.stderr.strip() or done.stdout.strip())
    if done.returncode < 0:
        return f"qelgen was ended by signal {-done.returncode}" + (f": {text}" if text else "")
    return text or f"qelgen ended with status {done.returncode} and no message"


def _read_summary(path: str, n_scen: int, n_vars: int) -> Dict[str, Any]:
    """The program's JSON summary of the run, checked for what the Result
    takes from it."""
    def refuse(reason: str) -> files.FormatError:
        return files.FormatError(f"{path}: not the program's summary of the run ({reason})")

    try:
        with open(path, encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError) as e:
        raise refuse(str(e)) from None
    if not isinstance(summary, dict):
        raise refuse("not a JSON object")
    keys = ("scenarios", "variables", "seed", "threads", "seconds", "converged", "trials", "margins",
            "average_margin", "correlations")
    missing = [key for key in keys if key not in summary]
    if missing:
        raise refuse(f"no entry {missing[0]!r}")
    if summary["scenarios"] != n_scen or summary["variables"] != n_vars or len(summary["margins"]) != n_vars:
        raise refuse(f"it is of {summary['scenarios']} scenarios and {summary['variables']} variables, "
                     f"not {n_scen} and {n_vars}")
    return summary


def _number(value: Any) -> float:
    """A number of the summary; null (not finite, or not measured) is nan."""
    return math.nan if value is None else float(value)


def _summary_fields(summary: Dict[str, Any]) -> Dict[str, Any]:
    """The Result's fields that the program's summary gives."""
    trials = tuple(
        TrialSummary(trial=int(t["trial"]), iterations=int(t["iterations"]), converged=bool(t["converged"]),
                     abandoned=bool(t["abandoned"]),
                     standardized_margin_error=_number(t["standardized_margin_error"]),
                     standardized_corr_error=_number(t["standardized_corr_error"]))
        for t in summary["trials"])
    margins = summary["margins"]
    corr = summary["correlations"]
    return {
        "seed": int(summary["seed"]),
        "converged": bool(summary["converged"]),
        "trials_run": len(trials),
        "iterations": trials[-1].iterations if trials else 0,
        "trial_summaries": trials,
        "margin_error": _number(summary["average_margin"]["target_units_error"]),
        "corr_error": _number(corr["target_units_error"]),
        "target_margin_errors": np.array([_number(m["target_units_error"]) for m in margins]),
        "standardized_margin_errors": np.array([_number(m["standardized_error"]) for m in margins]),
        "standardized_margin_error": _number(summary["average_margin"]["standardized_error"]),
        "standardized_corr_error": _number(corr["standardized_error"]),
        "margin_bounds": np.array([_number(m["bound"]) for m in margins]),
        "corr_bound_in_force": _number(corr["bound"]),
        "threads_used": int(summary["threads"]),
        "elapsed": _number(summary["seconds"]),
        "summary": summary,
    }


def _convergence_message(result: Result, job: Optional[int] = None) -> str:
    which = "qelgen" if job is None else f"jobs[{job}]: qelgen"
    ratios = result.margin_ratios
    worst = f"{np.nanmax(ratios):.3g}" if ratios.size and not np.all(np.isnan(ratios)) else "nan"
    return (
        f"{which} did not meet the error bounds in {result.trials_run} trials "
        f"(final marginal error {result.margin_error:g}, correlation error {result.corr_error:g} in target units; "
        f"standardized error / bound at most {worst} for the margins, {result.corr_ratio:.3g} for the correlations; "
        f"seed {result.seed}); {_scenarios_kept(result)}"
    )


def _scenarios_kept(result: Result) -> str:
    done = result.polish
    if done is None or not done.ran:
        return "the scenarios are those of the last trial"
    if done.kept:
        return (f"the scenarios are the polish's fit of those of the last trial (largest error / bound "
                f"{done.ratio:.3g}, from {done.start_ratio:.3g})")
    return f"the scenarios are those of the last trial, which the polish did not improve on ({done.start_ratio:.3g})"


# Independent runs through an executor.


class JobError(QelgenError):
    """One job of ``generate_many`` failed: ``job`` is its index in the
    list of jobs, ``error`` the exception it raised."""

    def __init__(self, job: int, error: BaseException):
        # One line, whatever the message's length; the program's whole
        # output stays in ``log``.
        super().__init__(f"jobs[{job}]: {_one_line(str(error))}", getattr(error, "returncode", None),
                         getattr(error, "command", None), getattr(error, "stdout", ""), getattr(error, "stderr", ""))
        self.job = job
        self.error = error

    def __reduce__(self) -> Any:
        return (type(self), (self.job, self.error))


def _one_line(text: str) -> str:
    return " ".join(line.strip() for line in text.splitlines() if line.strip())


class JobsFailed(QelgenError):
    """Some jobs of ``generate_many`` failed. ``failures`` lists their
    JobError in job order; ``results`` holds every job's outcome in job
    order: a Result, or the job's JobError."""

    def __init__(self, failures: List[JobError], results: List[Union[Result, JobError]]):
        shown = "; ".join(str(f) for f in failures[:3]) + ("; ..." if len(failures) > 3 else "")
        super().__init__(f"{len(failures)} of {len(results)} jobs failed: {shown}",
                         failures[0].returncode, failures[0].command)
        self.failures = failures
        self.results = results

    def __reduce__(self) -> Any:
        return (type(self), (self.failures, self.results))


# A job's outcome: its Result, or the exception it failed with.
JobOutcome = Union["Result", Exception]


def _run_job(job: Dict[str, Any]) -> JobOutcome:
    """Runs one job quietly; the caller re-issues the convergence warning.
    A failure comes back as the exception, not raised, so that an executor
    does not log it on its own (Dask logs every task that raises)."""
    job = dict(job)
    try:
        with quiet_runs():
            if "data" in job:
                return replicate(**job)
            return generate(**job)
    except Exception as e:
        return e


def _job_problem(job: Dict[str, Any]) -> Optional[Exception]:
    """What is wrong with a job's targets, found before it is sent: a
    correlation matrix whose labels differ from its margins' names, or one
    that is not positive definite (or whatever else the targets' checks
    refuse). None when they pass, or when the job is left to the run to
    judge."""
    if "data" in job or "margins" not in job or "corr" not in job:
        return None
    try:
        _targets(job["margins"], job["corr"], job.get("names"))
    except (ValueError, NotPositiveDefinite) as e:
        return e
    return None


def available_cores() -> int:
    """The cores this process may run on: its CPU affinity (as taskset or a
    container's cpuset limit it), else the machine's count."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def pool_threads(concurrent_jobs: int, cores: Optional[int] = None) -> int:
    """The program's thread count for a pool that runs ``concurrent_jobs``
    at once: the cores (this process's CPU affinity) divided among them, at
    least 1."""
    cores = cores if cores is not None else available_cores()
    return max(1, cores // max(1, concurrent_jobs))


def generate_many(
    jobs: Sequence[Mapping[str, Any]],
    executor: Optional[Executor] = None,
    *,
    errors: str = "raise",
    timeout: Optional[float] = None,
    threads: Optional[int] = None,
    seed: Union[None, int, np.random.SeedSequence] = None,
    max_workers: Optional[int] = None,
) -> List[Any]:
    """Runs independent jobs, each a dict of arguments of ``generate`` (or of
    ``replicate``, when it has the key ``data``), through a
    ``concurrent.futures.Executor``; returns the results in job order.

    Without ``executor`` the jobs run in a pool of ``max_workers`` local
    processes (the cores, or fewer jobs), and each program run gets
    ``threads`` threads: by default the cores divided by the workers, so
    that jobs times threads never exceed the cores. A Dask cluster serves as
    well: ``generate_many(jobs, client.get_executor())``; there ``threads``
    is left to the workers' environment unless given.

    Seeds: a job without a ``seed`` gets one from a child of the root
    ``numpy.random.SeedSequence(seed)``, spawned by the job's position, so
    that one number reproduces the whole set on any executor.

    ``timeout`` ends each job's program run after that many seconds, and
    bounds the wait for the results (a job not back by then fails with a
    TimeoutError), so that a lost worker does not keep the caller waiting.

    A failing job does not lose the others. With ``errors="raise"`` any
    failure raises JobsFailed, which names each failed job (``jobs[i]:
    ...``) and carries every result in its ``results``; with
    ``errors="return"`` the list holds a JobError in place of each failed
    job's Result. A JobError's message is one line, the job and the
    program's message; the program's whole output is its ``log``. A job
    whose targets are refused as ``generate`` refuses them (a labelled
    ``corr`` that does not match its margins, a matrix that is not positive
    definite) is not sent at all. A job that does not converge warns once,
    in the caller, naming the job.

    Without ``threads`` and ``max_workers`` the cores counted are those
    this process may run on (``os.sched_getaffinity``), so that under
    ``taskset -c 0-3`` four workers get one thread each.

    A worker process that dies (killed, out of memory) breaks its process
    pool and fails every job that had not finished there. Those jobs run
    once more, each in a fresh pool of its own (at most ``max_workers``, by
    default the cores, at once), so that a job whose process dies again
    fails alone, and the other results are kept. The work directories of
    dead workers are removed.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    timeout = _check_timeout(timeout)
    own_pool = executor is None
    # Another executor's workers may have other cores than this machine.
    threads = _check_threads(threads, local=own_pool)
    workers = _check_count(max_workers, "max_workers", 1) if max_workers is not None else None
    job_list: List[Dict[str, Any]] = [dict(job) for job in jobs]
    if not job_list:
        return []
    root = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
    for job, child in zip(job_list, root.spawn(len(job_list))):
        job.setdefault("seed", child)
        if timeout is not None:
            job.setdefault("timeout", timeout)
    workers = workers or min(len(job_list), available_cores())
    if own_pool:
        threads = threads if threads is not None else pool_threads(workers)
        executor = ProcessPoolExecutor(max_workers=workers)
        rounds = math.ceil(len(job_list) / workers)
    else:
        rounds = len(job_list)
    if threads is not None:
        for job in job_list:
            job.setdefault("threads", threads)
    deadline = None if timeout is None else time.monotonic() + rounds * _wait_per_run(timeout)
    assert executor is not None
    # A job whose targets are refused here is not sent.
    problems = [_job_problem(job) for job in job_list]
    futures: List["Future[JobOutcome]"] = []
    try:
        futures = [_submit(executor, job) if problem is None else _done(problem)
                   for job, problem in zip(job_list, problems)]
        outcomes = [_outcome(k, future, deadline, timeout) for k, future in enumerate(futures)]
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    finally:
        if own_pool:
            executor.shutdown(wait=True, cancel_futures=True)
    broken = [k for k, o in enumerate(outcomes) if isinstance(o, JobError) and isinstance(o.error, BrokenProcessPool)]
    if broken:
        _remove_orphaned_workdirs()
        again = [job_list[k] for k in broken]
        alone = min(len(again), workers)
        for job in again:
            job.setdefault("threads", pool_threads(alone))
        for k, outcome in zip(broken, _run_alone(again, alone, timeout)):
            if isinstance(outcome, BrokenProcessPool):
                error = BrokenProcessPool("the process that ran it ended abruptly, on the pool and again on a pool "
                                          "of its own")
                error.__cause__ = outcome
                outcome = error
            outcomes[k] = outcome if isinstance(outcome, Result) else JobError(k, outcome)
        _remove_orphaned_workdirs()
    for k, outcome in enumerate(outcomes):
        if isinstance(outcome, Result) and not outcome.converged:
            warnings.warn(_convergence_message(outcome, k), ConvergenceWarning, stacklevel=2)
    failures = [o for o in outcomes if isinstance(o, JobError)]
    if failures and errors == "raise":
        raise JobsFailed(failures, outcomes)
    return outcomes


def _wait_per_run(timeout: float) -> float:
    """How long a result of a run with ``timeout`` is waited for: a worker
    may also take time to start and to read the results, half the run's
    time, at least a second."""
    return timeout + max(1.0, 0.5 * timeout)


def _submit(executor: Executor, job: Dict[str, Any]) -> "Future[JobOutcome]":
    """The future of a job; a pool that is broken already gives a failed one."""
    try:
        return executor.submit(_run_job, job)
    except BrokenProcessPool as e:
        future: "Future[JobOutcome]" = Future()
        future.set_exception(e)
        return future


def _done(outcome: JobOutcome) -> "Future[JobOutcome]":
    """A job's outcome known without running it."""
    future: "Future[JobOutcome]" = Future()
    future.set_result(outcome)
    return future


def _outcome(k: int, future: "Future[JobOutcome]", deadline: Optional[float],
             timeout: Optional[float]) -> Union[Result, JobError]:
    wait = None if deadline is None else max(0.0, deadline - time.monotonic())
    try:
        outcome = future.result(timeout=wait)
        return JobError(k, outcome) if isinstance(outcome, Exception) else outcome
    except FutureTimeout:
        future.cancel()
        return JobError(k, TimeoutError(f"no result within {timeout:g} s per job"))
    except Exception as e:
        return JobError(k, e)


def _run_alone(jobs: List[Dict[str, Any]], at_once: int, timeout: Optional[float]) -> List[Union[Result, Exception]]:
    """Runs each job in a process pool of its own, at most ``at_once`` at a
    time: the death of one job's process fails no other job."""
    outcomes: List[Union[Result, Exception]] = [TimeoutError("not run")] * len(jobs)
    waiting = list(range(len(jobs)))[::-1]
    running: Dict["Future[JobOutcome]", Tuple[int, ProcessPoolExecutor, Optional[float]]] = {}
    try:
        while waiting or running:
            while waiting and len(running) < at_once:
                i = waiting.pop()
                pool = ProcessPoolExecutor(max_workers=1)
                due = None if timeout is None else time.monotonic() + _wait_per_run(timeout)
                running[_submit(pool, jobs[i])] = (i, pool, due)
            dues = [due for _, _, due in running.values() if due is not None]
            wait = None if not dues else max(0.0, min(dues) - time.monotonic())
            done, _ = futures_wait(list(running), timeout=wait, return_when=FIRST_COMPLETED)
            now = time.monotonic()
            for future, (i, pool, due) in list(running.items()):
                if future in done:
                    try:
                        outcomes[i] = future.result()
                    except Exception as e:
                        outcomes[i] = e
                elif due is not None and now >= due:
                    future.cancel()
                    outcomes[i] = TimeoutError(f"no result within {timeout:g} s per job")
                else:
                    continue
                del running[future]
                pool.shutdown(wait=True, cancel_futures=True)
    finally:
        for future, (_, pool, _) in running.items():
            future.cancel()
            pool.shutdown(wait=True, cancel_futures=True)
    return outcomes
