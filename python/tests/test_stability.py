"""Stability runs: the table of a small case worked out by hand, the
ready scenario methods, and the portfolio example's small variant."""

import subprocess
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import qelgen
from conftest import PYTHON_DIR, REPO
from qelgen import ConvergenceWarning, Moments, MonteCarlo, QelgenReplicate, QelgenTargets, stats


def variance_solve(scenarios, probabilities):
    """Decision: the mean; objective: the variance around it."""
    x = np.asarray(scenarios, dtype=float)[:, 0]
    d = probabilities @ x
    return probabilities @ (x - d) ** 2, d


def squared_distance(d, scenarios, probabilities):
    return probabilities @ (np.asarray(scenarios, dtype=float)[:, 0] - d) ** 2


def spread(n_scen, seed):
    """Scenarios 0, seed, 2 seed, ..., equally likely."""
    return (seed * np.arange(n_scen, dtype=float))[:, None], np.full(n_scen, 1.0 / n_scen)


def shifted(n_scen, seed):
    return (seed + np.arange(n_scen, dtype=float))[:, None], np.full(n_scen, 1.0 / n_scen)


REFERENCE = np.array([[0.0], [1.0], [2.0], [3.0]])


@pytest.mark.parametrize("executor", [None, "threads"])
def test_figures_of_a_hand_computed_case(executor):
    pool = ThreadPoolExecutor(2) if executor else None
    result = qelgen.stability(variance_solve, squared_distance, {"spread": spread, "shifted": shifted}, [2, 3],
                              2, REFERENCE, executor=pool, seeds=[1, 2])
    if pool:
        pool.shutdown()
    # Reference: mean 1.5, variance 1.25.
    assert result.reference_objective == pytest.approx(1.25) and result.reference_decision == pytest.approx(1.5)
    rows = {(r["method"], r["n_scen"]): r for r in result.rows()}
    assert list(rows) == [("spread", 2), ("spread", 3), ("shifted", 2), ("shifted", 3)]
    # spread, S = 2: seed 1 gives {0, 1} (mean 0.5, variance 0.25), seed 2
    # gives {0, 2} (mean 1, variance 1). Out of sample: 1.25 + (1.5 - d)^2
    # = 2.25 and 1.5.
    r = rows["spread", 2]
    assert r["in_mean"] == pytest.approx(0.625) and r["in_sd"] == pytest.approx(0.75 / np.sqrt(2))
    assert r["out_mean"] == pytest.approx(1.875) and r["out_sd"] == pytest.approx(0.75 / np.sqrt(2))
    assert r["gap"] == pytest.approx(0.625) and r["repeats"] == 2 and r["not_converged"] == 0
    # spread, S = 3: {0, 1, 2} (mean 1, variance 2/3), {0, 2, 4} (mean 2,
    # variance 8/3); out of sample 1.5 both times.
    r = rows["spread", 3]
    assert r["in_mean"] == pytest.approx(5 / 3) and r["in_sd"] == pytest.approx(2 / np.sqrt(2))
    assert r["out_mean"] == pytest.approx(1.5) and r["out_sd"] == pytest.approx(0)
    # shifted, S = 2: {1, 2} and {2, 3}: variance 0.25 both; means 1.5 and
    # 2.5, out of sample 1.25 and 2.25.
    r = rows["shifted", 2]
    assert (r["in_mean"], r["in_sd"]) == pytest.approx((0.25, 0))
    assert (r["out_mean"], r["gap"]) == pytest.approx((1.75, 0.5))
    table = result.table()
    assert "| spread | 2 | 0.625 | 0.5303 | 1.875 | 0.5303 | 0.625 | 0 of 2 |" in table
    assert "Reference optimum: 1.25" in table


class Refused(Exception):
    pass


# Each fails once, in repeat 1 of S = 3 (seed 2: the scenarios 0, 2, 4 of
# mean 2), or on the reference.
def spread_refusing(n_scen, seed):
    if (n_scen, seed) == (3, 2):
        raise Refused("no such set")
    return spread(n_scen, seed)


