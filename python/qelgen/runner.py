"""Runs the qelgen program through its files.

Each run writes the inputs into a fresh temporary directory, calls the
program there with an explicit seed, reads the scenarios back and keeps the
exact command line with the input files, so that any run can be repeated by
hand.
"""

import dataclasses
import os
import re
import secrets
import shlex
import shutil
import subprocess
import tempfile
import warnings
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from . import _version, files
from .margins import Empirical, InvalidParameters, Margin

ENV_BINARY = "QELGEN_BIN"
# The source tree's build directory, for use straight from a checkout.
SOURCE_TREE_BINARY = Path(__file__).resolve().parent.parent.parent / "build" / "qelgen"
# The program installed together with this package (cmake --install), if it was.
INSTALLED_BINARY = (
    Path(os.path.normpath(Path(__file__).resolve().parent / _version.INSTALLED_BINARY))
    if _version.INSTALLED_BINARY
    else None
)

PROBS_FILE = "probabilities.txt"
START_FILE = "start.txt"
DATA_FILE = "data.txt"

# Seeds are passed through the program's int conversion.
MAX_SEED = 2**31 - 1


class QelgenError(RuntimeError):
    """The program ended with a failure; ``message`` is its own message."""

    def __init__(self, message, returncode=1, command=None, stdout="", stderr=""):
        super().__init__(message)
        self.message = message
        self.returncode = returncode
        self.command = command
        self.stdout = stdout
        self.stderr = stderr

    def __reduce__(self):
        return (type(self), (self.message, self.returncode, self.command, self.stdout, self.stderr))


class BinaryNotFoundError(FileNotFoundError):
    """No qelgen program was found; the message says where we looked."""


class ConvergenceWarning(UserWarning):
    """No trial of a run met the error bounds."""


def find_binary(binary=None):
    """The absolute path of the qelgen program to run.

    Looks at ``binary``, then the environment variable QELGEN_BIN, then
    ``qelgen`` on the PATH, then the program installed with this package
    (its prefix's ``bin/qelgen``), then the source tree's ``build/qelgen``.
    """
    if binary is not None:
        return _executable(os.fspath(binary), "binary= argument")
    from_env = os.environ.get(ENV_BINARY)
    if from_env:
        return _executable(from_env, f"environment variable {ENV_BINARY}")
    on_path = shutil.which("qelgen")
    if on_path:
        return os.path.abspath(on_path)
    for candidate in (INSTALLED_BINARY, SOURCE_TREE_BINARY):
        if candidate is not None and os.access(candidate, os.X_OK) and candidate.is_file():
            return str(candidate)
    places = " and ".join(str(path) for path in (INSTALLED_BINARY, SOURCE_TREE_BINARY) if path is not None)
    raise BinaryNotFoundError(
        "qelgen program not found. Looked at: the binary= argument (not given); "
        f"the environment variable {ENV_BINARY} (not set); 'qelgen' on the PATH (not found); "
        f"{places} (no such executable). Build it with "
        "'cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target qelgen' "
        f"or set {ENV_BINARY}."
    )


def _executable(name, source):
    path = name if os.sep in name else (shutil.which(name) or name)
    path = os.path.abspath(path)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise BinaryNotFoundError(f"qelgen program not found: {path} (from the {source}) is no executable file")
    return path


@dataclasses.dataclass(eq=False)
class Result:
    """One run of the program.

    ``scenarios`` has one row per scenario and one column per variable.
    ``margin_error`` and ``corr_error`` are the final errors as the program
    reports them (average marginal error, multivariate error). ``inputs``
    holds the input files by name; ``write_inputs(dir)`` puts them into a
    directory in which ``command_line`` repeats the run exactly.
    """

    scenarios: np.ndarray
    probabilities: np.ndarray
    converged: bool
    margin_error: float
    corr_error: float
    report: str
    messages: str
    command: list
    inputs: dict
    margins: list
    corr: np.ndarray
    seed: int
    trials_run: int
    iterations: int
    equal_probabilities: bool = True
    margin_bound: float = None
    corr_bound: float = None

    @property
    def command_line(self):
        return shlex.join(self.command)

    @property
    def n_scen(self):
        return self.scenarios.shape[0]

    def write_inputs(self, directory):
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        for name, text in self.inputs.items():
            (directory / name).write_text(text, encoding="ascii")
        return directory

    @property
    def _weights(self):
        """The scenario weights of the statistics: None when equally likely."""
        return None if self.equal_probabilities else self.probabilities

    def moments(self):
        """Achieved mean, sd, skewness, kurtosis per variable (N x 4),
        probability-weighted as the program measures them."""
        from .stats import weighted_moments

        return weighted_moments(self.scenarios, self._weights)

    def achieved_corr(self):
        from .stats import weighted_corr

        return weighted_corr(self.scenarios, self._weights)


