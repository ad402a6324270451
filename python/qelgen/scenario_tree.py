"""Multi-stage scenario trees, built node by node.

Each node's children are one run of the program with as many scenarios as
the stage's branching; their targets are fixed or come from a function of
the path that leads to the node. A tree is kept as a few flat arrays per
stage (values, parent index, conditional and unconditional probability);
stage 0 is the root, which has no values of its own.

A node's run seed comes from the root seed and the node's position (its
path of child indices) through ``numpy.random.SeedSequence``, so a tree is
the same whether its nodes run one by one, in a process pool or on a Dask
cluster.
"""

from __future__ import annotations

import argparse
import csv
import functools
import math
import os
import warnings
from concurrent.futures import Executor
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from .margins import Margin
from .errors import ConvergenceWarning, NotPositiveDefinite, QelgenError
from .generation import generate
from .options import MAX_SEED, RootSeed, SeedLike, check_names, checked_targets, root_seed
from .pool import pool_threads
from .program import quiet_runs

Path_ = Tuple[int, ...]
# The program's default error bound of a moments margin.
MOMENTS_DEFAULT_BOUND = 0.001
# A tree's root seed: an int, or a SeedSequence whose children key the nodes.

# The program's smallest number of scenarios.
MIN_SCENARIOS = 4


class TreeNodeError(QelgenError):
    """A node's run failed or did not converge; ``node`` is its path of
    child indices from the root (``()`` for the root), ``message`` the
    program's own message. Where the node's target correlation matrix is not
    positive definite, no program ran (``returncode`` is None) and
    ``check_report`` is the CheckReport of ``qelgen.check`` on its targets;
    else it is None."""

    def __init__(self, node: Sequence[int], stage: int, message: str, returncode: Optional[int] = 1,
                 command: Optional[List[str]] = None, stdout: str = "", stderr: str = ""):
        super().__init__(message, returncode, command, stdout, stderr)
        self.node = tuple(node)
        self.stage = stage
        self.check_report: Any = None
        self.args = (f"node {_node_label(self.node)} (children at stage {stage}): {message}",)

    def __reduce__(self) -> Any:
        return (type(self), (self.node, self.stage, self.message, self.returncode, self.command, self.stdout,
                             self.stderr))


class TargetsError(RuntimeError):
    """The targets function raised for a node: ``node`` is its path of
    child indices from the root, ``stage`` that of the children it was
    asked for, ``error`` the function's exception (also the cause)."""

    def __init__(self, node: Sequence[int], stage: int, error: BaseException):
        super().__init__(f"targets of node {_node_label(node)} (stage {stage}) failed: {type(error).__name__}: {error}")
        self.node = tuple(node)
        self.stage = stage
        self.error = error

    def __reduce__(self) -> Any:
        return (type(self), (self.node, self.stage, self.error))


def _node_label(path: Sequence[int]) -> str:
    return "root" if not path else "root." + ".".join(str(i) for i in path)


def node_seed(root_seed: RootSeed, path: Sequence[int]) -> int:
    """The program seed of the run that makes the children of the node at
    ``path``: keyed by position, never by the order in which nodes finish.
    An int root is ``SeedSequence(root)``; a SeedSequence root's nodes
    extend its spawn key, so that ``SeedSequence(5)`` and 5 give one tree."""
    if isinstance(root_seed, np.random.SeedSequence):
        sequence = np.random.SeedSequence(root_seed.entropy,
                                          spawn_key=tuple(root_seed.spawn_key) + tuple(int(i) for i in path),
                                          pool_size=root_seed.pool_size)
    else:
        sequence = np.random.SeedSequence(root_seed, spawn_key=tuple(int(i) for i in path))
    return int(sequence.generate_state(1, dtype=np.uint32)[0]) & MAX_SEED


def seed_label(seed: Optional[RootSeed]) -> str:
    """A root seed on one line: the int, or the SeedSequence's entropy and
    spawn key (what rebuilds it)."""
    if isinstance(seed, np.random.SeedSequence):
        key = f", spawn_key={tuple(seed.spawn_key)}" if seed.spawn_key else ""
        return f"SeedSequence({seed.entropy}{key})"
    return str(seed)


def _check_branching(branching: Any) -> List[int]:
    try:
        given = list(branching)
    except TypeError:
        raise ValueError(f"branching must be a list of integers, not {branching!r}") from None
    if not given:
        raise ValueError("branching must give the number of children of at least one stage")
    for stage, b in enumerate(given, start=1):
        if isinstance(b, bool) or not isinstance(b, (int, np.integer)):
            raise ValueError(f"branching of stage {stage} must be an integer, not {b!r}")
    return [int(b) for b in given]


def _check_stage_size(n_children: int, n_vars: int, stage: int) -> None:
    # The program's own rule on the number of scenarios of a run.
    if n_children < MIN_SCENARIOS:
        raise ValueError(f"branching of stage {stage} is {n_children}: a run needs at least "
                         f"{MIN_SCENARIOS} scenarios")
    if n_vars > 1 and n_children <= n_vars:
        raise ValueError(f"branching of stage {stage} is {n_children}: {n_vars} random variables need at least "
                         f"{n_vars + 1} scenarios")


