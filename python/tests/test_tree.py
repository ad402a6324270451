"""Scenario trees: every node's children meet that node's targets, the
probabilities multiply out, and the tree does not depend on where its
nodes ran."""

import csv
import re
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qelgen
from conftest import EXAMPLES, PYTHON_DIR, write_targets
from qelgen import ConvergenceWarning, Moments, Normal, ScenarioTree, TreeNodeError, stats

CORR = np.array([[1.0, 0.4], [0.4, 1.0]])
FIXED = ([Moments(0, 1, 0.3, kurtosis=2.8), Moments(5, 2, -0.2, kurtosis=2.5)], CORR)
MARGIN_BOUND, CORR_BOUND = 0.002, 0.002


def reverting(stage, path):
    """A mean that reverts to 0 from the last value, a volatility that
    grows with the last value's distance from it, and a correlation that
    depends on the stage."""
    last = path[-1] if len(path) else np.zeros(2)
    margins = [Moments(0.5 * last[0], 1 + 0.2 * abs(last[0]), 0.3, kurtosis=2.8),
               Moments(5 + 0.5 * (last[1] - 5), 2, -0.2, kurtosis=2.5)]
    rho = 0.3 + 0.1 * stage
    return margins, [[1, rho], [rho, 1]]


@pytest.fixture(scope="module")
def small_tree():
    return qelgen.tree(reverting, [8, 6], seed=5, margin_error=MARGIN_BOUND, corr_error=CORR_BOUND)


def test_shape_and_probabilities(small_tree):
    t = small_tree
    assert [t.n_nodes(s) for s in range(3)] == [1, 8, 48]
    assert np.all(t.parent[2] == np.repeat(np.arange(8), 6))
    assert np.allclose(t.cond_prob[1], 1 / 8) and np.allclose(t.cond_prob[2], 1 / 6)
    values, probs = t.paths()
    assert values.shape == (48, 2, 2) and probs.sum() == pytest.approx(1, abs=1e-12)
    # Leaf 13 is child 1 of node 2 of stage 1.
    assert np.array_equal(values[13], np.vstack([t.values[1][2], t.values[2][13]]))
    assert t.node_path(2, 13) == (2, 1)


def test_unequal_probabilities_multiply_down_the_tree():
    def targets(stage, path):
        probs = np.arange(1, 9) if stage == 1 else np.ones(6)
        return FIXED[0], FIXED[1], probs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t = qelgen.tree(targets, [8, 6], seed=2)
    assert np.allclose(t.cond_prob[1], np.arange(1, 9) / 36)
    assert np.allclose(t.prob[2], np.repeat(np.arange(1, 9) / 36, 6) / 6)
    assert t.paths()[1].sum() == pytest.approx(1, abs=1e-12)


def test_every_node_meets_its_own_targets(small_tree):
    t = small_tree
    assert all(c.all() for c in t.converged)
    for stage in range(t.n_stages):
        for k in range(t.n_nodes(stage)):
            kids = t.children(stage, k)
            x, w = t.values[stage + 1][kids], t.cond_prob[stage + 1][kids]
            path = np.array([t.values[s][j] for s, j in _ancestry(t, stage, k)]).reshape(stage, 2)
            margins, corr = reverting(stage + 1, path)
            # The children's weighted errors, measured here from their values.
            for j, margin in enumerate(margins):
                assert stats.margin_error(margin, x[:, j], w) <= MARGIN_BOUND * (1 + 1e-3)
            assert stats.corr_error(stats.weighted_corr(x, w), np.array(corr)) <= CORR_BOUND * (1 + 1e-3)
            achieved = stats.weighted_moments(x, w)
            assert np.allclose(achieved, [m.target_moments() for m in margins], atol=0.01)
            assert np.allclose(t.target_moments[stage][k], [m.target_moments() for m in margins])