def solve_refusing_four(scenarios, probabilities):
    if np.max(scenarios) == 4:
        raise Refused("no four")
    return variance_solve(scenarios, probabilities)


def solve_refusing_the_reference(scenarios, probabilities):
    if len(scenarios) == 4:
        raise Refused("too large")
    return variance_solve(scenarios, probabilities)


def evaluate_refusing_two(d, scenarios, probabilities):
    if d == 2:
        raise Refused("not at two")
    return squared_distance(d, scenarios, probabilities)


@pytest.mark.parametrize("executor", [None, "threads", "processes"])
@pytest.mark.parametrize("maker, solve, evaluate, message, where", [
    (spread_refusing, variance_solve, squared_distance,
     "make_scenarios failed in repeat 1 of method 'spread' at S = 3 (seed 2): Refused: no such set",
     ("make_scenarios", "spread", 3, 1, 2)),
    (spread, solve_refusing_four, squared_distance,
     "solve failed in repeat 1 of method 'spread' at S = 3 (seed 2): Refused: no four",
     ("solve", "spread", 3, 1, 2)),
    (spread, variance_solve, evaluate_refusing_two,
     "evaluate failed in repeat 1 of method 'spread' at S = 3 (seed 2): Refused: not at two",
     ("evaluate", "spread", 3, 1, 2)),
    (spread, solve_refusing_the_reference, squared_distance,
     "solve failed on the reference (4 points): Refused: too large", ("solve", None, None, None, None)),
], ids=["make_scenarios", "solve", "evaluate", "reference"])
def test_a_failing_model_or_method_names_the_repeat(executor, maker, solve, evaluate, message, where):
    from concurrent.futures import ProcessPoolExecutor

    pool = {None: None, "threads": ThreadPoolExecutor(2), "processes": ProcessPoolExecutor(2)}[executor]
    try:
        with pytest.raises(qelgen.StabilityError) as raised:
            qelgen.stability(solve, evaluate, {"spread": maker}, [2, 3], 2, REFERENCE, executor=pool, seeds=[1, 2])
    finally:
        if pool:
            pool.shutdown()
    error = raised.value
    assert str(error) == message
    assert (error.call, error.method, error.n_scen, error.repeat, error.seed) == where
    # The model's own exception is chained.
    assert isinstance(error.__cause__, Refused) and str(error.__cause__) == message.split("Refused: ")[1]


@pytest.mark.parametrize("kwargs, message", [
    ({"reference": np.zeros((0, 1))},
     r"reference must hold at least one point \(one per row\), not an array of shape \(0, 1\)"),
    ({"repeats": 2.9}, "repeats must be an integer, not 2.9"),
    ({"repeats": 0}, "repeats must be at least 1, not 0"),
    ({"sizes": [2, 3.5]}, "sizes must hold integers of at least 1, not 3.5"),
])
def test_arguments_of_a_stability_run_are_checked(kwargs, message):
    arguments = {"sizes": [2, 3], "repeats": 2, "reference": REFERENCE, **kwargs}
    with pytest.raises(ValueError, match=message):
        qelgen.stability(variance_solve, squared_distance, {"spread": spread}, **arguments)


def test_report_of_a_stability_run(tmp_path):
    result = qelgen.stability(variance_solve, squared_distance, {"spread": spread}, [2, 3], 2, REFERENCE, seeds=[1, 2])
    assert qelgen.report(result, tmp_path / "s.html") == result.table()
    page = (tmp_path / "s.html").read_text()
    assert page.count("src='data:image/png;base64,") == 1
    assert "<td>spread</td><td class='num'>2</td><td class='num'>0.625</td><td class='num'>0.5303</td>" in page


def test_repeat_seeds_come_from_the_root_seed_by_size_and_repeat():
    seen = []

    def recording(n_scen, seed):
        seen.append((n_scen, seed))
        return spread(n_scen, 1)
    result = qelgen.stability(variance_solve, squared_distance, recording, [2, 4], 3, REFERENCE, seed=5)
    expected = {n: [int(np.random.SeedSequence(5, spawn_key=(n, r)).generate_state(1)[0]) & (2**31 - 1)
                    for r in range(3)] for n in (2, 4)}
    assert result.seeds == expected and seen == [(n, s) for n in (2, 4) for s in expected[n]]


