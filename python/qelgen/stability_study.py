"""Stability of an optimisation model under its scenarios.

In-sample stability: the model solved on many scenario sets of one size,
made with different seeds, should give nearly the same optimal objective.
Out-of-sample stability: each of those solutions, evaluated on a large
reference sample of the true distribution, should give nearly the same
value, close to the optimum solved on the reference itself.

``stability`` runs the repeats (make the scenarios, solve) through an
executor, together with the optimum on the reference (started first: it is
the largest problem), and evaluates every solution on the reference in this
process, so that the reference goes to the workers once, not once per repeat.
"""

from __future__ import annotations

import math
import os
import time
from concurrent.futures import Executor
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .margins import Margin
from .generation import generate, replicate
from .options import MAX_SEED, RootSeed, SeedLike, check_count, checked_targets, root_seed
from .program import counted_runs

# A scenario set: scenarios (one row per scenario) and their probabilities.
Scenarios = Tuple[np.ndarray, np.ndarray]
ScenarioMaker = Callable[[int, int], Scenarios]
Solve = Callable[[np.ndarray, np.ndarray], Tuple[float, Any]]
Evaluate = Callable[[Any, np.ndarray, np.ndarray], float]
# The root of the repeats' seeds: an int, or a SeedSequence whose children key the repeats.


class QelgenTargets:
    """Scenarios made by qelgen for fixed targets: ``(margins, corr)``, the
    margins as ``generate`` takes them (a dict of name to margin too), and
    any keyword of ``generate`` (trials, iterations, bounds, binary,
    threads, timeout)."""

    name = "qelgen targets"

    def __init__(self, margins: Union[Sequence[Any], Mapping[str, Any]], corr: Any, name: Optional[str] = None,
                 **options: Any):
        self.margins: List[Margin]
        # Checked once here: a labelled corr matched to the names, a matrix
        # that is not positive definite refused before any repeat.
        self.margins, self.corr, self.names = checked_targets(margins, corr, options.pop("names", None))
        self.options = options
        if name:
            self.name = name

    def __call__(self, n_scen: int, seed: SeedLike) -> Scenarios:
        result = generate(self.margins, self.corr, n_scen, seed=seed, names=self.names, **self.options)
        return result.scenarios, result.probabilities


class QelgenReplicate:
    """Scenarios made by qelgen replicating a data set (one row per
    observation; a pandas DataFrame keeps its column names); keywords as
    for ``replicate``."""

    name = "qelgen replicating data"

    def __init__(self, data: Any, name: Optional[str] = None, **options: Any):
        if options.get("names") is None and hasattr(data, "columns") and hasattr(data, "to_numpy"):
            options["names"] = [str(c) for c in data.columns]
            data = data.to_numpy(dtype=float)
        self.data = np.asarray(data, dtype=float)
        self.options = options
        if name:
            self.name = name

    def __call__(self, n_scen: int, seed: SeedLike) -> Scenarios:
        result = replicate(self.data, n_scen, seed=seed, **self.options)
        return result.scenarios, result.probabilities


class MonteCarlo:
    """Plain Monte Carlo, equally likely scenarios: rows drawn with
    replacement from a sample (the reference, or the data), or draws of a
    function ``source(n_scen, rng)`` that samples the distribution itself.
    The seed is anything ``numpy.random.default_rng`` takes."""

    name = "Monte Carlo"

    def __init__(self, source: Any, name: Optional[str] = None):
        self.source: Union[Callable[[int, np.random.Generator], Any], np.ndarray] = (
            source if callable(source) else np.asarray(source, dtype=float))
        if name:
            self.name = name

    def __call__(self, n_scen: int, seed: Any) -> Scenarios:
        rng = np.random.default_rng(seed)
        if callable(self.source):
            scenarios = np.asarray(self.source(n_scen, rng), dtype=float)
        else:
            scenarios = self.source[rng.integers(0, self.source.shape[0], n_scen)]
        return scenarios, np.full(n_scen, 1.0 / n_scen)


