"""Trees into models: the targets given as generate takes them, the CSV read
back to the bit, node ids for non-anticipativity, the per-stage arrays, and
the worked asset-liability model of the examples."""

import io
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qelgen
import qelgen.decimal_text
from conftest import EXAMPLES, PYTHON_DIR, write_targets
from qelgen import ConvergenceWarning, Moments, Normal, ScenarioTree
from qelgen.decimal_text import exact_text, pandas_default_read

CORR = np.array([[1.0, 0.4], [0.4, 1.0]])
MARGINS = {"rate": Moments(0, 1, 0.3, kurtosis=2.8), "demand": Moments(5, 2, -0.2, kurtosis=2.5)}


def quiet_tree(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return qelgen.tree(*args, **kwargs)


@pytest.fixture(scope="module")
def three_stage():
    """Small values near 0 (written without an exponent they lose digits in
    pandas' parser), unequal probabilities, three stages."""
    def targets(stage, path):
        last = path[-1] if len(path) else np.zeros(2)
        margins = [Moments(0.01 + 0.3 * last[0], 0.004, 0.2, kurtosis=2.8),
                   Moments(5 + 0.5 * (last[1] - 5), 2, -0.2, kurtosis=2.5)]
        return margins, CORR, np.arange(1, 8) if stage == 1 else None
    return quiet_tree(targets, [7, 6, 5], seed=3, names=["rate", "demand"])


def same_bits(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def test_fixed_targets_three_ways_give_one_tree():
    as_generate = quiet_tree(MARGINS, CORR, [6, 5], seed=4)
    assert as_generate.names == ("rate", "demand")
    assert quiet_tree((MARGINS, CORR), [6, 5], seed=4) == as_generate
    assert quiet_tree(lambda stage, path: (MARGINS, CORR), [6, 5], seed=4) == as_generate
    assert quiet_tree(MARGINS, CORR, branching=[6, 5], seed=4) == as_generate
    listed = quiet_tree(list(MARGINS.values()), CORR, [6, 5], seed=4, names=["rate", "demand"])
    assert listed == as_generate
    # A scipy distribution is a margin as in generate.
    scipy_stats = pytest.importorskip("scipy.stats")
    mixed = quiet_tree([scipy_stats.gamma(3, scale=2), Normal(0, 1)], CORR, [6], seed=4)
    expected = qelgen.Empirical.from_distribution(scipy_stats.gamma(3, scale=2)).target_moments()
    assert np.allclose(mixed.target_moments[0][0, 0], expected)


@pytest.mark.parametrize("call, message", [
    (lambda: qelgen.tree(MARGINS, [20, 10]), "the correlation matrix is missing: tree(margins, corr, branching)"),
    (lambda: qelgen.tree(MARGINS), "the correlation matrix is missing"),
    (lambda: qelgen.tree(MARGINS, CORR), "the branching is missing: tree(margins, corr, branching)"),
    (lambda: qelgen.tree((MARGINS, CORR), CORR, [6, 5]), "corr is given twice"),
    (lambda: qelgen.tree((MARGINS, CORR), [6, 5], 7),
     "tree(targets, branching) takes no third argument (7): the seed and the other options are keywords"),
    (lambda: qelgen.tree(lambda s, p: MARGINS, [6, 5]),
     "targets of node root (stage 1) must be (margins, corr), (margins, corr, probabilities) or a dict with the "
     "keys 'margins' and 'corr' (and 'probabilities'), not a dict of the keys ['rate', 'demand']"),
])
def test_targets_given_wrongly_are_named_before_any_run(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(message)


def test_converged_is_one_array_over_the_parent_nodes(tmp_path):
    targets = ([Moments(0, 1, 0, kurtosis=2.5), Normal(0, 1)], CORR)
    t = quiet_tree(targets, [6, 5], seed=1, trials=1, iterations=2)
    good = quiet_tree(MARGINS, CORR, [8, 6], seed=5, margin_error=0.002, corr_error=0.002)
    for tree, n_converged in ((t, 0), (good, 9)):
        assert tree.converged.dtype == bool and tree.converged.shape == (tree.n_runs,) == (1 + tree.branching[0],)
        assert int(np.sum(tree.converged)) == n_converged
        assert [len(c) for c in tree.converged_by_stage] == [1, tree.branching[0]]
        assert all(np.shares_memory(c, tree.converged) for c in tree.converged_by_stage)
        assert np.array_equal(np.concatenate(tree.converged_by_stage), tree.converged)
    # The flags are in node id order: the root, then stage 1's nodes.
    t.converged_by_stage[1][2] = True
    assert t.converged[3] and t.not_converged()[:3] == [(), (0,), (1,)] and (2,) not in t.not_converged()
    t.save(tmp_path / "t.npz")
    again = ScenarioTree.load(tmp_path / "t.npz")
    assert np.array_equal(again.converged, t.converged) and again == t


def test_paths_ids_give_non_anticipativity(three_stage):
    t = three_stage
    values, probs, ids = t.paths(ids=True)
    assert same_bits(values, t.paths()[0]) and same_bits(probs, t.paths()[1])
    assert ids.shape == (7 * 6 * 5, 3) and ids.dtype == np.int64
    frame = t.to_frame()
    for stage in range(3):
        # Leaves that share a node at a stage share their whole history up
        # to it, and only those.
        history = values[:, :stage + 1].reshape(len(ids), -1)
        for node in np.unique(ids[:, stage]):
            rows = ids[:, stage] == node
            assert np.all(history[rows] == history[rows][0])
            assert not np.any(np.all(history[~rows] == history[rows][0], axis=1))
            # The id is the node's row in to_frame: its stage, values and parent.
            row = frame.iloc[node]
            assert row["stage"] == stage + 1
            assert same_bits(row[["rate", "demand"]].to_numpy(float), history[rows][0][-2:])
            assert row["parent"] == (0 if stage == 0 else ids[rows, stage - 1][0])
    assert len(np.unique(ids[:, 2])) == 210 and len(np.unique(ids[:, 0])) == 7


def test_stage_nodes(three_stage):
    t = three_stage
    frame = t.to_frame()
    root = t.stage_nodes(0)
    assert list(root.ids) == [0] and list(root.parent) == [-1] and np.isnan(root.values).all()
    seen = [0]
    for stage in range(1, 4):
        nodes = t.stage_nodes(stage)
        assert list(nodes.ids) == list(frame.index[frame["stage"] == stage])
        seen += list(nodes.ids)
        assert np.array_equal(nodes.parent, frame.loc[nodes.ids, "parent"])
        assert same_bits(nodes.values, t.values[stage]) and same_bits(nodes.prob, t.prob[stage])
        assert same_bits(nodes.cond_prob, t.cond_prob[stage])
        # Unconditional probabilities are the parent's times the conditional ones.
        previous = t.stage_nodes(stage - 1)
        assert np.allclose(nodes.prob, previous.prob[nodes.parent - previous.ids[0]] * nodes.cond_prob, rtol=1e-15)
    assert seen == list(range(t.n_nodes()))
    for wrong in (-1, 4):
        with pytest.raises(ValueError, match="stage must be 0 to 3"):
            t.stage_nodes(wrong)


def test_csv_round_trip_is_exact(three_stage, tmp_path):
    t = three_stage
    path = tmp_path / "t.csv"
    t.to_csv(path)
    again = ScenarioTree.from_csv(path)
    assert again.branching == t.branching and again.names == t.names
    for group in ("values", "cond_prob", "prob"):
        assert all(same_bits(a, b) for a, b in zip(getattr(again, group), getattr(t, group))), group
    assert all(np.array_equal(a, b) for a, b in zip(again.parent, t.parent))
    assert not again.converged.any() and np.isnan(again.margin_error[1]).all() and (again.run_seed[2] == -1).all()
    # The tree read back writes the same file.
    again.to_csv(tmp_path / "again.csv")
    assert (tmp_path / "again.csv").read_bytes() == path.read_bytes()


def test_csv_numbers_come_back_with_the_usual_readers(three_stage, tmp_path):
    pd = pytest.importorskip("pandas")
    t = three_stage
    path = tmp_path / "t.csv"
    t.to_csv(path)
    frame = t.to_frame()
    numbers = ["cond_prob", "prob", "rate", "demand"]
    expected = frame[numbers].to_numpy()[1:]
    # numpy's readers and pandas' round-trip parser round correctly.
    assert same_bits(np.loadtxt(path, delimiter=",", skiprows=2, usecols=(4, 5, 6, 7)), expected)
    assert same_bits(np.genfromtxt(path, delimiter=",", skip_header=2, usecols=(4, 5, 6, 7)), expected)
    assert same_bits(pd.read_csv(path, float_precision="round_trip")[numbers].to_numpy()[1:], expected)
    # pandas' default parser: exact wherever the text lets it be, and a few
    # units in the last place off for the rest.
    default = pd.read_csv(path)[numbers].to_numpy()[1:]
    ulps = np.abs(default.view(np.int64) - expected.view(np.int64))
    assert ulps.max() <= 3
    texts = [row[4:] for row in (line.split(",") for line in path.read_text().splitlines()[2:])]
    assert np.array_equal(ulps == 0, [[pandas_default_read(v) == float(v) for v in row] for row in texts])
    assert (ulps == 0).mean() > 0.8
    # The shortest texts would be thousands of units off for pandas here.
    shortest = pd.read_csv(io.StringIO("v\n" + "\n".join(repr(v) for v in expected[:, 2]) + "\n"))["v"].to_numpy()
    assert np.abs(shortest.view(np.int64) - expected[:, 2].view(np.int64)).max() > 100


@pytest.mark.parametrize("x, pandas_exact", [
    (0.00011159754122298363, True),   # shortest text 6171 units off in pandas' parser
    (0.0123456789012345678, True),
    (-454670785.17172253, True),
    (2.987455375084698e-10, True),
    (0.49220651855132963, False),     # no text gives pandas' parser this double
    (0.1, True), (1.0, True), (-0.0, True), (5e-324, True), (1.7976931348623157e308, True),
])
def test_exact_text(x, pandas_exact):
    pd = pytest.importorskip("pandas")
    text = exact_text(x)
    assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x)
    read = pd.read_csv(io.StringIO(f"v\n{text}\n"))["v"].to_numpy()[0]
    assert pandas_default_read(text) == read
    if pandas_exact:
        assert read == x
    else:
        assert read != x and abs(int(np.float64(read).view(np.int64)) - int(np.float64(x).view(np.int64))) == 1


def test_exact_texts_across_magnitudes():
    """Python reads every text as its double; pandas' parser reads each as
    the emulation says, exactly for most and a few units off at most."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(11)
    x = rng.standard_normal(6000) * 10.0 ** rng.integers(-30, 30, 6000)
    x[:5] = [1e-5, -0.07, 1e22, 1e23, 2.5e-310]
    texts = qelgen.decimal_text.exact_texts(x)
    assert texts == [exact_text(v) for v in x[:50]] + texts[50:]
    assert same_bits([float(t) for t in texts], x)
    read = pd.read_csv(io.StringIO("v\n" + "\n".join(texts) + "\n"))["v"].to_numpy()
    assert same_bits(read, [pandas_default_read(t) for t in texts])
    ulps = np.abs(read.view(np.int64) - x.view(np.int64))
    assert ulps.max() <= 3 and (ulps == 0).mean() > 0.85


@pytest.mark.parametrize("content, message", [
    ("a,b\n1,2\n", "line 1: not a scenario tree's CSV"),
    ("node,parent,stage,name,cond_prob,prob,x1\n0,-1,0,root,1.0,1.0,\n1,0,1,root.0,0.5,0.5\n",
     "line 3: 6 fields, the header has 7"),
    ("node,parent,stage,name,cond_prob,prob,x1\n0,-1,0,root,1.0,1.0,\n1,0,1,root.0,0.5,half,1\n",
     "line 3: a field is not a number"),
    ("node,parent,stage,name,cond_prob,prob,x1\n0,-1,0,root,1.0,1.0,\n2,0,1,root.0,0.5,0.5,1\n",
     "line 3: node 2 where node 1 comes"),
    ("node,parent,stage,name,cond_prob,prob,x1\n0,-1,0,root,1.0,1.0,\n1,0,1,root.0,0.5,0.5,1\n"
     "2,0,1,root.1,0.5,0.5,2\n3,1,2,root.0.0,1.0,0.5,3\n", "line 5: the nodes of stage 2 must be the children"),
    ("node,parent,stage,name,cond_prob,prob,x1\n0,-1,0,root,1.0,1.0,\n", "line 2: the tree has no stage"),
])
def test_from_csv_refuses_other_files(tmp_path, content, message):
    path = tmp_path / "bad.csv"
    path.write_text(content)
    with pytest.raises(ValueError) as info:
        ScenarioTree.from_csv(path)
    assert str(info.value).startswith(f"{path}, {message}")


def _cli(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-m", "qelgen", "tree", *map(str, args)], capture_output=True, text=True,
                          env=env, cwd=cwd)


def test_command_line_names_threads_and_csv_read_back(tmp_path):
    directory = write_targets(tmp_path / "run", "2\nm 0 1 0.3 2.8\nm 5 2 -0.2 2.5\n", CORR)
    done = _cli(directory, "--branching", "8,6", "--seed", "4", "--names", "rate,demand", "--threads", "2",
                "-o", tmp_path / "named.csv", "--npz", tmp_path / "named.npz")
    assert done.returncode == 0, done.stderr
    saved = ScenarioTree.load(tmp_path / "named.npz")
    read = ScenarioTree.from_csv(tmp_path / "named.csv")
    assert saved.names == read.names == ("rate", "demand")
    assert all(same_bits(a, b) for a, b in zip(read.values, saved.values))
    assert all(same_bits(a, b) for a, b in zip(read.prob, saved.prob))
    # One thread gives the same tree.
    single = _cli(directory, "--branching", "8,6", "--seed", "4", "--names", "rate,demand", "--threads", "1",
                  "-o", tmp_path / "single.csv")
    assert single.returncode == 0, single.stderr
    assert (tmp_path / "single.csv").read_bytes() == (tmp_path / "named.csv").read_bytes()
    # The polish runs by default; --no-polish leaves the heuristic's children
    # (four variables at 8 and 6 children miss the bounds without it).
    built = {}
    for flag in ("--polish", "--no-polish"):
        done = _cli(EXAMPLES / "moments", "--branching", "8,6", "--seed", "3", flag, "-o", tmp_path / "m.csv",
                    "--npz", tmp_path / f"m{flag}.npz")
        assert done.returncode == 0, done.stderr
        built[flag] = ScenarioTree.load(tmp_path / f"m{flag}.npz")
    assert all(p.any() for p in built["--polish"].polished) and not any(p.any() for p in built["--no-polish"].polished)
    assert built["--no-polish"].converged.sum() < built["--polish"].converged.sum()
    for names, message in (("rate", "names must hold 2 names (one per variable), not 1"),
                           ("rate,rate", "names must differ: 'rate' is given twice")):
        refused = _cli(directory, "--branching", "8,6", "--names", names, "-o", tmp_path / "no.csv")
        assert (refused.returncode, refused.stderr) == (1, f"ERROR: --names: {message}\n")
        assert not (tmp_path / "no.csv").exists()


@pytest.mark.parametrize("flags, passed", [
    ([], {"polish": True}),
    (["--polish"], {"polish": True}),
    (["--no-polish"], {"polish": False}),
    (["--threads", "3", "--names", "a,b"], {"threads": 3, "names": ("a", "b"), "polish": True}),
    # Nodes run side by side share the cores, unless told otherwise.
    (["--jobs", "3"], {"threads": qelgen.runner.pool_threads(3), "polish": True}),
    (["--jobs", "3", "--threads", "2"], {"threads": 2, "polish": True}),
])
def test_command_line_passes_its_flags_to_tree(tmp_path, monkeypatch, flags, passed):
    from qelgen import __main__, scenario_tree

    directory = write_targets(tmp_path / "run", "2\nm 0 1 0.3 2.8\nm 5 2 -0.2 2.5\n", CORR)
    calls = []
    real_tree = scenario_tree.tree

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real_tree(*args, **kwargs)
    monkeypatch.setattr(scenario_tree, "tree", spy)
    assert __main__.main(["tree", str(directory), "--branching", "6", "--seed", "2", "-o", str(tmp_path / "t.csv"),
                          *flags]) == 0
    given = {k: v for k, v in calls[0].items() if k in ("polish", "threads", "names")}
    assert given == dict({"threads": None, "names": None}, **passed)
    assert calls[0]["polish"] is passed["polish"]


def test_alm_example_small():
    """The worked model solves, and its node-form solution checks out on the
    scenario form: along every path of paths(), with the decisions at the
    path's node ids, the budgets hold and the objective is the LP's."""
    pytest.importorskip("scipy")
    sys.path.insert(0, str(EXAMPLES / "alm"))
    try:
        import alm
    finally:
        sys.path.pop(0)
    out = io.StringIO()
    tree, result, holdings, shortfall = alm.run(**alm.SMALL, out=out)
    assert result.success and tree.branching == alm.SMALL["branching"]
    assert "linear programme: 0 (Optimization terminated successfully" in out.getvalue()
    values, probs, ids = tree.paths(ids=True)
    returns, growth = values[:, :, :4], values[:, :, 4]
    decisions = np.concatenate([np.zeros((len(ids), 1), dtype=np.int64), ids[:, :-1]], axis=1)
    held = holdings[decisions]                                    # leaves x stages x assets, before each stage
    wealth = np.sum((1 + returns) * held, axis=2)
    assert np.allclose(held[:, 0].sum(axis=1), alm.WEALTH)
    assert np.allclose(held[:, 1:].sum(axis=2), wealth[:, :-1], rtol=1e-9)
    assert np.all(held >= -1e-9)
    shares = held / held.sum(axis=2, keepdims=True)
    assert np.all(shares[:, :, 2] <= alm.MAX_SHARE["equities"] + 1e-9)
    assert np.all(shares[:, :, 3] <= alm.MAX_SHARE["property"] + 1e-9)
    liability = alm.LIABILITY * np.cumprod(1 + growth, axis=1)
    short = shortfall[ids - 1]
    assert np.all(short >= liability - wealth - 1e-7)
    objective = -probs @ wealth[:, -1] + alm.SHORTFALL_PENALTY * np.sum(probs[:, None] * short)
    assert objective == pytest.approx(result.fun, rel=1e-9, abs=1e-9)
    # As a user runs it.
    done = subprocess.run([sys.executable, str(EXAMPLES / "alm" / "alm.py"), "--small"], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR)))
    assert done.returncode == 0, done.stderr
    assert done.stdout == out.getvalue()


def _readme_tree_code():
    """The README's Python tree example, after the lines of its first
    example that define margins and corr."""
    import re

    blocks = re.findall(r"```python\n(.*?)```", (PYTHON_DIR.parent / "README.md").read_text(), re.S)
    setup = [line for line in blocks[0].splitlines() if line.startswith(("import", "margins =", "corr ="))]
    example = [b for b in blocks if "qelgen.tree(" in b]
    assert len(setup) == 3 and len(example) == 1
    return "\n".join(setup) + "\n" + example[0]


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_readme_python_tree_example_runs_as_written(tmp_path, seed):
    code = _readme_tree_code()
    assert "seed=7" in code
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    done = subprocess.run([sys.executable, "-c", code.replace("seed=7", f"seed={seed}")], cwd=tmp_path,
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("of 221 nodes within their bounds\n")
    assert ScenarioTree.from_csv(tmp_path / "tree.csv") is not None and (tmp_path / "tree.html").exists()


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_readme_command_line_tree_example_runs_as_written(tmp_path, seed):
    """The command line's example, on the moments example's targets."""
    readme = (PYTHON_DIR.parent / "README.md").read_text()
    assert "`python3 -m qelgen tree DIR --branching 20,10,5 -o tree.csv`" in readme
    done = _cli(EXAMPLES / "moments", "--branching", "20,10,5", "-o", tmp_path / "cli.csv", "-r", seed)
    assert done.returncode == 0, done.stderr
    assert ScenarioTree.from_csv(tmp_path / "cli.csv").branching == (20, 10, 5)