def _unpack_targets(value: Any, stage: int, path: Path_) -> Tuple[Any, Any, Any]:
    """(margins, corr, probabilities or None) from what a targets function
    returned, or from fixed targets; the margins as given (a sequence, or a
    dict of name to margin)."""
    if isinstance(value, Mapping):
        if "margins" in value and "corr" in value:
            return value["margins"], value["corr"], value.get("probabilities")
        raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) must be (margins, corr), "
                         f"(margins, corr, probabilities) or a dict with the keys 'margins' and 'corr' "
                         f"(and 'probabilities'), not a dict of the keys {list(value)}")
    try:
        items = tuple(value)
    except TypeError:
        items = ()
    if len(items) == 2:
        return items[0], items[1], None
    if len(items) == 3:
        return items[0], items[1], items[2]
    raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) must be (margins, corr) or "
                     f"(margins, corr, probabilities), not {value!r}")


def _is_bundle(value: Any) -> bool:
    """Whether fixed targets are ``(margins, corr[, probabilities])`` or a
    dict with 'margins' and 'corr', rather than the margins themselves (whose
    items are margins, never sequences)."""
    if isinstance(value, Mapping):
        return "margins" in value and "corr" in value
    if isinstance(value, (list, tuple)) and len(value) in (2, 3):
        return isinstance(value[0], (list, tuple, Mapping))
    return False


def _targets_and_branching(targets: Any, corr: Any, branching: Any) -> Tuple[Callable[[int, np.ndarray], Any], Any]:
    """The targets function and the branching of the three ways to call
    ``tree``: (margins, corr, branching), (function, branching) and
    ((margins, corr), branching)."""
    if callable(targets) or _is_bundle(targets):
        if branching is None:
            branching, corr = corr, None
        if corr is not None and np.ndim(branching) == 0:
            raise ValueError(f"tree(targets, branching) takes no third argument ({branching!r}): the seed and the "
                             "other options are keywords, seed=...")
        if corr is not None:
            raise ValueError("corr is given twice: give it with the margins, tree(margins, corr, branching), "
                             "or inside the targets, not both")
        if branching is None:
            raise ValueError("the branching is missing: tree(targets, branching)")
        return (targets if callable(targets) else (lambda stage, path: targets)), branching
    if corr is None or (branching is None and np.ndim(corr) == 1):
        raise ValueError("the correlation matrix is missing: tree(margins, corr, branching), as generate takes "
                         "them, or tree(targets, branching) with a function of the node")
    if branching is None:
        raise ValueError("the branching is missing: tree(margins, corr, branching)")
    return (lambda stage, path: (targets, corr)), branching


# What a node's run gives the tree: children's values and conditional
# probabilities, convergence, the final margin and correlation errors, and
# the polish: whether it ran, the worst error / bound of the heuristic's
# children and of those returned (nan without the polish).
NodeOutcome = Tuple[np.ndarray, np.ndarray, bool, float, float, bool, float, float]


def _run_node(job: Dict[str, Any]) -> Union[NodeOutcome, Exception]:
    """One node's run, quiet about convergence (the tree records it); a
    failure comes back as the exception, so that an executor does not log
    it on its own."""
    try:
        with quiet_runs():
            result = generate(**job)
    except Exception as e:
        return e
    done = result.polish
    if done is None:
        # The program's own ratios, in the bounds' units as its verdict.
        ratio = float(np.nanmax(np.append(result.margin_ratios, result.corr_ratio)))
        polish = (False, ratio, ratio)
    else:
        polish = (done.ran, done.start_ratio, done.ratio)
    return (result.scenarios, result.probabilities, result.converged, result.margin_error, result.corr_error,
            *polish)


Targets = Union[Sequence[Any], Mapping[str, Any], Callable[[int, np.ndarray], Any]]