def repeat_seed(root_seed: RootSeed, n_scen: int, repeat: int) -> int:
    """The seed of one repeat: from the root seed, the size and the repeat's
    number, the same for every method and whichever executor runs it. A
    SeedSequence root's repeats extend its spawn key (``SeedSequence(5)``
    gives the seeds of 5)."""
    key = (int(n_scen), int(repeat))
    if isinstance(root_seed, np.random.SeedSequence):
        sequence = np.random.SeedSequence(root_seed.entropy, spawn_key=tuple(root_seed.spawn_key) + key,
                                          pool_size=root_seed.pool_size)
    else:
        sequence = np.random.SeedSequence(root_seed, spawn_key=key)
    return int(sequence.generate_state(1, dtype=np.uint32)[0]) & MAX_SEED


class StabilityError(RuntimeError):
    """A scenario method or the model failed: ``call`` is the one that did
    ("make_scenarios", "solve" or "evaluate"); ``method``, ``n_scen``,
    ``repeat`` (from 0, as in ``seeds``) and ``seed`` name the repeat, all
    None for the solve on the reference. The exception it raised is the
    cause."""

    def __init__(self, call: str, error: BaseException, method: Optional[str] = None, n_scen: Optional[int] = None,
                 repeat: Optional[int] = None, seed: Optional[int] = None, n_ref: Optional[int] = None):
        where = (f"on the reference ({n_ref} points)" if repeat is None
                 else f"in repeat {repeat} of method {method!r} at S = {n_scen} (seed {seed})")
        super().__init__(f"{call} failed {where}: {type(error).__name__}: {error}")
        self.call = call
        self.error = error
        self.method = method
        self.n_scen = n_scen
        self.repeat = repeat
        self.seed = seed
        self.n_ref = n_ref

    def __reduce__(self) -> Any:
        return (type(self), (self.call, self.error, self.method, self.n_scen, self.repeat, self.seed, self.n_ref))


class _CallFailed(Exception):
    """Carries a callable's exception out of a worker, with the callable's
    name: the caller names the repeat."""

    def __init__(self, call: str, error: BaseException):
        super().__init__(call, error)
        self.call = call
        self.error = error


def _located(failed: _CallFailed, **where: Any) -> StabilityError:
    error = failed.error
    # From a worker process the error comes without its traceback; the
    # worker's formatted one hangs on the carrier.
    if error.__cause__ is None and failed.__cause__ is not None and failed.__cause__ is not error:
        error.__cause__ = failed.__cause__
    return StabilityError(failed.call, error, **where)


def _solved(solve: Solve, scenarios: np.ndarray, probabilities: np.ndarray) -> Tuple[float, Any]:
    try:
        objective, decision = solve(scenarios, probabilities)
        return float(objective), decision
    except Exception as e:
        raise _CallFailed("solve", e) from e


def _repeat(make_scenarios: ScenarioMaker, solve: Solve, n_scen: int, seed: int) -> Tuple[float, Any, int]:
    """One repeat: the scenarios, the optimum on them; counts the scenario
    maker's runs of the program that did not converge, as the program
    judged them. Counted in this thread's context, not through the warnings
    (whose filters are the whole process's), so that repeats on threads
    count their own runs."""
    with counted_runs() as missed:
        try:
            scenarios, probabilities = make_scenarios(n_scen, seed)
        except Exception as e:
            raise _CallFailed("make_scenarios", e) from e
        objective, decision = _solved(solve, scenarios, probabilities)
    return objective, decision, len(missed)


def _methods(make_scenarios: Any) -> Dict[str, ScenarioMaker]:
    if isinstance(make_scenarios, Mapping):
        return dict(make_scenarios)
    if callable(make_scenarios):
        return {getattr(make_scenarios, "name", "scenarios"): make_scenarios}
    methods: Dict[str, ScenarioMaker] = {}
    for maker in make_scenarios:
        name = getattr(maker, "name", type(maker).__name__)
        if name in methods:
            raise ValueError(f"two scenario methods are named {name!r}: give them as a dict")
        methods[name] = maker
    return methods


