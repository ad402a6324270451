"""Generation of scenarios: for target margins and correlations, or to
replicate historical data."""

from __future__ import annotations

import functools
from typing import Any, List, Mapping, Optional, Sequence, Union

from . import files
from .margins import Empirical, InvalidParameters, Margin
from .options import RunOptions, SeedLike, check_names, checked_targets, finite_array
from .program import run_program
from .result import Result
from .run_files import DATA_FILE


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
    margins, corr, names = checked_targets(margins, corr, names)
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
    return run_program(inputs, margins, corr, names, options, finish)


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
    data = finite_array(data, "data", 2)
    if data.shape[0] < 2 or data.shape[1] < 1:
        raise ValueError(f"data must hold at least two observations of at least one variable, not {data.shape}")
    names = check_names(names, data.shape[1])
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
    return run_program(inputs, margins, corr, names, options)