def tree(targets: Targets, corr: Any = None, branching: Optional[Sequence[int]] = None, *, seed: SeedLike = None,
         executor: Optional[Executor] = None, require_convergence: bool = False, trials: int = 10, iterations: int = 20,
         margin_error: Optional[float] = None, corr_error: Optional[float] = None, binary: Optional[str] = None,
         names: Optional[Sequence[str]] = None, threads: Optional[int] = None,
         timeout: Optional[float] = None, polish: bool = True, free_probabilities: bool = True) -> "ScenarioTree":
    """Builds a scenario tree with ``branching[t - 1]`` children per node at
    stage t (integers; the root is stage 0).

    The targets are either fixed, ``tree(margins, corr, branching)`` with
    margins and a correlation matrix as ``generate`` takes them (also as one
    argument, ``tree((margins, corr), branching)``), used for every node, or
    a function, ``tree(targets, branching)``: ``targets(stage, path)`` gives
    the targets of the children at ``stage`` (1, 2, ...) of a node from
    ``path``, the values of the node and its ancestors (shape
    ``(stage - 1, n_vars)``, stage by stage; empty for the root). It may
    also return
    ``(margins, corr, probabilities)`` to make the children unequally
    likely. Margins are what ``generate`` takes: margin objects, frozen
    ``scipy.stats`` distributions, or a dict of name to margin (whose names,
    or ``names``, name the tree's variables). The function runs in this
    process; the nodes of one stage run through ``executor`` (a
    ``concurrent.futures.Executor``, a Dask ``client.get_executor()``; None
    runs them one by one here).

    ``seed`` is the root seed: a non-negative int, a
    ``numpy.random.SeedSequence`` (``SeedSequence(5)`` gives the tree of 5),
    or a ``numpy.random.Generator``, which draws an int root; None draws one.
    ``threads`` and ``timeout`` apply to every node's run as in ``generate``.

    ``polish`` (on by default) fits the children of every node whose run
    ends outside its bounds to the node's targets by least squares
    (``qelgen.polish``), never leaving them worse; with
    ``free_probabilities`` (the default) their conditional probabilities are
    fitted too, since equally likely children often cannot meet the targets
    at a few per node; probabilities that the targets give are kept.
    ``polished``, ``heuristic_ratio`` and ``worst_ratio`` record per node
    whether it ran and what it reached.

    A failing node raises TreeNodeError naming the node, and an exception
    raised by the targets function comes chained in a TargetsError naming
    the node. A node whose run does not meet the bounds is recorded
    (``ScenarioTree.converged``, one flag per node that has children) and
    warned about once; with ``require_convergence`` it is an error.
    """
    target_of, branching = _targets_and_branching(targets, corr, branching)
    branching = _check_branching(branching)
    root = root_seed(seed)
    options = {"trials": trials, "iterations": iterations, "margin_error": margin_error, "corr_error": corr_error,
               "binary": binary, "threads": threads, "timeout": timeout, "polish": bool(polish),
               "free_probabilities": bool(free_probabilities)}

    n_stages = len(branching)
    # The root's values (NaN) are filled in once the number of variables is known.
    values: List[np.ndarray] = [np.empty((1, 0))]
    parent: List[np.ndarray] = [np.array([-1])]
    cond_prob: List[np.ndarray] = [np.array([1.0])]
    prob: List[np.ndarray] = [np.array([1.0])]
    paths: List[List[Path_]] = [[()]]  # child indices of each node, per stage
    runs: List[Dict[str, Any]] = []  # per stage 0 .. T-1: the runs of its nodes
    tree_names: Optional[Tuple[str, ...]] = None
    for stage in range(1, n_stages + 1):
        n_children = branching[stage - 1]
        jobs: List[Dict[str, Any]] = []
        node_targets: List[Tuple[List[Margin], np.ndarray]] = []
        for k, path in enumerate(paths[stage - 1]):
            n_vars = 0 if tree_names is None else len(tree_names)
            history = _history(values, parent, stage - 1, k, n_vars)
            try:
                value = target_of(stage, history)
            except Exception as e:
                raise TargetsError(path, stage, e) from e
            given, corr, probabilities = _unpack_targets(value, stage, path)
            # After the first node, margins given as a sequence carry the
            # tree's names (as many as there are; a count that differs is
            # refused below).
            node_given_names = names
            if tree_names is not None and isinstance(given, Mapping):
                node_given_names = None
            elif tree_names is not None:
                given = list(given)
                node_given_names = tree_names if len(given) == len(tree_names) else None
            try:
                margins, corr, node_names = checked_targets(given, corr, node_given_names)
            except ValueError as e:
                raise ValueError(f"targets of node {_node_label(path)} (stage {stage}): {e}") from None
            except NotPositiveDefinite as e:
                refused = TreeNodeError(path, stage, e.message, e.returncode)
                refused.check_report = e.check_report
                raise refused from None
            if tree_names is None:
                tree_names = node_names
                for t, b in enumerate(branching, start=1):
                    _check_stage_size(b, len(margins), t)
                _warn_of_counts(branching, margins, bool(polish),
                                bool(free_probabilities) and probabilities is None)
            elif len(margins) != len(tree_names):
                raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) have {len(margins)} "
                                 f"variables, the tree has {len(tree_names)}")
            elif isinstance(given, Mapping) and node_names != tree_names:
                raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) name the variables "
                                 f"{list(node_names)}, the tree names them {list(tree_names)}")
            jobs.append(dict(options, margins=margins, corr=corr, n_scen=n_children, probabilities=probabilities,
                             seed=node_seed(root, path), names=tree_names))
            if probabilities is not None:
                # Probabilities the targets give are kept.
                jobs[-1]["free_probabilities"] = False
            node_targets.append((margins, corr))
        outcomes = _run_stage(jobs, paths[stage - 1], stage, executor)
        stage_values = np.concatenate([o[0] for o in outcomes])
        stage_cond = np.concatenate([o[1] for o in outcomes])
        n_parents = len(outcomes)
        stage_parent = np.repeat(np.arange(n_parents), n_children)
        values.append(stage_values)
        parent.append(stage_parent)
        cond_prob.append(stage_cond)
        prob.append(prob[stage - 1][stage_parent] * stage_cond)
        paths.append([p + (i,) for p in paths[stage - 1] for i in range(n_children)])
        converged = np.array([o[2] for o in outcomes], dtype=bool)
        node_margin_error = np.array([o[3] for o in outcomes], dtype=float)
        node_corr_error = np.array([o[4] for o in outcomes], dtype=float)
        node_seeds = np.array([j["seed"] for j in jobs], dtype=np.int64)
        runs.append({
            "polished": np.array([o[5] for o in outcomes], dtype=bool),
            "heuristic_ratio": np.array([o[6] for o in outcomes], dtype=float),
            "worst_ratio": np.array([o[7] for o in outcomes], dtype=float),
            "converged": converged,
            "margin_error": node_margin_error,
            "corr_error": node_corr_error,
            "seed": node_seeds,
            "target_moments": np.array([[m.target_moments() for m in t[0]] for t in node_targets], dtype=float),
            "target_corr": np.array([t[1] for t in node_targets]),
            "default_margin_bound": np.array([min(m.default_error for m in t[0]) for t in node_targets]),
            "margins": [t[0] for t in node_targets],
        })
        if require_convergence and not converged.all():
            k = int(np.argmin(converged))
            raise TreeNodeError(paths[stage - 1][k], stage,
                                f"qelgen did not meet the error bounds (final marginal error "
                                f"{node_margin_error[k]:g}, correlation error {node_corr_error[k]:g}; "
                                f"seed {node_seeds[k]})")
    assert tree_names is not None
    values[0] = np.full((1, len(tree_names)), np.nan)

    result = ScenarioTree(branching, values, parent, cond_prob, prob, runs, seed=root,
                          margin_bound=margin_error, corr_bound=corr_error, names=tree_names)
    missed = result.not_converged()
    if missed:
        warnings.warn(f"qelgen did not meet the error bounds at {len(missed)} of {result.n_runs} nodes "
                      f"(first: node {_node_label(missed[0])}); their children are those of the last trial"
                      + (" or, where better, the polish's fit of them" if polish else ""),
                      ConvergenceWarning, stacklevel=2)
    return result