def stability(solve: Solve, evaluate: Evaluate, make_scenarios: Any, sizes: Iterable[int], repeats: int,
              reference: Any, executor: Optional[Executor] = None, *, reference_probabilities: Any = None,
              seed: SeedLike = None, seeds: Optional[Sequence[int]] = None) -> "StabilityResult":
    """In-sample and out-of-sample stability of a model.

    ``solve(scenarios, probabilities) -> (objective, decision)`` and
    ``evaluate(decision, scenarios, probabilities) -> objective`` are the
    model; ``make_scenarios(n_scen, seed) -> (scenarios, probabilities)`` is
    one scenario method, or a dict (or list) of them by name. Every method is
    run ``repeats`` times at each size of ``sizes``; the seed of a repeat
    comes from ``seed`` (an int, a ``numpy.random.SeedSequence`` or a
    ``numpy.random.Generator``, which draws an int; a random one when None;
    recorded) through ``numpy.random.SeedSequence``, or is ``seeds[repeat]``
    when given.
    Solutions are evaluated on ``reference`` (one row per point, equally
    likely unless ``reference_probabilities``).

    The repeats run through ``executor`` (None: one by one here); then
    ``make_scenarios`` and ``solve`` must be picklable for process pools.
    ``sizes`` and ``repeats`` are integers. An exception raised by a scenario
    method, ``solve`` or ``evaluate`` comes chained in a StabilityError
    that names the repeat (or the reference).
    """
    methods = _methods(make_scenarios)
    sizes = list(sizes)
    for n in sizes:
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"sizes must hold integers of at least 1, not {n!r}")
    sizes = [int(n) for n in sizes]
    repeats = check_count(repeats, "repeats", 1)
    if not sizes:
        raise ValueError("stability needs at least one size and one repeat")
    reference = np.asarray(reference, dtype=float)
    if reference.ndim == 0 or reference.shape[0] == 0:
        raise ValueError(f"reference must hold at least one point (one per row), not an array of shape "
                         f"{reference.shape}")
    n_ref = reference.shape[0]
    ref_probs = (np.full(n_ref, 1.0 / n_ref) if reference_probabilities is None
                 else np.asarray(reference_probabilities, dtype=float))
    root: Optional[RootSeed] = None
    if seeds is not None:
        given = [int(s) for s in seeds]
        if len(given) != repeats:
            raise ValueError(f"seeds must hold one seed per repeat ({repeats}), not {len(given)}")
        seed_of = {n: given for n in sizes}
    else:
        root = root_seed(seed)
        seed_of = {n: [repeat_seed(root, n, r) for r in range(repeats)] for n in sizes}

    started = time.monotonic()
    keys = [(name, n, r) for name in methods for n in sizes for r in range(repeats)]

    def where(key: Tuple[str, int, int]) -> Dict[str, Any]:
        name, n, r = key
        return {"method": name, "n_scen": n, "repeat": r, "seed": seed_of[n][r]}

    if executor is None:
        outcomes = []
        for key in keys:
            name, n, r = key
            try:
                outcomes.append(_repeat(methods[name], solve, n, seed_of[n][r]))
            except _CallFailed as failed:
                raise _located(failed, **where(key)) from failed.error
        try:
            ref_objective, ref_decision = _solved(solve, reference, ref_probs)
        except _CallFailed as failed:
            raise _located(failed, n_ref=n_ref) from failed.error
    else:
        # The optimum on the reference is the largest problem: it starts first.
        on_reference = executor.submit(_solved, solve, reference, ref_probs)
        futures = [executor.submit(_repeat, methods[name], solve, n, seed_of[n][r]) for name, n, r in keys]
        try:
            try:
                ref_objective, ref_decision = on_reference.result()
            except _CallFailed as failed:
                raise _located(failed, n_ref=n_ref) from failed.error
            outcomes = []
            for key, future in zip(keys, futures):
                try:
                    outcomes.append(future.result())
                except _CallFailed as failed:
                    raise _located(failed, **where(key)) from failed.error
        except BaseException:
            on_reference.cancel()
            for future in futures:
                future.cancel()
            raise

    result = StabilityResult(list(methods), sizes, repeats, ref_objective, ref_decision, root, seed_of)
    for key, (objective, decision, missed) in zip(keys, outcomes):
        name, n, r = key
        result.in_sample[name, n][r] = objective
        try:
            result.out_of_sample[name, n][r] = float(evaluate(decision, reference, ref_probs))
        except Exception as e:
            raise StabilityError("evaluate", e, **where(key)) from e
        result.decisions[name, n].append(decision)
        result.not_converged[name, n] += missed
    result.elapsed = time.monotonic() - started
    return result