def _check_count(value, name, minimum):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    return int(value)


def _check_bound(value, name):
    if value is None:
        return None
    value = float(value)
    if not (np.isfinite(value) and value >= 0):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}")
    return value


def _check_seed(seed):
    if seed is None:
        return secrets.randbelow(MAX_SEED + 1)
    seed = _check_count(seed, "seed", 0)
    if seed > MAX_SEED:
        raise ValueError(f"seed must be at most {MAX_SEED}, not {seed}")
    return seed


def _finite_array(value, name, ndim):
    try:
        array = np.array(value, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be an array of numbers") from None
    if array.ndim != ndim:
        raise ValueError(f"{name} must be a {ndim}-d array, not of shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must hold finite numbers only")
    return array


def _check_probabilities(probabilities, n_scen):
    probs = _finite_array(probabilities, "probabilities", 1)
    if probs.size != n_scen:
        raise ValueError(f"probabilities must hold {n_scen} values (one per scenario), not {probs.size}")
    if np.any(probs < 0) or probs.sum() <= 0:
        raise ValueError("probabilities must be non-negative with a positive sum")
    return probs


def _used_probabilities(probs, n_scen):
    """The probabilities as the program uses them: rescaled unless they
    already sum to 1 within 1e-5."""
    if probs is None:
        return np.full(n_scen, 1.0 / n_scen)
    total = probs.sum()
    return probs / total if abs(total - 1) > 1e-5 else probs.copy()


def generate(
    margins,
    corr,
    n_scen,
    *,
    probabilities=None,
    start=None,
    seed=None,
    trials=10,
    iterations=20,
    margin_error=None,
    corr_error=None,
    binary=None,
):
    """Generates ``n_scen`` scenarios for the target margins and correlations.

    ``margins`` is a sequence of margin objects (Moments, Normal, ...);
    ``corr`` the N x N target correlation matrix. ``probabilities`` (length
    n_scen) makes the scenarios unequally likely; ``start`` (scenarios x
    variables) gives starting values. Without ``seed`` a random one is
    drawn, and recorded in the result. Returns a Result; a run that fails
    raises QelgenError with the program's message.
    """
    margins = list(margins)
    if not margins:
        raise ValueError("at least one margin is needed")
    for i, margin in enumerate(margins):
        if not isinstance(margin, Margin):
            raise ValueError(f"margin {i + 1} is not a margin object (Moments, Normal, ...): {margin!r}")
    corr = _finite_array(corr, "corr", 2)
    n_vars = len(margins)
    if corr.shape != (n_vars, n_vars):
        raise ValueError(f"corr must be {n_vars} x {n_vars} for {n_vars} margins, not {corr.shape[0]} x {corr.shape[1]}")
    inputs = files.margins_files(margins)
    inputs[files.CORRS_FILE] = files.format_matrix(corr)
    return _run(inputs, margins, corr, n_scen, probabilities, start, seed, trials, iterations,
                margin_error, corr_error, binary, data_file=None)


def replicate(
    data,
    n_scen,
    *,
    probabilities=None,
    start=None,
    seed=None,
    trials=10,
    iterations=20,
    margin_error=None,
    corr_error=None,
    binary=None,
):
    """Generates ``n_scen`` scenarios that replicate historical data.

    ``data`` has one row per observation and one column per variable; every
    target (each variable's distribution, the correlations) is taken from
    it. Without ``start`` the program starts every trial from the
    observations themselves.
    """
    data = _finite_array(data, "data", 2)
    if data.shape[0] < 2 or data.shape[1] < 1:
        raise ValueError(f"data must hold at least two observations of at least one variable, not {data.shape}")
    margins = []
    for j in range(data.shape[1]):
        try:
            margins.append(Empirical(data[:, j]))
        except InvalidParameters as e:
            raise ValueError(f"observations of variable {j + 1}: {e.problem}") from None
    from .stats import weighted_corr

    corr = weighted_corr(data, None)
    inputs = {DATA_FILE: files.format_matrix(data)}
    return _run(inputs, margins, corr, n_scen, probabilities, start, seed, trials, iterations,
                margin_error, corr_error, binary, data_file=DATA_FILE)


def _run(inputs, margins, corr, n_scen, probabilities, start, seed, trials, iterations,
         margin_error, corr_error, binary, data_file):
    n_scen = _check_count(n_scen, "n_scen", 4)
    n_vars = len(margins)
    if n_vars > 1 and n_scen <= n_vars:
        raise ValueError(f"{n_vars} random variables need at least {n_vars + 1} scenarios, not {n_scen}")
    trials = _check_count(trials, "trials", 1)
    iterations = _check_count(iterations, "iterations", 1)
    margin_error = _check_bound(margin_error, "margin_error")
    corr_error = _check_bound(corr_error, "corr_error")
    seed = _check_seed(seed)
    probs = None if probabilities is None else _check_probabilities(probabilities, n_scen)
    if start is not None:
        start = _finite_array(start, "start", 2)
    program = find_binary(binary)

    args = [program, str(n_scen), "-t", str(trials), "-i", str(iterations)]
    if margin_error is not None:
        args += ["-m", repr(margin_error)]
    if corr_error is not None:
        args += ["-c", repr(corr_error)]
    if data_file is not None:
        args += ["-d", data_file]
    if probs is not None:
        inputs[PROBS_FILE] = files.format_vector(probs)
        args += ["-p", PROBS_FILE]
    if start is not None:
        inputs[START_FILE] = files.format_matrix(start)
        args += ["-s", START_FILE]
    args += ["-l", "2", "-o", files.OUTPUT_FILE, "-r", str(seed)]

    with tempfile.TemporaryDirectory(prefix="qelgen-") as workdir:
        for name, text in inputs.items():
            Path(workdir, name).write_text(text, encoding="ascii")
        try:
            done = subprocess.run(args, cwd=workdir, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        except OSError as e:
            raise QelgenError(f"cannot run {program}: {e}", returncode=None, command=args) from None
        if done.returncode != 0:
            raise QelgenError(_failure_message(done), done.returncode, args, done.stdout, done.stderr)
        scenarios = files.read_output(os.path.join(workdir, files.OUTPUT_FILE), len(margins))

    result = Result(
        scenarios=scenarios,
        probabilities=_used_probabilities(probs, n_scen),
        converged=False,
        margin_error=float("nan"),
        corr_error=float("nan"),
        report=done.stdout,
        messages=done.stderr,
        command=args,
        inputs=dict(inputs),
        margins=margins,
        corr=corr,
        seed=seed,
        trials_run=0,
        iterations=0,
        equal_probabilities=probs is None,
        margin_bound=margin_error,
        corr_bound=corr_error,
    )
    _parse_report(result)
    if not result.converged:
        warnings.warn(_convergence_message(result), ConvergenceWarning, stacklevel=3)
    return result


def _failure_message(done):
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


_FINAL_MARGS = re.compile(r"^Final error of margs = (\S+)$", re.M)
_FINAL_MULTIVAR = re.compile(r"^Final multivar error = (\S+)$", re.M)
_ENDING = re.compile(r"^Algorithm (converged|did not reach convergence) in (\d+) iteration", re.M)


def _parse_report(result):
    margs = _FINAL_MARGS.search(result.report)
    multivar = _FINAL_MULTIVAR.search(result.report)
    if margs:
        result.margin_error = float(margs.group(1))
    if multivar:
        result.corr_error = float(multivar.group(1))
    endings = _ENDING.findall(result.report)
    result.trials_run = len(endings)
    if endings:
        result.converged = endings[-1][0] == "converged"
        result.iterations = int(endings[-1][1])


def _convergence_message(result):
    return (
        f"qelgen did not meet the error bounds in {result.trials_run} trials "
        f"(final marginal error {result.margin_error:g}, correlation error {result.corr_error:g}; "
        f"seed {result.seed}); the scenarios are those of the last trial"
    )


# Independent runs through an executor.


def _run_job(job):
    """Runs one job quietly; the caller re-issues the convergence warning."""
    job = dict(job)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        if "data" in job:
            return replicate(**job)
        return generate(**job)


def generate_many(jobs, executor=None):
    """Runs independent jobs, each a dict of arguments of ``generate`` (or of
    ``replicate``, when it has the key ``data``), through a
    ``concurrent.futures.Executor``; returns the results in job order.

    Without ``executor`` the jobs run in a pool of local processes. A Dask
    cluster serves as well: ``generate_many(jobs, client.get_executor())``.
    Each job behaves as one call of ``generate``: the first failing job (in
    job order) raises its error, and a job that does not converge warns.
    Give each job a ``seed`` to make the whole batch reproducible.
    """
    jobs = [dict(job) for job in jobs]
    if not jobs:
        return []
    own_pool = executor is None
    if own_pool:
        executor = ProcessPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1))
    try:
        futures = [executor.submit(_run_job, job) for job in jobs]
        results = []
        try:
            for future in futures:
                results.append(future.result())
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    finally:
        if own_pool:
            executor.shutdown(wait=True, cancel_futures=True)
    for result in results:
        if not result.converged:
            warnings.warn(_convergence_message(result), ConvergenceWarning, stacklevel=2)
    return results
