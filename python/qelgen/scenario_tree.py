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

import csv
import secrets
import warnings

import numpy as np

from .runner import MAX_SEED, ConvergenceWarning, QelgenError, generate

# The program's smallest number of scenarios.
MIN_SCENARIOS = 4


class TreeNodeError(QelgenError):
    """A node's run failed or did not converge; ``node`` is its path of
    child indices from the root (``()`` for the root), ``message`` the
    program's own message."""

    def __init__(self, node, stage, message, returncode=1, command=None, stdout="", stderr=""):
        super().__init__(message, returncode, command, stdout, stderr)
        self.node = tuple(node)
        self.stage = stage
        self.args = (f"node {_node_label(self.node)} (children at stage {stage}): {message}",)

    def __reduce__(self):
        return (type(self), (self.node, self.stage, self.message, self.returncode, self.command, self.stdout,
                             self.stderr))


def _node_label(path):
    return "root" if not path else "root." + ".".join(str(i) for i in path)


def node_seed(root_seed, path):
    """The program seed of the run that makes the children of the node at
    ``path``: keyed by position, never by the order in which nodes finish."""
    sequence = np.random.SeedSequence(root_seed, spawn_key=tuple(int(i) for i in path))
    return int(sequence.generate_state(1, dtype=np.uint32)[0]) & MAX_SEED


def _check_branching(branching):
    try:
        branching = [int(b) for b in branching]
    except (TypeError, ValueError):
        raise ValueError(f"branching must be a list of integers, not {branching!r}") from None
    if not branching:
        raise ValueError("branching must give the number of children of at least one stage")
    return branching


def _check_stage_size(n_children, n_vars, stage):
    # The program's own rule on the number of scenarios of a run.
    if n_children < MIN_SCENARIOS:
        raise ValueError(f"branching of stage {stage} is {n_children}: a run needs at least "
                         f"{MIN_SCENARIOS} scenarios")
    if n_vars > 1 and n_children <= n_vars:
        raise ValueError(f"branching of stage {stage} is {n_children}: {n_vars} random variables need at least "
                         f"{n_vars + 1} scenarios")


def _unpack_targets(value, stage, path):
    """(margins, corr, probabilities or None) from what a targets function
    returned, or from fixed targets."""
    if isinstance(value, dict):
        return list(value["margins"]), value["corr"], value.get("probabilities")
    try:
        items = tuple(value)
    except TypeError:
        items = ()
    if len(items) == 2:
        return list(items[0]), items[1], None
    if len(items) == 3:
        return list(items[0]), items[1], items[2]
    raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) must be (margins, corr) or "
                     f"(margins, corr, probabilities), not {value!r}")