def _mean_sd(values: np.ndarray) -> Tuple[float, float]:
    mean = float(np.mean(values))
    sd = float(np.std(values, ddof=1)) if len(values) > 1 else math.nan
    return mean, sd


class StabilityResult:
    """What ``stability`` measured: per (method, size) the in-sample optimal
    objectives and the out-of-sample objectives of every repeat, and the
    optimum solved on the reference. ``rows()`` is the table. ``seed`` is
    the root seed (None when the seeds were given), ``seeds`` the seeds of
    the repeats by size."""

    def __init__(self, methods: List[str], sizes: List[int], repeats: int, reference_objective: float,
                 reference_decision: Any, seed: Optional[RootSeed], seeds: Dict[int, List[int]]):
        self.methods = methods
        self.sizes = sizes
        self.repeats = repeats
        self.reference_objective = reference_objective
        self.reference_decision = reference_decision
        self.seed = seed
        self.seeds = seeds
        self.in_sample = {(m, n): np.empty(repeats) for m in methods for n in sizes}
        self.out_of_sample = {(m, n): np.empty(repeats) for m in methods for n in sizes}
        self.decisions: Dict[Tuple[str, int], List[Any]] = {(m, n): [] for m in methods for n in sizes}
        self.not_converged = {(m, n): 0 for m in methods for n in sizes}
        self.elapsed: Optional[float] = None

    def rows(self) -> List[Dict[str, Any]]:
        """One dict per method and size: the mean and standard deviation
        (over the repeats, ddof 1) of the in-sample optimum and of the
        out-of-sample objective, and the gap of the latter's mean to the
        reference optimum."""
        rows = []
        for m in self.methods:
            for n in self.sizes:
                in_mean, in_sd = _mean_sd(self.in_sample[m, n])
                out_mean, out_sd = _mean_sd(self.out_of_sample[m, n])
                rows.append({"method": m, "n_scen": n, "repeats": self.repeats, "in_mean": in_mean,
                             "in_sd": in_sd, "out_mean": out_mean, "out_sd": out_sd,
                             "gap": out_mean - self.reference_objective,
                             "not_converged": self.not_converged[m, n]})
        return rows

    def to_frame(self) -> Any:
        import pandas as pd

        return pd.DataFrame(self.rows())

    def __repr__(self) -> str:
        missed = sum(self.not_converged.values())
        return (f"<qelgen.StabilityResult: {len(self.methods)} methods x {len(self.sizes)} sizes "
                f"({', '.join(str(n) for n in self.sizes)} scenarios), {self.repeats} repeats, reference optimum "
                f"{self.reference_objective:.6g}, {missed} runs not converged>")

    def _repr_html_(self) -> str:
        import html

        e = html.escape
        names = ["method", "S", "in-sample mean", "in-sample sd", "out-of-sample mean", "out-of-sample sd", "gap",
                 "not converged"]
        parts = [f"<p><b>qelgen.StabilityResult</b>: reference optimum {self.reference_objective:.6g}, "
                 f"{self.repeats} repeats per method and size</p><table><thead><tr>"
                 + "".join(f"<th>{n}</th>" for n in names) + "</tr></thead><tbody>"]
        for r in self.rows():
            cells = [e(str(r["method"])), str(r["n_scen"])]
            cells += [f"{r[k]:.4g}" for k in ("in_mean", "in_sd", "out_mean", "out_sd", "gap")]
            cells.append(f"{r['not_converged']} of {r['repeats']}")
            parts.append("<tr>" + "".join(f"<td>{c}</td>" for c in cells) + "</tr>")
        parts.append("</tbody></table>")
        return "".join(parts)

    def table(self, digits: int = 4) -> str:
        """The table as Markdown."""
        head = ("| method | S | in-sample mean | in-sample sd | out-of-sample mean | out-of-sample sd | gap | "
                "not converged |")
        lines = [head, "|" + "---|" * 8]
        for r in self.rows():
            figures = ("in_mean", "in_sd", "out_mean", "out_sd", "gap")
            cells = [r["method"], str(r["n_scen"])] + [f"{r[k]:.{digits}g}" for k in figures]
            cells.append(f"{r['not_converged']} of {r['repeats']}")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
        lines.append(f"Reference optimum: {self.reference_objective:.{digits}g}")
        return "\n".join(lines) + "\n"

    def plot(self, path: Union[None, str, "os.PathLike[str]"] = None) -> Any:
        """Objective against size, one band (mean +- sd over the repeats)
        per method: in-sample on the left, out-of-sample on the right, the
        reference optimum as a line. Writes a PNG to ``path`` when given;
        returns the ``matplotlib.figure.Figure``, drawn apart from pyplot
        (its backend and current figure stay as they are)."""
        from matplotlib.figure import Figure

        fig = Figure(figsize=(11, 4.2))
        axes = fig.subplots(1, 2, sharey=True)
        fig.subplots_adjust(left=0.08, right=0.98, bottom=0.13, top=0.9, wspace=0.06)
        for ax, title, values in ((axes[0], "in-sample optimum", self.in_sample),
                                  (axes[1], "out-of-sample objective", self.out_of_sample)):
            for k, m in enumerate(self.methods):
                stats = np.array([_mean_sd(values[m, n]) for n in self.sizes])
                color = f"C{k}"
                ax.plot(self.sizes, stats[:, 0], "o-", color=color, lw=1.6, ms=4, label=m)
                ax.fill_between(self.sizes, stats[:, 0] - stats[:, 1], stats[:, 0] + stats[:, 1], color=color,
                                alpha=0.18, lw=0)
            ax.axhline(self.reference_objective, color="black", lw=1, ls="--", label="reference optimum")
            ax.set_xscale("log")
            ax.set_xticks(self.sizes, [str(n) for n in self.sizes])
            ax.minorticks_off()
            ax.set_xlabel("scenarios S")
            ax.set_title(title, fontsize=11)
            ax.grid(alpha=0.3)
        axes[0].set_ylabel("objective")
        axes[1].legend(fontsize=8, frameon=False)
        if path is not None:
            fig.savefig(path, dpi=96)
        return fig

    def report(self, path: Union[None, str, "os.PathLike[str]"] = None, *, title: Optional[str] = None) -> str:
        """The table and the plot as one self-contained HTML page: without
        ``path`` returned as a string; with ``path`` written there, and the
        table returned as Markdown."""
        import html

        from .report_html import REPORT_CSS, figure_data

        e = html.escape
        title = title or "Stability of the model under its scenarios"
        image = figure_data(self.plot())
        names = ["method", "S", "in-sample mean", "in-sample sd", "out-of-sample mean", "out-of-sample sd", "gap",
                 "not converged"]
        parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{e(title)}</title>",
                 f"<style>{REPORT_CSS}</style></head><body><h1>{e(title)}</h1>",
                 f"<p>Reference optimum: <b>{self.reference_objective:.6g}</b>; {self.repeats} repeats per method "
                 "and size. Mean and standard deviation over the repeats; the gap is the out-of-sample mean minus "
                 "the reference optimum.</p><table><tr>" + "".join(f"<th>{n}</th>" for n in names) + "</tr>"]
        for r in self.rows():
            cells = [f"<td>{e(r['method'])}</td>", f"<td class='num'>{r['n_scen']}</td>"]
            cells += [f"<td class='num'>{r[k]:.4g}</td>" for k in ("in_mean", "in_sd", "out_mean", "out_sd", "gap")]
            cells.append(f"<td class='num'>{r['not_converged']} of {r['repeats']}</td>")
            parts.append("<tr>" + "".join(cells) + "</tr>")
        parts.append(f"</table><h2>Objective against the number of scenarios</h2>"
                     f"<img alt='stability plot' src='data:image/png;base64,{image}'></body></html>\n")
        if path is None:
            return "".join(parts)
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(parts))
        return self.table()