def _warn_of_counts(branching: Sequence[int], margins: Sequence[Margin], polish: bool,
                    free_probabilities: bool) -> None:
    """Before any run: a CountWarning for each stage whose children per node
    are unlikely to meet the root's targets."""
    from .polish import CountWarning, count_advice, largest_kurtosis

    for t, b in enumerate(branching, start=1):
        advice = count_advice(len(margins), b, polish=polish, free_probabilities=free_probabilities,
                              max_kurtosis=largest_kurtosis(margins),
                              what=f"children per node at stage {t}")
        if advice is not None:
            warnings.warn(advice, CountWarning, stacklevel=3)


def _history(values: List[np.ndarray], parent: List[np.ndarray], stage: int, k: int, n_vars: int) -> np.ndarray:
    """Values of node k of ``stage`` and its ancestors, stage 1 first."""
    if stage == 0:
        return np.empty((0, n_vars))
    rows = []
    for t in range(stage, 0, -1):
        rows.append(values[t][k])
        k = parent[t][k]
    return np.array(rows[::-1])


def _run_stage(jobs: List[Dict[str, Any]], paths: List[Path_], stage: int,
               executor: Optional[Executor]) -> List[NodeOutcome]:
    if executor is None:
        outcomes: List[NodeOutcome] = []
        for job, path in zip(jobs, paths):
            outcomes.append(_checked(functools.partial(_run_node, job), path, stage))
        return outcomes
    futures = [executor.submit(_run_node, job) for job in jobs]
    try:
        return [_checked(future.result, path, stage) for future, path in zip(futures, paths)]
    except BaseException:
        for future in futures:
            future.cancel()
        raise


def _checked(call: Callable[[], Union[NodeOutcome, Exception]], path: Path_, stage: int) -> NodeOutcome:
    try:
        outcome = call()
        if isinstance(outcome, Exception):
            raise outcome
        return outcome
    except QelgenError as e:
        raise TreeNodeError(path, stage, e.message, e.returncode, e.command, e.stdout, e.stderr) from None
    except ValueError as e:
        raise ValueError(f"node {_node_label(path)} (children at stage {stage}): {e}") from None