def _ancestry(t, stage, k):
    out = []
    for s in range(stage, 0, -1):
        out.append((s, k))
        k = t.parent[s][k]
    return out[::-1]


def test_save_load_and_csv(small_tree, tmp_path):
    t = small_tree
    t.save(tmp_path / "t.npz")
    again = ScenarioTree.load(tmp_path / "t.npz")
    assert again == t and again.seed == 5 and again.margin_bound == MARGIN_BOUND
    assert qelgen.report(again, tmp_path / "again.html") == qelgen.report(t, tmp_path / "t.html")
    frame = t.to_frame()
    assert len(frame) == 57 and list(frame.columns[:6]) == ["node", "parent", "stage", "name", "cond_prob", "prob"]
    row = frame.iloc[1 + 8 + 13]
    assert (row["node"], row["parent"], row["stage"], row["name"]) == (22, 3, 2, "root.2.1")
    assert row["x2"] == t.values[2][13, 1]
    t.to_csv(tmp_path / "t.csv")
    import pandas as pd

    # The values carry every bit of the program's .npy file, so the CSV holds
    # them in full: a correctly rounding reader (pandas' round-trip parser,
    # Python's float) gets each one back exactly.
    read = pd.read_csv(tmp_path / "t.csv", float_precision="round_trip")
    assert np.isnan(read.loc[0, "x1"]) and np.array_equal(read["node"], frame["node"])
    assert np.array_equal(read[["x1", "x2"]].to_numpy()[1:], frame[["x1", "x2"]].to_numpy()[1:])
    with open(tmp_path / "t.csv", newline="") as f:
        rows = list(csv.reader(f))[2:]
    assert np.array_equal([[float(v) for v in row[6:]] for row in rows], np.vstack(t.values[1:]))
    # The output file's six digits would not give these values back.
    values = np.vstack(t.values[1:])
    assert not np.array_equal(values, [[float(f"{v:.6g}") for v in row] for row in values])


@pytest.mark.parametrize("branching, message", [
    ([8, 2], "branching of stage 2 is 2: a run needs at least 4 scenarios"),
    ([8, 4], None),  # 4 is enough for one variable
])
def test_branching_rule_of_one_variable(branching, message):
    targets = ([Moments(0, 1, 0, kurtosis=2)], [[1.0]])
    if message is None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            assert qelgen.tree(targets, branching, seed=1).n_nodes(2) == 8 * branching[1]
        return
    with pytest.raises(ValueError, match=message):
        qelgen.tree(targets, branching, seed=1)


def test_branching_below_variables_plus_one_is_refused_before_any_run():
    calls = []

    def targets(stage, path):
        calls.append(stage)
        return [Normal(0, 1)] * 5, np.eye(5)
    with pytest.raises(ValueError, match="branching of stage 3 is 5: 5 random variables need at least 6 scenarios"):
        qelgen.tree(targets, [10, 8, 5], seed=1, binary="/nonexistent/qelgen")
    assert calls == [1]


@pytest.mark.parametrize("branching, message", [
    ([8, 5.7], "branching of stage 2 must be an integer, not 5.7"),
    ([6.0], "branching of stage 1 must be an integer, not 6.0"),
    (["8"], "branching of stage 1 must be an integer, not '8'"),
    (5, "branching must be a list of integers, not 5"),
])
def test_branching_must_be_integers(branching, message):
    with pytest.raises(ValueError, match=message):
        qelgen.tree(FIXED, branching, seed=1, binary="/nonexistent/qelgen")


@pytest.mark.parametrize("failing_call, node, stage", [(0, (), 1), (3, (2,), 2)])
def test_a_failing_targets_function_names_the_node(failing_call, node, stage):
    calls = []

    def targets(stage, path):
        calls.append(stage)
        if len(calls) - 1 == failing_call:
            raise KeyError("rate")
        return FIXED
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        with pytest.raises(qelgen.TargetsError) as raised:
            qelgen.tree(targets, [6, 5], seed=1)
    label = "root" + "".join(f".{i}" for i in node)
    assert str(raised.value) == f"targets of node {label} (stage {stage}) failed: KeyError: 'rate'"
    assert (raised.value.node, raised.value.stage) == (node, stage)
    assert isinstance(raised.value.__cause__, KeyError) and raised.value.__cause__.args == ("rate",)


