"""The arguments of a run, checked before the program runs: margins and
correlations, names, seeds, counts, bounds and threads."""

from __future__ import annotations

import dataclasses
import os
import secrets
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import files
from .errors import NotPositiveDefinite
from .margins import Margin, as_margin
from .program import find_binary
from .result import default_names
from .run_files import NPY_FILE, PROBS_FILE, START_FILE, SUMMARY_FILE


# Seeds are passed through the program's int conversion.
MAX_SEED = 2**31 - 1


def check_names(names: Any, n_vars: int) -> Tuple[str, ...]:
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
    return checked, check_names(names, len(checked))


def check_count(value: Any, name: str, minimum: int) -> int:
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


def check_timeout(value: Any) -> Optional[float]:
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
    seed = check_count(seed, "seed", 0)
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


def check_threads(threads: Any, local: bool = True) -> Optional[int]:
    """A thread count of the program; one for this machine (``local``) is
    at most the cores this process may run on, since more only slow the run
    down."""
    if threads is None:
        return None
    threads = check_count(threads, "threads", 1)
    cores = available_cores()
    if local and threads > cores:
        raise ValueError(f"threads must be at most the number of cores ({cores}), not {threads}")
    return threads


def finite_array(value: Any, name: str, ndim: int) -> np.ndarray:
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

    corr = finite_array(corr, "corr", 2)
    if corr.shape != (n_vars, n_vars):
        raise ValueError(f"corr must be {n_vars} x {n_vars} for {n_vars} margins, "
                         f"not {corr.shape[0]} x {corr.shape[1]}")
    problems = corr_problems(corr, names)
    if problems:
        raise ValueError(f"corr is no correlation matrix: {problems[0]}")
    return corr


def checked_targets(margins: Any, corr: Any, names: Any) -> Tuple[List[Margin], np.ndarray, Tuple[str, ...]]:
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
        names = check_names(labels, n_vars)
    _check_positive_definite(margins, corr, shown)
    return margins, corr, names


def _check_positive_definite(margins: List[Margin], corr: np.ndarray, names: Optional[Sequence[str]]) -> None:
    """Raises NotPositiveDefinite, with the check's findings in brief,
    where the program's factorization would fail."""
    from .checks import entry_namer, namer, check, program_cholesky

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
    var, entry = namer(shown), entry_namer(shown)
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
    probs = finite_array(probabilities, "probabilities", 1)
    if probs.size != n_scen:
        raise ValueError(f"probabilities must hold {n_scen} values (one per scenario), not {probs.size}")
    if np.any(probs < 0) or probs.sum() <= 0:
        raise ValueError("probabilities must be non-negative with a positive sum")
    return probs


def _check_start(start: Any, n_scen: int, n_vars: int) -> np.ndarray:
    start = finite_array(start, "start", 2)
    if start.shape != (n_scen, n_vars):
        raise ValueError(f"start must be {n_scen} x {n_vars} (scenarios x variables), "
                         f"not {start.shape[0]} x {start.shape[1]}")
    return start


def available_cores() -> int:
    """The cores this process may run on: its CPU affinity (as taskset or a
    container's cpuset limit it), else the machine's count."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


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
        n_scen = check_count(n_scen, "n_scen", 4)
        if n_vars > 1 and n_scen <= n_vars:
            raise ValueError(f"{n_vars} random variables need at least {n_vars + 1} scenarios, not {n_scen}")
        return cls(
            n_scen=n_scen,
            trials=check_count(trials, "trials", 1),
            iterations=check_count(iterations, "iterations", 1),
            margin_error=_check_bound(margin_error, "margin_error"),
            corr_error=_check_bound(corr_error, "corr_error"),
            seed=program_seed(seed),
            probabilities=None if probabilities is None else _check_probabilities(probabilities, n_scen),
            start=None if start is None else _check_start(start, n_scen, n_vars),
            data_file=data_file,
            threads=check_threads(threads),
            timeout=check_timeout(timeout),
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