class ScenarioTree:
    """A scenario tree as flat arrays per stage, stage 0 the root.

    ``values[t]`` (nodes x variables; NaN for the root), ``parent[t]`` (index
    of each node's parent in stage t - 1; -1 for the root), ``cond_prob[t]``
    and ``prob[t]`` (conditional and unconditional probability). For the
    nodes that have children (stages 0 to T - 1): ``converged``, one flag
    per such node in node order (root first, stage by stage; the node ids of
    ``to_frame``), and ``converged_by_stage[t]``, a view of stage t's flags;
    ``margin_error[t]``, ``corr_error[t]`` (the program's final errors of the
    run that made their children), ``run_seed[t]``, and the targets of the
    children, ``target_moments[t]`` (nodes x variables x 4: mean, sd,
    skewness, kurtosis; the kurtosis the plain fourth standardized moment, 3
    for a normal) and ``target_corr[t]``. ``names`` names the variables;
    ``seed`` is the root seed (an int, or the SeedSequence given).

    The polish, per node with children: ``polished[t]`` (it ran: the run
    had ended outside its bounds), ``heuristic_ratio[t]`` and
    ``worst_ratio[t]`` (the largest error / bound of the heuristic's
    children and of the children kept, at most 1 within bounds, in the
    bounds' units as the program's verdict; for a tree built without the
    polish, the program's standardized ratios of the node's run).
    """

    def __init__(self, branching: Sequence[int], values: Sequence[Any], parent: Sequence[Any],
                 cond_prob: Sequence[Any], prob: Sequence[Any], runs: Sequence[Mapping[str, Any]],
                 seed: Optional[RootSeed] = None, margin_bound: Optional[float] = None,
                 corr_bound: Optional[float] = None, names: Optional[Sequence[str]] = None):
        self.branching = tuple(int(b) for b in branching)
        self.values = [np.asarray(v, dtype=float) for v in values]
        self.parent = [np.asarray(p, dtype=np.int64) for p in parent]
        self.cond_prob = [np.asarray(p, dtype=float) for p in cond_prob]
        self.prob = [np.asarray(p, dtype=float) for p in prob]
        self.seed = seed
        self.margin_bound = margin_bound
        self.corr_bound = corr_bound
        self.converged = np.concatenate([np.asarray(r["converged"], dtype=bool).reshape(-1) for r in runs])
        self.converged_by_stage = np.split(self.converged, np.cumsum([len(r["converged"]) for r in runs])[:-1])
        self.polished = [np.asarray(r.get("polished", np.zeros(len(r["converged"]))), dtype=bool) for r in runs]
        self.heuristic_ratio = [np.asarray(r.get("heuristic_ratio", np.full(len(r["converged"]), np.nan)),
                                           dtype=float) for r in runs]
        self.worst_ratio = [np.asarray(r.get("worst_ratio", np.full(len(r["converged"]), np.nan)), dtype=float)
                            for r in runs]
        self.margin_error = [np.asarray(r["margin_error"], dtype=float) for r in runs]
        self.corr_error = [np.asarray(r["corr_error"], dtype=float) for r in runs]
        self.run_seed = [np.asarray(r["seed"], dtype=np.int64) for r in runs]
        self.target_moments = [np.asarray(r["target_moments"], dtype=float) for r in runs]
        self.target_corr = [np.asarray(r["target_corr"], dtype=float) for r in runs]
        # The bound the program gives a node's margins when none is given: the
        # smallest of their kinds' defaults (0.001 for moments, 0.01 for CDF
        # margins); trees saved without it had moments margins' default.
        self.default_margin_bound = [
            np.asarray(r.get("default_margin_bound", np.full(len(r["converged"]), MOMENTS_DEFAULT_BOUND)),
                       dtype=float) for r in runs]
        # The margin objects, while the tree lives (not saved).
        self.margins: List[Optional[List[List[Margin]]]] = [r.get("margins") for r in runs]
        self.names = check_names(names, self.values[-1].shape[1])

    @property
    def n_stages(self) -> int:
        """Stages after the root."""
        return len(self.branching)

    @property
    def n_vars(self) -> int:
        return int(self.values[-1].shape[1])

    @property
    def n_runs(self) -> int:
        return len(self.converged)

    def n_nodes(self, stage: Optional[int] = None) -> int:
        if stage is None:
            return sum(len(p) for p in self.parent)
        return len(self.parent[stage])

    def node_path(self, stage: int, k: int) -> Path_:
        """Child indices from the root to node k of ``stage``."""
        path: List[int] = []
        for t in range(stage, 0, -1):
            p = int(self.parent[t][k])
            path.append(int(k - np.searchsorted(self.parent[t], p)))
            k = p
        return tuple(path[::-1])

    def children(self, stage: int, k: int) -> np.ndarray:
        """Indices in stage + 1 of the children of node k of ``stage``."""
        return np.flatnonzero(self.parent[stage + 1] == k)

    def not_converged(self) -> List[Path_]:
        """Paths of the nodes whose run did not meet the bounds, in node order."""
        return [self.node_path(t, int(k)) for t, c in enumerate(self.converged_by_stage) for k in np.flatnonzero(~c)]

    def paths(self, ids: bool = False) -> Tuple[np.ndarray, ...]:
        """The scenario form: (values, probabilities), values of shape
        leaves x stages x variables (stage 1 first), probabilities the leaf
        probabilities. With ``ids``, also the node ids (leaves x stages, the
        ids of ``to_frame``): leaves that share the id at stage t share the
        whole history up to t, so a decision taken at stage t must be the
        same for them (non-anticipativity)."""
        n_leaves = self.n_nodes(self.n_stages)
        out = np.empty((n_leaves, self.n_stages, self.n_vars))
        node_ids = np.empty((n_leaves, self.n_stages), dtype=np.int64)
        first = self._node_ids()
        k = np.arange(n_leaves)
        for t in range(self.n_stages, 0, -1):
            out[:, t - 1, :] = self.values[t][k]
            node_ids[:, t - 1] = first[t] + k
            k = self.parent[t][k]
        if ids:
            return out, self.prob[self.n_stages].copy(), node_ids
        return out, self.prob[self.n_stages].copy()

    def stage_nodes(self, stage: int) -> "StageNodes":
        """The nodes of ``stage`` as arrays: their ids, their parents' ids
        (-1 for the root), values (nodes x variables; NaN for the root),
        conditional and unconditional probabilities. Ids run from 0 (the
        root) stage by stage, as in ``to_frame``, so the nodes that have
        children are ids 0 to ``n_nodes() - n_nodes(n_stages) - 1``."""
        if not 0 <= stage <= self.n_stages:
            raise ValueError(f"stage must be 0 to {self.n_stages}, not {stage}")
        first = self._node_ids()
        ids = first[stage] + np.arange(self.n_nodes(stage), dtype=np.int64)
        parent = np.full(1, -1, dtype=np.int64) if stage == 0 else first[stage - 1] + self.parent[stage]
        return StageNodes(ids, parent, self.values[stage].copy(), self.cond_prob[stage].copy(),
                          self.prob[stage].copy())

    def _node_ids(self) -> np.ndarray:
        """First node id of each stage: ids run stage by stage from 0 (root)."""
        return np.cumsum([0] + [len(p) for p in self.parent]).astype(np.int64)

    def _node_names(self) -> List[List[str]]:
        names = [["root"]]
        for t in range(1, self.n_stages + 1):
            previous = names[t - 1]
            first: Dict[int, int] = {}
            stage_names: List[str] = []
            for k, p in enumerate(self.parent[t]):
                i = first.setdefault(int(p), k)
                stage_names.append(f"{previous[p]}.{k - i}")
            names.append(stage_names)
        return names

    def _rows(self) -> Any:
        ids = self._node_ids()
        names = self._node_names()
        for t in range(self.n_stages + 1):
            for k in range(len(self.parent[t])):
                parent_id = -1 if t == 0 else int(ids[t - 1] + self.parent[t][k])
                yield (int(ids[t] + k), parent_id, t, names[t][k], float(self.cond_prob[t][k]),
                       float(self.prob[t][k]), self.values[t][k])

    def columns(self) -> List[str]:
        return ["node", "parent", "stage", "name", "cond_prob", "prob"] + list(self.names)

    def to_frame(self) -> Any:
        """One row per node (root first, then stage by stage): node id,
        parent id (-1 for the root), stage, name (the path of child indices,
        ``root.0.3``), conditional and unconditional probability, values
        (one column per variable, by ``names``), as a pandas DataFrame."""
        import pandas as pd

        rows = [list(r[:6]) + list(r[6]) for r in self._rows()]
        frame = pd.DataFrame(rows, columns=self.columns())
        return frame.astype({"node": "int64", "parent": "int64", "stage": "int64"})

    def to_csv(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """The nodes as CSV, one row per node as ``to_frame``; the root's
        values are empty. Numbers are written in full, so that every bit
        comes back with ``ScenarioTree.from_csv``, Python's ``float`` (the
        ``csv`` module), ``numpy.loadtxt``, ``numpy.genfromtxt`` and
        ``pandas.read_csv(path, float_precision="round_trip")``. pandas'
        default parser rounds twice and cannot give back every double from
        any text: the numbers are written so that it gets most of them
        exactly (the shortest round-trip text where it reads that right,
        else the same digits with an exponent, or 17 or more digits), and is
        otherwise a few units in the last place off."""
        from .decimal_text import exact_texts

        rows = list(self._rows())
        numbers = np.array([[r[4], r[5], *r[6]] for r in rows], dtype=float).reshape(len(rows), -1)
        texts = exact_texts(numbers)
        width = numbers.shape[1]
        with open(path, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(self.columns())
            for i, (node, parent, stage, name, *_) in enumerate(rows):
                writer.writerow([node, parent, stage, name]
                                + ["" if t == "nan" else t for t in texts[i * width:(i + 1) * width]])

    @classmethod
    def from_csv(cls, path: Union[str, "os.PathLike[str]"]) -> "ScenarioTree":
        """The tree of a CSV that ``to_csv`` (or ``python3 -m qelgen tree``)
        wrote, every value to the bit: its branching, names, values and
        probabilities. The CSV holds the nodes only; the records of the runs
        (``converged``, their errors, seeds and targets) are in the npz of
        ``save`` and come back with ``load``; here they are unknown: not
        converged, NaN errors and targets, seeds -1. A file that is not such
        a CSV raises ValueError naming the file and line."""
        return _tree_from_csv(path)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """All arrays in one npz file (``load`` reads it back)."""
        arrays = {"branching": np.array(self.branching),
                  "margin_bound": np.array(np.nan if self.margin_bound is None else self.margin_bound),
                  "corr_bound": np.array(np.nan if self.corr_bound is None else self.corr_bound),
                  "names": np.array(self.names, dtype=str)}
        arrays.update(_seed_arrays(self.seed))
        for t in range(self.n_stages + 1):
            arrays[f"values_{t}"] = self.values[t]
            arrays[f"parent_{t}"] = self.parent[t]
            arrays[f"cond_prob_{t}"] = self.cond_prob[t]
            arrays[f"prob_{t}"] = self.prob[t]
        for t in range(self.n_stages):
            arrays[f"converged_{t}"] = self.converged_by_stage[t]
            arrays[f"margin_error_{t}"] = self.margin_error[t]
            arrays[f"corr_error_{t}"] = self.corr_error[t]
            arrays[f"run_seed_{t}"] = self.run_seed[t]
            arrays[f"target_moments_{t}"] = self.target_moments[t]
            arrays[f"target_corr_{t}"] = self.target_corr[t]
            arrays[f"default_margin_bound_{t}"] = self.default_margin_bound[t]
            arrays[f"polished_{t}"] = self.polished[t]
            arrays[f"heuristic_ratio_{t}"] = self.heuristic_ratio[t]
            arrays[f"worst_ratio_{t}"] = self.worst_ratio[t]
        np.savez(path, **arrays)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "ScenarioTree":
        with np.load(path, allow_pickle=False) as data:
            branching = [int(b) for b in data["branching"]]
            stages = range(len(branching) + 1)
            runs = [{"converged": data[f"converged_{t}"], "margin_error": data[f"margin_error_{t}"],
                     "corr_error": data[f"corr_error_{t}"], "seed": data[f"run_seed_{t}"],
                     "target_moments": data[f"target_moments_{t}"], "target_corr": data[f"target_corr_{t}"]}
                    for t in stages[:-1]]
            for t, run in enumerate(runs):
                for key in ("default_margin_bound", "polished", "heuristic_ratio", "worst_ratio"):
                    if f"{key}_{t}" in data:
                        run[key] = data[f"{key}_{t}"]
            bounds = [float(data[k]) for k in ("margin_bound", "corr_bound")]
            names = [str(n) for n in data["names"]] if "names" in data else None
            return cls(branching, [data[f"values_{t}"] for t in stages], [data[f"parent_{t}"] for t in stages],
                       [data[f"cond_prob_{t}"] for t in stages], [data[f"prob_{t}"] for t in stages], runs,
                       seed=_seed_from_arrays(data),
                       margin_bound=None if np.isnan(bounds[0]) else bounds[0],
                       corr_bound=None if np.isnan(bounds[1]) else bounds[1], names=names)

    def node_moments(self, stage: int, k: int) -> np.ndarray:
        """Weighted moments (variables x 4) of the children of node k of
        ``stage``, with their conditional probabilities."""
        from .stats import weighted_moments

        kids = self.children(stage, k)
        return weighted_moments(self.values[stage + 1][kids], self.cond_prob[stage + 1][kids])

    def node_corr(self, stage: int, k: int) -> np.ndarray:
        from .stats import weighted_corr

        kids = self.children(stage, k)
        return weighted_corr(self.values[stage + 1][kids], self.cond_prob[stage + 1][kids])

    def __eq__(self, other: object) -> bool:
        if (not isinstance(other, ScenarioTree) or self.branching != other.branching
                or self.names != other.names):
            return False
        if not np.array_equal(self.converged, other.converged):
            return False
        groups = ("values", "parent", "cond_prob", "prob", "margin_error", "corr_error", "run_seed",
                  "target_moments", "target_corr", "default_margin_bound", "polished", "heuristic_ratio",
                  "worst_ratio")
        return all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
                   for g in groups for a, b in zip(getattr(self, g), getattr(other, g)))

    # Equal trees are equal by value: not hashable.
    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (f"ScenarioTree(branching={list(self.branching)}, {self.n_nodes()} nodes, {self.n_vars} variables, "
                f"seed={seed_label(self.seed)})")

    def _repr_html_(self) -> str:
        import html

        e = html.escape
        missed = len(self.not_converged())
        rows = [("branching", " x ".join(str(b) for b in self.branching)),
                ("nodes", f"{self.n_nodes()} in {self.n_stages} stages and the root"),
                ("variables", ", ".join(self.names) if self.n_vars <= 8
                 else f"{', '.join(self.names[:8])} and {self.n_vars - 8} more"),
                ("runs", f"{self.n_runs}, all converged" if not missed else f"{self.n_runs}, {missed} not converged"),
                ("seed", seed_label(self.seed))]
        return ("<table><caption style='text-align:left'><b>qelgen.ScenarioTree</b></caption><tbody>"
                + "".join(f"<tr><th style='text-align:left'>{e(k)}</th><td style='text-align:left'>{e(v)}</td></tr>"
                          for k, v in rows)
                + "</tbody></table>")


class StageNodes(NamedTuple):
    """The nodes of one stage (``ScenarioTree.stage_nodes``)."""

    ids: np.ndarray
    parent: np.ndarray
    values: np.ndarray
    cond_prob: np.ndarray
    prob: np.ndarray


_CSV_HEAD = ["node", "parent", "stage", "name", "cond_prob", "prob"]


def _tree_from_csv(path: Union[str, "os.PathLike[str]"]) -> ScenarioTree:
    def refuse(line: int, reason: str) -> ValueError:
        return ValueError(f"{os.fspath(path)}, line {line}: {reason}")

    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    if not rows or rows[0][:6] != _CSV_HEAD or len(rows[0]) < 7:
        raise refuse(1, f"not a scenario tree's CSV: the header must be {','.join(_CSV_HEAD)} and the names of "
                     "the variables")
    names = rows[0][6:]
    n_vars = len(names)
    nodes, parents, stages = [], [], []
    cond, prob, values = [], [], []
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != 6 + n_vars:
            raise refuse(line, f"{len(row)} fields, the header has {6 + n_vars}")
        try:
            node, parent, stage = int(row[0]), int(row[1]), int(row[2])
            cond.append(float(row[4]))
            prob.append(float(row[5]))
            values.append([float(v) if v != "" or stage != 0 else math.nan for v in row[6:]])
        except ValueError:
            raise refuse(line, "a field is not a number") from None
        if node != line - 2:
            raise refuse(line, f"node {node} where node {line - 2} comes: the nodes must be in order, root first")
        nodes.append(node)
        parents.append(parent)
        stages.append(stage)
    if not nodes or stages[0] != 0 or parents[0] != -1:
        raise refuse(2, "the first node must be the root (stage 0, parent -1)")
    stage_of = np.array(stages)
    if np.any(np.diff(stage_of) < 0) or np.any(np.diff(stage_of) > 1) or np.count_nonzero(stage_of == 0) != 1:
        raise refuse(2, "the nodes must run stage by stage from the root")
    first = np.flatnonzero(np.r_[True, np.diff(stage_of) != 0])
    n_stages = len(first) - 1
    parent_id = np.array(parents)
    values_all = np.array(values, dtype=float).reshape(len(nodes), n_vars)
    tree_values, tree_parent, tree_cond, tree_prob = [], [], [], []
    branching: List[int] = []
    bounds = list(first) + [len(nodes)]
    for t in range(n_stages + 1):
        lo, hi = bounds[t], bounds[t + 1]
        local = parent_id[lo:hi] - (bounds[t - 1] if t else 0)
        if t:
            n_parents = bounds[t] - bounds[t - 1]
            counts = np.bincount(local, minlength=n_parents) if np.all(local >= 0) else np.array([])
            if (np.any(local < 0) or np.any(local >= n_parents) or np.any(np.diff(local) < 0)
                    or len(set(counts.tolist())) != 1):
                raise refuse(lo + 2, f"the nodes of stage {t} must be the children of stage {t - 1}'s nodes, "
                             "in order, the same number for each")
            branching.append(int(counts[0]))
        tree_values.append(values_all[lo:hi])
        tree_parent.append(local if t else np.array([-1]))
        tree_cond.append(np.array(cond[lo:hi]))
        tree_prob.append(np.array(prob[lo:hi]))
    if n_stages == 0:
        raise refuse(2, "the tree has no stage after the root")
    runs = [{"converged": np.zeros(bounds[t + 1] - bounds[t], dtype=bool),
             "margin_error": np.full(bounds[t + 1] - bounds[t], np.nan),
             "corr_error": np.full(bounds[t + 1] - bounds[t], np.nan),
             "seed": np.full(bounds[t + 1] - bounds[t], -1, dtype=np.int64),
             "target_moments": np.full((bounds[t + 1] - bounds[t], n_vars, 4), np.nan),
             "target_corr": np.full((bounds[t + 1] - bounds[t], n_vars, n_vars), np.nan),
             "default_margin_bound": np.full(bounds[t + 1] - bounds[t], np.nan)} for t in range(n_stages)]
    return ScenarioTree(branching, tree_values, tree_parent, tree_cond, tree_prob, runs, names=names)


def _seed_arrays(seed: Optional[RootSeed]) -> Dict[str, np.ndarray]:
    """The root seed as npz arrays: an int as ``seed`` (-1: none), a
    SeedSequence as its entropy (in decimal, as it may exceed 64 bits),
    spawn key and pool size."""
    if not isinstance(seed, np.random.SeedSequence):
        return {"seed": np.array(-1 if seed is None else seed)}
    entropy = seed.entropy
    words = [entropy] if isinstance(entropy, (int, np.integer)) else list(entropy or ())
    return {"seed": np.array(-1), "seed_entropy": np.array([str(int(w)) for w in words], dtype=str),
            "seed_entropy_is_int": np.array(isinstance(entropy, (int, np.integer))),
            "seed_spawn_key": np.array(seed.spawn_key, dtype=np.int64), "seed_pool_size": np.array(seed.pool_size)}


def _seed_from_arrays(data: Any) -> Optional[RootSeed]:
    if "seed_entropy" in data:
        words = [int(w) for w in data["seed_entropy"]]
        entropy: Any = words[0] if bool(data["seed_entropy_is_int"]) else words
        return np.random.SeedSequence(entropy, spawn_key=tuple(int(i) for i in data["seed_spawn_key"]),
                                      pool_size=int(data["seed_pool_size"]))
    seed = int(data["seed"])
    return None if seed < 0 else seed


def tree_command(args: argparse.Namespace) -> int:
    """``python3 -m qelgen tree``: the fixed targets of a directory for
    every node; the nodes as CSV. Failures print ERROR and write nothing."""
    import sys
    from concurrent.futures import ProcessPoolExecutor

    from . import files

    def fail(message: str) -> int:
        print(f"ERROR: {message}", file=sys.stderr)
        return 1

    try:
        branching = [int(b) for b in args.branching.split(",")]
    except ValueError:
        return fail(f"--branching must be integers separated by commas, not {args.branching!r}")
    try:
        margins = files.read_margins(args.dir)
        corr = files.read_matrix(os.path.join(args.dir, files.CORRS_FILE))
    except files.FormatError as e:
        return fail(str(e))
    names = None
    if args.names is not None:
        try:
            names = check_names(args.names.split(","), len(margins))
        except ValueError as e:
            return fail(f"--names: {e}")
    executor: Optional[Executor] = ProcessPoolExecutor(max_workers=args.jobs) if args.jobs > 1 else None
    # Nodes run side by side share the cores, as a pool's jobs do.
    threads = args.threads
    if threads is None and args.jobs > 1:
        threads = pool_threads(args.jobs)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            built = tree(margins, corr, branching, seed=args.seed, executor=executor,
                         require_convergence=args.require_convergence, trials=args.trials,
                         iterations=args.iterations, margin_error=args.margin_error, corr_error=args.corr_error,
                         names=names, threads=threads, polish=args.polish)
    except (QelgenError, ValueError) as e:
        return fail(str(e))
    finally:
        if executor is not None:
            executor.shutdown()
    for w in caught:
        print(f"Warning: {w.message}", file=sys.stderr)
    built.to_csv(args.output)
    if args.npz:
        built.save(args.npz)
    print(f"tree of {built.n_nodes()} nodes ({', '.join(map(str, branching))} children per node), "
          f"{built.n_nodes(built.n_stages)} leaves, seed {built.seed}, written to {args.output}")
    if args.report:
        from .tree_report import tree_report

        sys.stdout.write(tree_report(built, args.report))
        print(f"report written to {os.path.abspath(args.report)}")
    return 0