def test_failing_node_is_named():
    def targets(stage, path):
        rho = 1.0 if stage == 2 else 0.4  # every node of stage 1 fails
        return FIXED[0], [[1, rho], [rho, 1]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        with pytest.raises(TreeNodeError, match=r"node root\.0 \(children at stage 2\): .*Cholesky") as info:
            qelgen.tree(targets, [6, 6], seed=1)
    assert info.value.node == (0,) and "Cholesky" in info.value.message


def test_non_convergence_is_recorded_or_an_error():
    targets = ([Moments(0, 1, 0, kurtosis=2.5), Normal(0, 1)], CORR)
    with pytest.warns(ConvergenceWarning, match=r"at 7 of 7 nodes \(first: node root\)"):
        t = qelgen.tree(targets, [6, 5], seed=1, trials=1, iterations=2)
    assert not any(c.any() for c in t.converged) and t.not_converged()[1] == (0,)
    with pytest.raises(TreeNodeError, match="node root .*did not meet the error bounds"):
        qelgen.tree(targets, [6, 5], seed=1, trials=1, iterations=2, require_convergence=True)


DECIMAL_SHAPES = [(0.8, 4.5), (-0.5, 3.8), (0.3, 3.2)]
DECIMAL_CORR = [[1, 0.6, -0.3], [0.6, 1, 0.5], [-0.3, 0.5, 1]]


@pytest.mark.parametrize("mean, sd", [(0.01, 0.05), (0.002, 0.01)])
def test_targets_in_decimal_units_converge_at_the_same_nodes(mean, sd):
    """Returns written as decimals: the same tree up to scale, and every
    node's flag is the program's verdict on it, as in standard units."""
    def tree_of(mean, sd):
        with warnings.catch_warnings():
            warnings.simplefilter("error", ConvergenceWarning)
            return qelgen.tree(([Moments(mean, sd, *shape) for shape in DECIMAL_SHAPES], DECIMAL_CORR), [30, 20],
                               seed=1)
    standard, decimal = tree_of(0, 1), tree_of(mean, sd)
    assert all(c.all() for c in standard.converged)
    assert all(np.array_equal(c, d) for c, d in zip(standard.converged, decimal.converged))
    assert np.allclose((decimal.values[2] - mean) / sd, standard.values[2], rtol=0, atol=1e-9)
    # Each node's children, standardized by their targets, within the bound.
    for k in range(decimal.n_nodes(1)):
        x = (decimal.values[2][decimal.children(1, k)] - mean) / sd
        for j, (skew, kurt) in enumerate(DECIMAL_SHAPES):
            moments = stats.weighted_moments(x[:, j:j + 1], None)[0]
            assert np.sqrt(np.sum((moments - [0, 1, skew, kurt]) ** 2) / 4) <= 0.001


def test_node_seeds_follow_the_position():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t = qelgen.tree(FIXED, [6, 5], seed=9)
    seeds = [int(np.random.SeedSequence(9, spawn_key=p).generate_state(1)[0]) & (2**31 - 1)
             for p in [(), (0,), (1,), (2,)]]
    assert [t.run_seed[0][0]] + list(t.run_seed[1][:3]) == seeds
    assert len(set(t.run_seed[1])) == 6


def test_same_tree_sequentially_and_on_a_dask_cluster(monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(PYTHON_DIR), os.environ.get("PYTHONPATH")])))
    sequential = qelgen.tree(reverting, [8, 6], seed=21, margin_error=0.01, corr_error=0.01)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        on_cluster = qelgen.tree(reverting, [8, 6], seed=21, executor=client.get_executor(),
                                 margin_error=0.01, corr_error=0.01)
        workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert on_cluster == sequential
    assert np.array_equal(on_cluster.paths()[0], sequential.paths()[0])