def test_ready_scenario_methods():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(40, 2)) @ np.array([[1, 0.5], [0, 1]])
    x, p = MonteCarlo(data)(30, 4)
    assert x.shape == (30, 2) and np.allclose(p, 1 / 30)
    assert all(any(np.array_equal(row, d) for d in data) for row in x)
    assert np.array_equal(MonteCarlo(data)(30, 4)[0], x)
    y, _ = MonteCarlo(lambda n, g: g.normal(size=(n, 3)))(5, 1)
    assert np.array_equal(y, np.random.default_rng(1).normal(size=(5, 3)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        target = QelgenTargets([Moments(1, 2, 0.5, 3.5), Moments(0, 1, 0, 3)], [[1, 0.3], [0.3, 1]])
        s, p = target(20, 7)
        assert np.allclose(stats.weighted_moments(s, p)[:, :2], [[1, 2], [0, 1]], atol=1e-5)
        assert np.array_equal(s, qelgen.generate(target.margins, target.corr, 20, seed=7).scenarios)
        s, p = QelgenReplicate(data)(10, 7)
        assert np.array_equal(s, qelgen.replicate(data, 10, seed=7).scenarios)


def test_convergence_warnings_are_counted():
    maker = QelgenTargets([Moments(0, 1, 1, 4), Moments(0, 1, 0, 3)], [[1, 0.3], [0.3, 1]], trials=1, iterations=1)

    def solve(x, p):
        return float(p @ x[:, 0]), 0.0
    result = qelgen.stability(solve, lambda d, x, p: 0.0, maker, [10], 2, REFERENCE, seed=1)
    assert result.rows()[0]["not_converged"] == 2


def test_runs_not_converged_are_counted_per_repeat_on_threads():
    # Repeats on threads count their own runs: the warnings' filters are the
    # whole process's, so counting warnings lost or doubled runs there.
    from concurrent.futures import ThreadPoolExecutor

    never = QelgenTargets([Moments(0, 1, 1, 4), Moments(0, 1, 0, 3)], [[1, 0.3], [0.3, 1]], trials=1,
                          iterations=1)
    always = QelgenTargets([Moments(0, 1, 0, 3), Moments(0, 1, 0, 3)], [[1, 0.3], [0.3, 1]])

    def solve(x, p):
        return float(p @ x[:, 0]), 0.0
    makers = {"never": never, "always": always}
    with ThreadPoolExecutor(max_workers=8) as pool, warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        result = qelgen.stability(solve, lambda d, x, p: 0.0, makers, [10, 20], 6, REFERENCE, pool, seed=1)
    counts = {(r["method"], r["n_scen"]): r["not_converged"] for r in result.rows()}
    assert counts == {("never", 10): 6, ("never", 20): 6, ("always", 10): 0, ("always", 20): 0}
    # Counted, not shown.
    assert not [w for w in shown if issubclass(w.category, ConvergenceWarning)]


def test_runs_in_decimal_units_are_counted_as_in_standard_units():
    shapes = [(0.8, 4.5), (-0.5, 3.8), (0.3, 3.2)]
    corr = [[1, 0.6, -0.3], [0.6, 1, 0.5], [-0.3, 0.5, 1]]

    def solve(x, p):
        return float(p @ x[:, 0]), 0.0

    def missed(mean, sd):
        maker = QelgenTargets([Moments(mean, sd, *shape) for shape in shapes], corr)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            result = qelgen.stability(solve, lambda d, x, p: 0.0, maker, [20, 50], 6, REFERENCE, seed=1)
        return [row["not_converged"] for row in result.rows()]
    assert missed(0, 1) == missed(0.01, 0.05) == missed(0.002, 0.01) == [0, 0]


def test_portfolio_example_small():
    sys.path.insert(0, str(REPO / "examples" / "portfolio"))
    try:
        import portfolio
    finally:
        sys.path.pop(0)
    # The LP's optimum is the objective evaluated at its own solution.
    rng = np.random.default_rng(0)
    x = portfolio.TrueDistribution()(200, rng)
    p = np.full(200, 1 / 200)
    objective, w = portfolio.solve(x, p)
    assert objective == pytest.approx(portfolio.evaluate(w, x, p), abs=1e-7)
    assert w.sum() == pytest.approx(1) and np.all(w >= 0)
    result = portfolio.run(**portfolio.SMALL, jobs=1)
    # Worker processes give the same table.
    assert portfolio.run(**portfolio.SMALL, jobs=2).rows() == result.rows()
    rows = result.rows()
    assert len(rows) == 8 and {r["method"] for r in rows} == set(portfolio.methods(x, x))
    # No decision beats the optimum solved on the reference itself.
    for values in result.out_of_sample.values():
        assert np.all(values >= result.reference_objective - 1e-7)


def test_seeds_as_numpy_users_give_them():
    def run(seed):
        return qelgen.stability(variance_solve, squared_distance, {"spread": spread}, [2, 4], 3, REFERENCE,
                                seed=seed).seeds
    assert run(np.random.SeedSequence(5)) == run(5)
    assert run(np.random.default_rng(2)) == run(qelgen.program_seed(np.random.default_rng(2)))
    child = np.random.SeedSequence(5).spawn(3)[2]
    assert run(child)[4][1] == int(np.random.SeedSequence(5, spawn_key=(2, 4, 1)).generate_state(1)[0]) & (2**31 - 1)
    with pytest.raises(ValueError, match="seed must be a non-negative int"):
        run(-3)


def test_named_targets_and_frames():
    pd = pytest.importorskip("pandas")
    corr = [[1, 0.3], [0.3, 1]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        named = QelgenTargets({"a": Moments(1, 2, 0.5, 3.5), "b": Moments(0, 1, 0, 3)}, corr)
        assert named.names == ("a", "b") and len(named.margins) == 2
        s, _ = named(20, 7)
        assert np.array_equal(s, qelgen.generate(named.margins, corr, 20, seed=7).scenarios)
        data = pd.DataFrame(np.random.default_rng(3).normal(size=(40, 2)), columns=["u", "v"])
        frame_maker = QelgenReplicate(data)
        assert frame_maker.options["names"] == ["u", "v"]
        assert np.array_equal(frame_maker(10, 7)[0], qelgen.replicate(data.to_numpy(), 10, seed=7).scenarios)


def test_stability_plot_leaves_pyplot_alone(tmp_path):
    code = f"""
import matplotlib
matplotlib.use("svg")
import matplotlib.pyplot as plt
figure = plt.figure()
import numpy as np, qelgen
def solve(x, p):
    return float(p @ x[:, 0]), 0.0
def spread(n, seed):
    return (seed * np.arange(n, dtype=float))[:, None], np.full(n, 1.0 / n)
result = qelgen.stability(solve, lambda d, x, p: 0.0, spread, [2, 3], 2, np.zeros((4, 1)), seeds=[1, 2])
qelgen.report(result, {str(tmp_path / 's.html')!r})
result.plot({str(tmp_path / 's.png')!r})
print(matplotlib.get_backend(), plt.get_fignums(), plt.gcf() is figure)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin", "QELGEN_BIN": "unused"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["svg", "[1]", "True"]
    assert (tmp_path / "s.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_short_repr_and_html_of_a_stability_result():
    result = qelgen.stability(variance_solve, squared_distance, {"spread": spread, "shifted": shifted}, [2, 3], 2,
                              REFERENCE, seeds=[1, 2])
    assert repr(result) == ("<qelgen.StabilityResult: 2 methods x 2 sizes (2, 3 scenarios), 2 repeats, reference "
                            "optimum 1.25, 0 runs not converged>")
    page = result._repr_html_()
    assert len(page) < 2000 and page.count("<tr>") == 5
    assert "<tr><td>spread</td><td>2</td><td>0.625</td><td>0.5303</td><td>1.875</td><td>0.5303</td><td>0.625</td>" \
           "<td>0 of 2</td></tr>" in page