def _run_node(job):
    """One node's run, quiet about convergence (the tree records it)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = generate(**job)
    return (result.scenarios, result.probabilities, result.converged, result.margin_error, result.corr_error)


def tree(targets, branching, seed=None, executor=None, *, require_convergence=False, trials=10, iterations=20,
         margin_error=None, corr_error=None, binary=None):
    """Builds a scenario tree with ``branching[t - 1]`` children per node at
    stage t (the root is stage 0).

    ``targets`` is either fixed, ``(margins, corr)``, used for every node,
    or a function ``targets(stage, path)`` that gives the targets of the
    children at ``stage`` (1, 2, ...) of a node from ``path``, the values of
    the node and its ancestors (shape ``(stage - 1, n_vars)``, stage by
    stage; empty for the root). It may also return
    ``(margins, corr, probabilities)`` to make the children unequally
    likely. The function runs in this process; the nodes of one stage run
    through ``executor`` (a ``concurrent.futures.Executor``, a Dask
    ``client.get_executor()``; None runs them one by one here).

    A failing node raises TreeNodeError naming the node. A node whose run
    does not meet the bounds is recorded (``ScenarioTree.converged``) and
    warned about once; with ``require_convergence`` it is an error.
    """
    branching = _check_branching(branching)
    if seed is None:
        seed = secrets.randbelow(MAX_SEED + 1)
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, not {seed!r}")
    seed = int(seed)
    target_of = targets if callable(targets) else (lambda stage, path: targets)
    options = {"trials": trials, "iterations": iterations, "margin_error": margin_error, "corr_error": corr_error,
               "binary": binary}

    n_stages = len(branching)
    values = [None]
    parent = [np.array([-1])]
    cond_prob = [np.array([1.0])]
    prob = [np.array([1.0])]
    paths = [[()]]  # child indices of each node, per stage
    runs = []  # per stage 0 .. T-1: the runs of its nodes
    n_vars = None
    for stage in range(1, n_stages + 1):
        n_children = branching[stage - 1]
        jobs, node_targets = [], []
        for k, path in enumerate(paths[stage - 1]):
            history = _history(values, parent, stage - 1, k, n_vars)
            margins, corr, probabilities = _unpack_targets(target_of(stage, history), stage, path)
            if n_vars is None:
                n_vars = len(margins)
                for t, b in enumerate(branching, start=1):
                    _check_stage_size(b, n_vars, t)
            elif len(margins) != n_vars:
                raise ValueError(f"targets of node {_node_label(path)} (stage {stage}) have {len(margins)} "
                                 f"variables, the tree has {n_vars}")
            jobs.append(dict(options, margins=margins, corr=corr, n_scen=n_children, probabilities=probabilities,
                             seed=node_seed(seed, path)))
            node_targets.append((margins, np.asarray(corr, dtype=float)))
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
        runs.append({
            "converged": np.array([o[2] for o in outcomes], dtype=bool),
            "margin_error": np.array([o[3] for o in outcomes], dtype=float),
            "corr_error": np.array([o[4] for o in outcomes], dtype=float),
            "seed": np.array([j["seed"] for j in jobs], dtype=np.int64),
            "target_moments": np.array([[m.target_moments() for m in t[0]] for t in node_targets], dtype=float),
            "target_corr": np.array([t[1] for t in node_targets]),
            "margins": [t[0] for t in node_targets],
        })
        if require_convergence and not runs[-1]["converged"].all():
            k = int(np.argmin(runs[-1]["converged"]))
            raise TreeNodeError(paths[stage - 1][k], stage,
                                f"qelgen did not meet the error bounds (final marginal error "
                                f"{runs[-1]['margin_error'][k]:g}, correlation error {runs[-1]['corr_error'][k]:g}; "
                                f"seed {runs[-1]['seed'][k]})")
    values[0] = np.full((1, n_vars), np.nan)

    result = ScenarioTree(branching, values, parent, cond_prob, prob, runs, seed=seed,
                          margin_bound=margin_error, corr_bound=corr_error)
    missed = result.not_converged()
    if missed:
        warnings.warn(f"qelgen did not meet the error bounds at {len(missed)} of {result.n_runs} nodes "
                      f"(first: node {_node_label(missed[0])}); their children are those of the last trial",
                      ConvergenceWarning, stacklevel=2)
    return result


def _history(values, parent, stage, k, n_vars):
    """Values of node k of ``stage`` and its ancestors, stage 1 first."""
    if stage == 0:
        return np.empty((0, n_vars or 0))
    rows = []
    for t in range(stage, 0, -1):
        rows.append(values[t][k])
        k = parent[t][k]
    return np.array(rows[::-1])


def _run_stage(jobs, paths, stage, executor):
    if executor is None:
        outcomes = []
        for job, path in zip(jobs, paths):
            outcomes.append(_checked(lambda job=job: _run_node(job), path, stage))
        return outcomes
    futures = [executor.submit(_run_node, job) for job in jobs]
    try:
        return [_checked(future.result, path, stage) for future, path in zip(futures, paths)]
    except BaseException:
        for future in futures:
            future.cancel()
        raise


def _checked(call, path, stage):
    try:
        return call()
    except QelgenError as e:
        raise TreeNodeError(path, stage, e.message, e.returncode, e.command, e.stdout, e.stderr) from None
    except ValueError as e:
        raise ValueError(f"node {_node_label(path)} (children at stage {stage}): {e}") from None


class ScenarioTree:
    """A scenario tree as flat arrays per stage, stage 0 the root.

    ``values[t]`` (nodes x variables; NaN for the root), ``parent[t]`` (index
    of each node's parent in stage t - 1; -1 for the root), ``cond_prob[t]``
    and ``prob[t]`` (conditional and unconditional probability). For the
    nodes that have children (stages 0 to T - 1): ``converged[t]``,
    ``margin_error[t]``, ``corr_error[t]`` (the program's final errors of the
    run that made their children), ``seed[t]``, and the targets of the
    children, ``target_moments[t]`` (nodes x variables x 4: mean, sd,
    skewness, kurtosis) and ``target_corr[t]``.
    """

    def __init__(self, branching, values, parent, cond_prob, prob, runs, seed=None, margin_bound=None,
                 corr_bound=None):
        self.branching = tuple(int(b) for b in branching)
        self.values = [np.asarray(v, dtype=float) for v in values]
        self.parent = [np.asarray(p, dtype=np.int64) for p in parent]
        self.cond_prob = [np.asarray(p, dtype=float) for p in cond_prob]
        self.prob = [np.asarray(p, dtype=float) for p in prob]
        self.seed = seed
        self.margin_bound = margin_bound
        self.corr_bound = corr_bound
        self.converged = [np.asarray(r["converged"], dtype=bool) for r in runs]
        self.margin_error = [np.asarray(r["margin_error"], dtype=float) for r in runs]
        self.corr_error = [np.asarray(r["corr_error"], dtype=float) for r in runs]
        self.run_seed = [np.asarray(r["seed"], dtype=np.int64) for r in runs]
        self.target_moments = [np.asarray(r["target_moments"], dtype=float) for r in runs]
        self.target_corr = [np.asarray(r["target_corr"], dtype=float) for r in runs]
        # The margin objects, while the tree lives (not saved).
        self.margins = [r.get("margins") for r in runs]

    @property
    def n_stages(self):
        """Stages after the root."""
        return len(self.branching)

    @property
    def n_vars(self):
        return self.values[-1].shape[1]

    @property
    def n_runs(self):
        return sum(len(c) for c in self.converged)

    def n_nodes(self, stage=None):
        if stage is None:
            return sum(len(p) for p in self.parent)
        return len(self.parent[stage])

    def node_path(self, stage, k):
        """Child indices from the root to node k of ``stage``."""
        path = []
        for t in range(stage, 0, -1):
            p = self.parent[t][k]
            path.append(int(k - np.searchsorted(self.parent[t], p)))
            k = p
        return tuple(path[::-1])

    def children(self, stage, k):
        """Indices in stage + 1 of the children of node k of ``stage``."""
        return np.flatnonzero(self.parent[stage + 1] == k)

    def not_converged(self):
        """Paths of the nodes whose run did not meet the bounds, in node order."""
        return [self.node_path(t, int(k)) for t, c in enumerate(self.converged) for k in np.flatnonzero(~c)]

    def paths(self):
        """The scenario form: (values, probabilities), values of shape
        leaves x stages x variables (stage 1 first), probabilities the leaf
        probabilities."""
        n_leaves = self.n_nodes(self.n_stages)
        out = np.empty((n_leaves, self.n_stages, self.n_vars))
        k = np.arange(n_leaves)
        for t in range(self.n_stages, 0, -1):
            out[:, t - 1, :] = self.values[t][k]
            k = self.parent[t][k]
        return out, self.prob[self.n_stages].copy()

    def _node_ids(self):
        """First node id of each stage: ids run stage by stage from 0 (root)."""
        return np.cumsum([0] + [len(p) for p in self.parent])

    def _node_names(self):
        names = [["root"]]
        for t in range(1, self.n_stages + 1):
            previous = names[t - 1]
            first = {}
            stage_names = []
            for k, p in enumerate(self.parent[t]):
                i = first.setdefault(int(p), k)
                stage_names.append(f"{previous[p]}.{k - i}")
            names.append(stage_names)
        return names

    def _rows(self):
        ids = self._node_ids()
        names = self._node_names()
        for t in range(self.n_stages + 1):
            for k in range(len(self.parent[t])):
                parent_id = -1 if t == 0 else int(ids[t - 1] + self.parent[t][k])
                yield (int(ids[t] + k), parent_id, t, names[t][k], float(self.cond_prob[t][k]),
                       float(self.prob[t][k]), self.values[t][k])

    def columns(self):
        return ["node", "parent", "stage", "name", "cond_prob", "prob"] + [f"x{j + 1}" for j in range(self.n_vars)]

    def to_frame(self):
        """One row per node (root first, then stage by stage): node id,
        parent id (-1 for the root), stage, name (the path of child indices,
        ``root.0.3``), conditional and unconditional probability, values."""
        import pandas as pd

        rows = [list(r[:6]) + list(r[6]) for r in self._rows()]
        frame = pd.DataFrame(rows, columns=self.columns())
        return frame.astype({"node": "int64", "parent": "int64", "stage": "int64"})

    def to_csv(self, path):
        """The nodes as CSV, one row per node as ``to_frame``; the root's
        values are empty."""
        with open(path, "w", newline="", encoding="ascii") as f:
            writer = csv.writer(f)
            writer.writerow(self.columns())
            for node, parent, stage, name, cp, p, x in self._rows():
                writer.writerow([node, parent, stage, name, repr(cp), repr(p)]
                                + ["" if np.isnan(v) else repr(float(v)) for v in x])

    def save(self, path):
        """All arrays in one npz file (``load`` reads it back)."""
        arrays = {"branching": np.array(self.branching), "seed": np.array(-1 if self.seed is None else self.seed),
                  "margin_bound": np.array(np.nan if self.margin_bound is None else self.margin_bound),
                  "corr_bound": np.array(np.nan if self.corr_bound is None else self.corr_bound)}
        for t in range(self.n_stages + 1):
            arrays[f"values_{t}"] = self.values[t]
            arrays[f"parent_{t}"] = self.parent[t]
            arrays[f"cond_prob_{t}"] = self.cond_prob[t]
            arrays[f"prob_{t}"] = self.prob[t]
        for t in range(self.n_stages):
            arrays[f"converged_{t}"] = self.converged[t]
            arrays[f"margin_error_{t}"] = self.margin_error[t]
            arrays[f"corr_error_{t}"] = self.corr_error[t]
            arrays[f"run_seed_{t}"] = self.run_seed[t]
            arrays[f"target_moments_{t}"] = self.target_moments[t]
            arrays[f"target_corr_{t}"] = self.target_corr[t]
        np.savez(path, **arrays)

    @classmethod
    def load(cls, path):
        with np.load(path) as data:
            branching = [int(b) for b in data["branching"]]
            stages = range(len(branching) + 1)
            runs = [{"converged": data[f"converged_{t}"], "margin_error": data[f"margin_error_{t}"],
                     "corr_error": data[f"corr_error_{t}"], "seed": data[f"run_seed_{t}"],
                     "target_moments": data[f"target_moments_{t}"], "target_corr": data[f"target_corr_{t}"]}
                    for t in stages[:-1]]
            seed = int(data["seed"])
            bounds = [float(data[k]) for k in ("margin_bound", "corr_bound")]
            return cls(branching, [data[f"values_{t}"] for t in stages], [data[f"parent_{t}"] for t in stages],
                       [data[f"cond_prob_{t}"] for t in stages], [data[f"prob_{t}"] for t in stages], runs,
                       seed=None if seed < 0 else seed,
                       margin_bound=None if np.isnan(bounds[0]) else bounds[0],
                       corr_bound=None if np.isnan(bounds[1]) else bounds[1])

    def node_moments(self, stage, k):
        """Weighted moments (variables x 4) of the children of node k of
        ``stage``, with their conditional probabilities."""
        from .stats import weighted_moments

        kids = self.children(stage, k)
        return weighted_moments(self.values[stage + 1][kids], self.cond_prob[stage + 1][kids])

    def node_corr(self, stage, k):
        from .stats import weighted_corr

        kids = self.children(stage, k)
        return weighted_corr(self.values[stage + 1][kids], self.cond_prob[stage + 1][kids])

    def __eq__(self, other):
        if not isinstance(other, ScenarioTree) or self.branching != other.branching:
            return False
        groups = ("values", "parent", "cond_prob", "prob", "converged", "margin_error", "corr_error", "run_seed",
                  "target_moments", "target_corr")
        return all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
                   for g in groups for a, b in zip(getattr(self, g), getattr(other, g)))

    __hash__ = None

    def __repr__(self):
        return (f"ScenarioTree(branching={list(self.branching)}, {self.n_nodes()} nodes, {self.n_vars} variables, "
                f"seed={self.seed})")


def tree_command(args):
    """``python3 -m qelgen tree``: the fixed targets of a directory for
    every node; the nodes as CSV. Failures print ERROR and write nothing."""
    import os
    import sys
    from concurrent.futures import ProcessPoolExecutor

    from . import files

    def fail(message):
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
    executor = ProcessPoolExecutor(max_workers=args.jobs) if args.jobs > 1 else None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            built = tree((margins, corr), branching, seed=args.seed, executor=executor,
                         require_convergence=args.require_convergence, trials=args.trials,
                         iterations=args.iterations, margin_error=args.margin_error, corr_error=args.corr_error)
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