def test_command_line_tree(tmp_path):
    directory = write_targets(tmp_path / "run", "2\nm 0 1 0.3 2.8\nm 5 2 -0.2 2.5\n", CORR)
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    done = subprocess.run([sys.executable, "-m", "qelgen", "tree", str(directory), "--branching", "8,6", "--seed", "4",
                           "-o", str(tmp_path / "tree.csv"), "--npz", str(tmp_path / "tree.npz")],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    tree = ScenarioTree.load(tmp_path / "tree.npz")
    assert tree.seed == 4 and tree.branching == (8, 6)
    lines = (tmp_path / "tree.csv").read_text().splitlines()
    assert len(lines) == 58 and lines[1] == "0,-1,0,root,1.0,1.0,,"
    assert f"tree of 57 nodes (8, 6 children per node), 48 leaves, seed 4, written to {tmp_path / 'tree.csv'}" \
        in done.stdout
    refused = subprocess.run([sys.executable, "-m", "qelgen", "tree", str(directory), "--branching", "8,2",
                              "-o", str(tmp_path / "no.csv")], capture_output=True, text=True, env=env)
    assert refused.returncode == 1 and not (tmp_path / "no.csv").exists()
    assert refused.stderr == "ERROR: branching of stage 2 is 2: a run needs at least 4 scenarios\n"
    singular = write_targets(tmp_path / "singular", "2\nm 0 1 0 3\nm 0 1 0 3\n", [[1, 1], [1, 1]])
    failed = subprocess.run([sys.executable, "-m", "qelgen", "tree", str(singular), "--branching", "8,6",
                             "-o", str(tmp_path / "no.csv")], capture_output=True, text=True, env=env)
    assert failed.returncode == 1 and not (tmp_path / "no.csv").exists()
    assert failed.stderr.startswith("ERROR: node root (children at stage 1): ERROR") and "Cholesky" in failed.stderr


def test_a_node_whose_trials_collapse_builds_from_its_other_trials():
    """A trial whose values collapse (not finite, or all equal) is given up
    like one that does not converge; these nodes ended the whole tree."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t = qelgen.tree(([Moments(0, 1, 0, 3)] * 2, np.eye(2)), [6, 5], seed=1)
    assert [t.n_nodes(s) for s in range(3)] == [1, 6, 30]
    assert all(np.isfinite(v).all() for v in t.values[1:])


def test_the_readmes_tree_of_the_moments_example_builds_on_five_seeds(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    runs = {seed: subprocess.Popen([sys.executable, "-m", "qelgen", "tree", str(EXAMPLES / "moments"), "--branching",
                                    "20,10,5", "--seed", str(seed), "-o", str(tmp_path / f"tree{seed}.csv")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            for seed in range(1, 6)}
    for seed, run in runs.items():
        stdout, stderr = run.communicate()
        assert run.returncode == 0, f"seed {seed}: {stderr}"
        assert f"tree of 1221 nodes (20, 10, 5 children per node), 1000 leaves, seed {seed}" in stdout
        assert len((tmp_path / f"tree{seed}.csv").read_text().splitlines()) == 1222


def test_tree_report(small_tree, tmp_path):
    path = tmp_path / "tree.html"
    text = qelgen.report(small_tree, path)
    page = path.read_text()
    assert page.count("src='data:image/png;base64,") == 1
    assert "<h3>Stage 2 (children of the 8 nodes of stage 1, worst first)" in page
    assert "57 nodes, 48 leaves, 2 variables" in text and "converged:            9 of 9 node runs" in text
    # The stage-2 table lists first the node with the largest ratio of its
    # program errors to the bounds.
    stage2 = text.split("Stage 2:")[1].splitlines()
    ratios = np.maximum(small_tree.margin_error[1] / MARGIN_BOUND, small_tree.corr_error[1] / CORR_BOUND)
    k = int(np.argmax(ratios))
    assert stage2[2].split()[0] == f"root.{k}"
    achieved, target = small_tree.node_moments(1, k), small_tree.target_moments[1][k]
    scale = np.column_stack([target[:, 1], target[:, 1], np.ones(2), np.ones(2)])
    off = np.max(np.abs(achieved - target) / scale)
    assert f"{off:.3g}" in stage2[3] and f"{ratios[k]:.3g}" in stage2[3]


def _quiet_tree(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return qelgen.tree(*args, **kwargs)


def test_seeds_as_numpy_users_give_them(tmp_path):
    by_int = _quiet_tree(FIXED, [6, 5], seed=9)
    assert _quiet_tree(FIXED, [6, 5], seed=np.random.SeedSequence(9)) == by_int
    drawn = qelgen.program_seed(np.random.default_rng(3))
    assert _quiet_tree(FIXED, [6, 5], seed=np.random.default_rng(3)) == _quiet_tree(FIXED, [6, 5], seed=drawn)
    # A spawned SeedSequence keys its nodes below its own spawn key, and a
    # saved tree keeps it, so that the loaded seed rebuilds the tree.
    child = np.random.SeedSequence(9).spawn(2)[1]
    spawned = _quiet_tree(FIXED, [6, 5], seed=child)
    assert spawned.run_seed[1][2] == int(np.random.SeedSequence(9, spawn_key=(1, 2)).generate_state(1)[0]) & (2**31 - 1)
    spawned.save(tmp_path / "s.npz")
    again = ScenarioTree.load(tmp_path / "s.npz")
    assert (again.seed.entropy, again.seed.spawn_key) == (child.entropy, child.spawn_key)
    assert _quiet_tree(FIXED, [6, 5], seed=again.seed) == spawned
    assert repr(again).endswith("seed=SeedSequence(9, spawn_key=(1,)))")
    assert "seed:                 SeedSequence(9, spawn_key=(1,))\n" in qelgen.report(again, tmp_path / "s.html")
    for wrong in (-1, 1.5, "7"):
        with pytest.raises(ValueError, match="seed must be a non-negative int, a numpy SeedSequence"):
            qelgen.tree(FIXED, [6, 5], seed=wrong)


def test_named_margins_and_scipy_distributions():
    scipy_stats = pytest.importorskip("scipy.stats")
    gamma = scipy_stats.gamma(3, scale=2)

    def targets(stage, path):
        last = path[-1] if len(path) else np.array([0.0, 6.0])
        return {"rate": Moments(0.5 * last[0], 1, 0.3, kurtosis=2.8), "demand": gamma}, CORR
    t = _quiet_tree(targets, [8, 6], seed=3)
    assert t.names == ("rate", "demand") and list(t.to_frame().columns[6:]) == ["rate", "demand"]
    expected = qelgen.Empirical.from_distribution(gamma).target_moments()
    assert np.allclose(t.target_moments[1][:, 1], expected)
    # The children of every node have the distribution's quantiles to the run's bounds.
    assert np.allclose(stats.weighted_moments(t.values[1], t.cond_prob[1])[1, :2], expected[:2], rtol=0.05)
    t2 = _quiet_tree(([Moments(0, 1, 0.3, kurtosis=2.8), gamma], CORR), [8, 6], seed=3, names=["a", "b"])
    assert t2.names == ("a", "b")

    def renamed(stage, path):
        return ({"rate": Normal(0, 1), "demand": Normal(0, 1)} if stage == 1
                else {"rate": Normal(0, 1), "supply": Normal(0, 1)}), CORR
    with pytest.raises(ValueError, match=r"node root\.0 \(stage 2\) name the variables \['rate', 'supply'\]"):
        _quiet_tree(renamed, [8, 6], seed=3)


def test_tree_report_leaves_pyplot_alone(small_tree, tmp_path):
    small_tree.save(tmp_path / "t.npz")
    code = f"""
import matplotlib
matplotlib.use("svg")
import matplotlib.pyplot as plt
figure = plt.figure()
import qelgen
qelgen.report(qelgen.ScenarioTree.load({str(tmp_path / 't.npz')!r}), {str(tmp_path / 't.html')!r})
print(matplotlib.get_backend(), plt.get_fignums(), plt.gcf() is figure)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin", "QELGEN_BIN": "unused"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["svg", "[1]", "True"]
    assert (tmp_path / "t.html").read_text().count("src='data:image/png;base64,") == 1


def test_report_ratio_uses_the_bound_the_program_gives_the_margins(tmp_path):
    # Normal margins take the program's CDF default of 0.01, the correlations 0.001.
    t = _quiet_tree(([Normal(0, 1), Normal(5, 2)], CORR), [8, 6], seed=4)
    assert np.all(t.default_margin_bound[0] == 0.01) and np.all(t.default_margin_bound[1] == 0.01)
    mixed = _quiet_tree(([Moments(0, 1, 0, 3), Normal(5, 2)], CORR), [8], seed=4)
    assert mixed.default_margin_bound[0][0] == 0.001
    t.save(tmp_path / "t.npz")
    again = ScenarioTree.load(tmp_path / "t.npz")
    assert again == t
    text = qelgen.report(again, tmp_path / "t.html")
    root = text.split("Stage 1:")[1].splitlines()[3]
    ratio = max(t.margin_error[0][0] / 0.01, t.corr_error[0][0] / 0.001)
    assert root.split()[-2] == f"{ratio:.3g}"


def test_short_repr_and_html_of_a_tree(small_tree):
    assert repr(small_tree) == "ScenarioTree(branching=[8, 6], 57 nodes, 2 variables, seed=5)"
    page = small_tree._repr_html_()
    assert len(page) < 1500 and "<td style='text-align:left'>8 x 6</td>" in page
    assert "57 in 2 stages and the root" in page and "x1, x2" in page and "9, all converged" in page


def test_the_tree_report_lists_every_node_of_a_stage(tmp_path):
    from qelgen.tree_report import N_LISTED_NODES

    t = _quiet_tree(reverting, [N_LISTED_NODES + 3, 4], seed=2)
    qelgen.report(t, tmp_path / "t.html")
    page = (tmp_path / "t.html").read_text()
    stage2 = page.split("<h3>Stage 2")[1].split("</table>")[0]
    opened, folded = stage2.split("<tbody class='more'>")
    listed = re.findall(r"<tr><td>(root\.\d+)</td>", opened)
    hidden = re.findall(r"<tr><td>(root\.\d+)</td>", folded)
    assert len(listed) == N_LISTED_NODES and "<label for='more-stage-2'>3 more nodes, further down the order" in opened
    assert "<input type='checkbox' id='more-stage-2' class='fold'>" in page
    assert sorted(listed + hidden) == sorted(f"root.{k}" for k in range(N_LISTED_NODES + 3))


def test_the_tree_report_s_targets_of_a_scipy_margin_are_its_own(tmp_path):
    scipy_stats = pytest.importorskip("scipy.stats")
    t = _quiet_tree(([scipy_stats.t(df=4)], [[1.0]]), [6, 4], seed=2)
    assert t.target_moments[0][0, 0, 3] == np.inf
    text = qelgen.report(t, tmp_path / "t.html")
    assert "inf" in text.split("Stage 1:")[1] and "&infin;" in (tmp_path / "t.html").read_text()
    # The infinite kurtosis is shown, not counted in how far off a node is.
    from qelgen.tree_report import _stage_rows

    assert all(np.isfinite(row["off"]) for row in _stage_rows(t, 1))
