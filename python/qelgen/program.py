"""Finds the qelgen program and runs it.

Each run writes the inputs into a fresh temporary directory, calls the
program there with an explicit seed, reads the scenarios back and keeps the
exact command line with the input files, so that any run can be repeated by
hand.
"""

from __future__ import annotations

import contextlib
import contextvars
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import tempfile
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from . import _version
from .errors import BinaryNotFoundError, ConvergenceWarning, QelgenError, RunTimeout
from .margins import Margin
from .result import Result, used_probabilities
from .run_files import NPY_FILE, SUMMARY_FILE, read_scenarios, read_summary, summary_fields

if TYPE_CHECKING:
    from .options import RunOptions


ENV_BINARY = "QELGEN_BIN"
# The source tree's build directory, for use straight from a checkout.
SOURCE_TREE_BINARY = Path(__file__).resolve().parent.parent.parent / "build" / "qelgen"
# The program installed together with this package (cmake --install), if it was.
INSTALLED_BINARY = (
    Path(os.path.normpath(Path(__file__).resolve().parent / str(_version.INSTALLED_BINARY)))
    if _version.INSTALLED_BINARY
    else None
)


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


# Temporary directories of runs are named qelgen-<pid of the caller>-...;
# those of callers that are gone (a killed worker) are removed by the next run.
_WORKDIR_PREFIX = "qelgen-"
_WORKDIR_NAME = re.compile(r"^qelgen-(\d+)-")
# Ends the program when the process that started it dies.
_PARENT_DEATH = shutil.which("setpriv")


def remove_orphaned_workdirs() -> None:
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


def run_program(inputs: Dict[str, str], margins: List[Margin], corr: np.ndarray, names: Tuple[str, ...],
                options: RunOptions, finish: Optional[Callable[[Result], Result]] = None) -> Result:
    inputs = {**inputs, **options.input_files()}
    args = options.command()
    remove_orphaned_workdirs()
    with tempfile.TemporaryDirectory(prefix=f"{_WORKDIR_PREFIX}{os.getpid()}-") as workdir:
        for name, text in inputs.items():
            Path(workdir, name).write_text(text, encoding="ascii")
        done = _execute(args, workdir, options)
        if done.returncode != 0:
            raise QelgenError(_failure_message(done), done.returncode, args, done.stdout, done.stderr)
        scenarios = read_scenarios(os.path.join(workdir, NPY_FILE), options.n_scen, len(margins))
        summary = read_summary(os.path.join(workdir, SUMMARY_FILE), options.n_scen, len(margins))

    result = Result(
        scenarios=scenarios,
        probabilities=used_probabilities(options.probabilities, options.n_scen),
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
        **summary_fields(summary),
    )
    if finish is not None:
        result = finish(result)
    if not result.converged:
        counted = _COUNTED.get()
        if counted is not None:
            counted.append(result.seed)
        if not _QUIET.get():
            warnings.warn(convergence_message(result), ConvergenceWarning, stacklevel=3)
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


# The seeds of the runs in this context that did not converge, for a caller
# that counts them (a stability study's repeats, which may run on threads).
_COUNTED: "contextvars.ContextVar[Optional[List[int]]]" = contextvars.ContextVar("qelgen_counted", default=None)


@contextlib.contextmanager
def counted_runs() -> Any:
    """Within it, runs in this thread do not warn when they do not
    converge; the list it gives holds the seed of each such run."""
    missed: List[int] = []
    token = _COUNTED.set(missed)
    try:
        with quiet_runs():
            yield missed
    finally:
        _COUNTED.reset(token)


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


def convergence_message(result: Result, job: Optional[int] = None) -> str:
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
