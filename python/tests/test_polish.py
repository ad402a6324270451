"""The polish: children at few per node meet the targets that the test
measures itself, nothing ends worse, a seed fixes the result wherever the
nodes run, and counts that cannot work are named before any run."""

import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import qelgen
from qelgen import ConvergenceWarning, CountWarning, Moments, Normal
from qelgen import polish as P

NAMES = ("cash", "bonds", "equities", "property", "liabilities")
LONG = np.array([0.02, 0.035, 0.07, 0.055, 0.03])
SD = np.array([0.01, 0.05, 0.16, 0.12, 0.02])
SKEW = np.array([0.3, -0.2, -0.6, -0.3, 0.4])
KURT = np.array([3.2, 3.5, 4.8, 4.0, 3.4])
CORR = np.array([[1.0, 0.3, 0.0, 0.1, 0.5],
                 [0.3, 1.0, 0.2, 0.3, 0.6],
                 [0.0, 0.2, 1.0, 0.7, 0.1],
                 [0.1, 0.3, 0.7, 1.0, 0.2],
                 [0.5, 0.6, 0.1, 0.2, 1.0]])
BOUND = 0.001  # the program's default for moments margins and correlations


def alm(stage, path):
    """Means that revert half way from the parent's values, equity and
    property volatility that rises after an equity loss, and a kurtosis of
    4.8, beyond the 4.2 that 6 equally likely values can have."""
    last = path[-1] if len(path) else LONG
    mean = LONG + 0.5 * (last - LONG)
    sd = SD.copy()
    sd[2:4] *= 1 + 2 * max(0.0, -last[2])
    return {n: Moments(mean[j], sd[j], SKEW[j], KURT[j]) for j, n in enumerate(NAMES)}, CORR


def quietly(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return call(*args, **kwargs)


def own_statistics(x, w):
    """Weighted mean, deviation, skewness, kurtosis (columns x 4) and
    correlations, written out here rather than taken from the package."""
    w = w / w.sum()
    mean = w @ x
    c = x - mean
    var = w @ (c * c)
    sd = np.sqrt(var)
    moments = np.column_stack([mean, sd, (w @ c**3) / sd**3, (w @ c**4) / var**2])
    corr = (c * w[:, None]).T @ c / np.outer(sd, sd)
    return moments, corr


def assert_meets(x, w, margins, corr):
    """The program's verdict, measured here: every moments margin's error
    of the values standardized by the target mean and deviation (the root
    mean square of the four moment differences) within the bound, and the
    root mean square correlation difference within its bound."""
    moments, achieved = own_statistics(x, w)
    for j, margin in enumerate(margins):
        mean, sd, skew, kurt = margin.target_moments()
        z = np.array([(moments[j, 0] - mean) / sd, moments[j, 1] / sd - 1, moments[j, 2] - skew,
                      moments[j, 3] - kurt])
        assert np.sqrt(np.sum(z**2) / 4) <= BOUND, (j, moments[j])
    rows, cols = np.tril_indices(len(margins), -1)
    assert np.sqrt(np.mean((achieved[rows, cols] - np.asarray(corr)[rows, cols]) ** 2)) <= BOUND


# Three moments margins whose shapes the program meets at 12 scenarios with
# ratios up to 0.95, and misses at 8, written in decimal units, unit ones and
# large ones, and with a mean 1000 deviations away from 0.
SHAPES = [(0.8, 4.5), (-0.5, 3.8), (0.3, 3.2)]
SHAPE_CORR = np.array([[1, .3, .2], [.3, 1, .4], [.2, .4, 1.]])
UNITS = [(0.01, 0.01), (1.0, 1.0), (100.0, 100.0), (1000.0, 1.0)]


def shaped(mean, sd):
    return [Moments(mean, sd, skew, kurt) for skew, kurt in SHAPES]


@pytest.mark.parametrize("mean, sd", UNITS)
def test_the_polish_measures_as_the_program_judges_in_any_units(mean, sd):
    """Of runs the program judged converged, the polish's ratios are the
    program's standardized ratios, and it does not run; of runs it did not,
    the polish runs and, with free probabilities, meets the bounds that the
    test measures itself, in whatever units the targets are written."""
    for seed in range(3):
        r = quietly(qelgen.generate, shaped(mean, sd), SHAPE_CORR, 12, seed=seed, polish=True)
        unit = quietly(qelgen.generate, shaped(1.0, 1.0), SHAPE_CORR, 12, seed=seed)
        assert r.converged and not r.polish.ran
        margin_ratios, corr_ratio = P.node_ratios(r.scenarios, r.probabilities, r.margins, r.corr,
                                                  r.margin_bounds, r.corr_bound_in_force)
        np.testing.assert_allclose(margin_ratios, r.margin_ratios, rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(margin_ratios, unit.margin_ratios, rtol=1e-6, atol=1e-6)
        assert corr_ratio == pytest.approx(r.corr_ratio, rel=1e-9)
        program = max(np.max(r.margin_ratios), r.corr_ratio)
        assert r.polish.start_ratio == r.polish.ratio == pytest.approx(program, rel=1e-6, abs=1e-6)
        assert 0.5 < r.polish.start_ratio <= 1
        missed = quietly(qelgen.generate, shaped(mean, sd), SHAPE_CORR, 8, seed=seed, polish=True,
                         free_probabilities=True)
        assert missed.polish.ran and missed.polish.kept and missed.converged
        assert missed.polish.start_ratio > 1 >= missed.polish.ratio
        assert_meets(missed.scenarios, missed.probabilities, missed.margins, SHAPE_CORR)


@pytest.fixture(scope="module")
def alm_tree():
    return quietly(qelgen.tree, alm, [8, 6], seed=4)


def test_polished_children_meet_the_targets_measured_from_paths(alm_tree):
    t = alm_tree
    values, probs = t.paths()
    assert values.shape == (48, 2, 5)
    # Stage 1: the root's children, each the first value of 6 leaves.
    first = values[::6, 0, :]
    first_probs = probs.reshape(8, 6).sum(axis=1)
    root_margins, root_corr = alm(1, np.zeros((0, 5)))
    assert_meets(first, first_probs, list(root_margins.values()), root_corr)
    # Stage 2: every stage-1 node's children, against that node's targets.
    for k in range(8):
        leaves = slice(6 * k, 6 * k + 6)
        margins, corr = alm(2, values[6 * k, :1, :])
        assert_meets(values[leaves, 1, :], probs[leaves], list(margins.values()), corr)
    # The heuristic alone met none of them: the polish did the work.
    assert all(p.all() for p in t.polished) and all(c.all() for c in t.converged)
    assert not np.allclose(t.cond_prob[2], 1 / 6)


def test_no_node_ends_worse(alm_tree):
    for before, after in zip(alm_tree.heuristic_ratio, alm_tree.worst_ratio):
        assert np.all(after <= before)
    assert np.all(np.concatenate(alm_tree.worst_ratio) <= 1)


@pytest.mark.parametrize("free", [False, True])
def test_what_is_returned_is_never_worse_than_the_start(free):
    """Equally likely values cannot reach a kurtosis of 4.8 at 6 scenarios,
    free probabilities can; whatever the fit reaches, what is returned is
    never worse than the start, and a start kept is returned bit for bit."""
    margins, corr = alm(1, np.zeros((0, 5)))
    for seed in range(4):
        r = quietly(qelgen.generate, margins, corr, 6, seed=seed)
        bounds, corr_bound = r.margin_bounds, r.corr_bound_in_force
        x, p, outcome = P.polish(r.scenarios, r.probabilities, r.margins, r.corr, bounds, corr_bound,
                                 free_probabilities=free, seed=seed)
        start = P.worst_ratio(*P.node_ratios(r.scenarios, r.probabilities, r.margins, r.corr, bounds, corr_bound))
        assert outcome.start_ratio == start
        assert outcome.ratio == P.worst_ratio(*P.node_ratios(x, p, r.margins, r.corr, bounds, corr_bound))
        assert outcome.ratio <= start
        if not outcome.kept:
            assert x is r.scenarios or np.array_equal(x, r.scenarios)
            assert np.array_equal(p, r.probabilities)
        if not free:
            assert outcome.ratio > 1 and np.array_equal(p, r.probabilities)


@pytest.mark.parametrize("free, fitted", [(False, [0, 1, 2, 3]), (True, [0, 1, 2, 3]), (True, [0, 2, 3]),
                                          (False, [1])])
def test_jacobian_is_that_of_the_residuals(free, fitted):
    rng = np.random.default_rng(1)
    n, s = 4, 7
    z0 = rng.normal(size=(n, s))
    p0 = rng.dirichlet(np.ones(s))
    corr = np.array([[1, .3, .2, .1], [.3, 1, .4, .2], [.2, .4, 1, .3], [.1, .2, .3, 1.]])
    target = np.array([[0, 1, .3, 3.5], [0, 2, -.2, 3.], [1, .5, .5, 4.], [0, 1, 0, 3]])[fitted]
    fit = P._Fit(z0, p0, np.array(fitted), target, np.full(len(fitted), 1e-3), corr, 1e-3, free)
    x = fit.start + 0.1 * rng.normal(size=fit.start.shape)
    h = 1e-6
    numeric = np.column_stack([(fit._residuals(x + h * e) - fit._residuals(x - h * e)) / (2 * h)
                               for e in np.eye(len(x))])
    analytic = fit.jacobian(x)
    assert analytic.shape == numeric.shape
    assert np.max(np.abs(analytic - numeric)) <= 1e-7 * np.max(np.abs(analytic))


def test_generate_keeps_given_probabilities_unless_freed():
    margins, corr = alm(1, np.zeros((0, 5)))
    given = np.array([1, 2, 3, 3, 2, 1, 1, 2], dtype=float) / 15
    kept = quietly(qelgen.generate, margins, corr, 8, seed=3, probabilities=given, polish=True)
    assert kept.polish.ran and not kept.polish.free_probabilities
    assert np.array_equal(kept.probabilities, given) and not kept.equal_probabilities
    freed = quietly(qelgen.generate, margins, corr, 8, seed=3, probabilities=given, polish=True,
                    free_probabilities=True)
    assert freed.polish.free_probabilities and freed.converged
    assert freed.probabilities.sum() == pytest.approx(1, abs=1e-12)
    assert_meets(freed.scenarios, freed.probabilities, freed.margins, corr)
    # The result's errors are those of the scenarios it returns.
    assert freed.margin_error == pytest.approx(
        np.mean([qelgen.stats.margin_error(m, freed.scenarios[:, j], freed.probabilities)
                 for j, m in enumerate(freed.margins)]), rel=1e-12)
    plain = quietly(qelgen.generate, margins, corr, 8, seed=3, probabilities=given)
    assert plain.polish is None and not plain.converged


def test_distribution_margins_are_left_as_the_heuristic_left_them():
    margins = [Moments(0, 1, 0.5, 4.5), Normal(1, 2), Moments(2, 0.5, -0.3, 3.5)]
    corr = np.array([[1, .4, .2], [.4, 1, .3], [.2, .3, 1.]])
    plain = quietly(qelgen.generate, margins, corr, 6, seed=2)
    polished = quietly(qelgen.generate, margins, corr, 6, seed=2, polish=True, free_probabilities=True)
    assert not plain.converged and polished.polish.ran
    assert polished.polish.distribution_margins == "left as the heuristic left them"
    assert not polished.polish.free_probabilities
    assert np.array_equal(polished.scenarios[:, 1], plain.scenarios[:, 1])
    assert np.array_equal(polished.probabilities, plain.probabilities)
    assert polished.polish.ratio <= polished.polish.start_ratio
    only = quietly(qelgen.generate, [Moments(0, 1, 0, 3)] * 2, np.eye(2), 20, seed=1, polish=True)
    assert only.polish.distribution_margins == "none"


def test_a_seed_fixes_the_polished_tree_wherever_it_runs(alm_tree):
    again = quietly(qelgen.tree, alm, [8, 6], seed=4)
    assert again == alm_tree
    with ProcessPoolExecutor(max_workers=4) as pool:
        pooled = quietly(qelgen.tree, alm, [8, 6], seed=4, executor=pool, threads=1)
    assert pooled == alm_tree
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        on_cluster = quietly(qelgen.tree, alm, [8, 6], seed=4, executor=client.get_executor(), threads=2)
    assert on_cluster == alm_tree


def test_saved_tree_keeps_the_polish_record(alm_tree, tmp_path):
    alm_tree.save(tmp_path / "t.npz")
    loaded = qelgen.ScenarioTree.load(tmp_path / "t.npz")
    assert loaded == alm_tree
    assert all(np.array_equal(a, b) for a, b in zip(loaded.worst_ratio, alm_tree.worst_ratio))


def test_check_warns_at_the_count_of_free_values():
    margins, corr = alm(1, np.zeros((0, 5)))
    # 6 scenarios of 5 variables: 30 values against 20 moments and 10 correlations.
    report = qelgen.check(margins, corr, n_scen=6)
    # Equally likely, the equities' kurtosis is out of reach as well.
    assert report.problems == ["margin 3, equities, (m 0.07 0.16 -0.6 4.8): kurtosis 4.8 out of reach: "
                               "6 equally likely scenarios reach at most 4.2"]
    lines = [text for status, text in report.lines if status == "WARN" and text.startswith("scenarios")]
    assert lines == ["scenarios: 6 scenarios (equally likely, without the polish) are unlikely to meet the "
                     "targets of 5 variables: 30 free values against 30 targets (4 moments per variable and "
                     "10 correlations) leave none free to move; 14 work (the polish with free probabilities meets "
                     "them at 6)"]
    assert not [t for s, t in qelgen.check(margins, corr, n_scen=14).lines if s == "WARN" and t.startswith("scen")]
    unit = {n: Moments(0, 1, m.skew, m.kurt) for n, m in margins.items()}
    unit["equities"] = Moments(0, 1, -0.6, 4.0)
    lines = [text for status, text in qelgen.check(unit, corr, n_scen=6).lines if status == "WARN"]
    assert lines[-1].endswith("leave none free to move; 14 work (the polish with free probabilities meets them at 6)")
    assert not [t for s, t in qelgen.check(unit, corr, n_scen=14).lines if s == "WARN"]
    freed = qelgen.check(margins, corr, n_scen=6, polish=True, free_probabilities=True)
    assert freed.feasible and not freed.warnings
    assert not [t for s, t in freed.lines if s == "WARN" and t.startswith("scenarios")]


@pytest.mark.parametrize("n_vars", [2, 3, 5, 10])
@pytest.mark.parametrize("polish, free", [(False, False), (True, False), (True, True)])
def test_the_named_count_works_and_one_fewer_does_not(n_vars, polish, free):
    rule = {"polish": polish, "free_probabilities": free, "max_kurtosis": 4.8}
    works = P.count_that_works(n_vars, **rule)
    assert P.count_advice(n_vars, works, **rule) is None
    if works - 1 >= max(4, n_vars + 1):
        assert f"; {works} work" in P.count_advice(n_vars, works - 1, **rule)


@pytest.mark.parametrize("polish, free", [(False, False), (True, False), (True, True)])
def test_the_count_warning_does_not_depend_on_the_units_of_the_targets(polish, free):
    """The verdict is one of standardized values: targets in decimal units,
    unit ones and large ones get the same warnings, and so do the ones the
    polish's rule measured (deviations up to 0.16)."""
    margins, corr = alm(1, np.zeros((0, 5)))

    def warnings_at(scale, n_scen):
        scaled = [Moments(scale * m.mean, scale * m.sd, m.skew, m.kurt) for m in margins.values()]
        report = qelgen.check(scaled, corr, n_scen=n_scen, polish=polish, free_probabilities=free)
        return [t for s, t in report.lines if s == "WARN" and t.startswith("scenarios")]

    warned = []
    for n_scen in range(6, 20):
        unit = warnings_at(1 / 0.16, n_scen)
        assert warnings_at(1.0, n_scen) == warnings_at(0.01, n_scen) == warnings_at(100.0, n_scen) == unit
        warned.append(bool(unit))
    first_quiet = {(False, False): 14, (True, False): 10, (True, True): 6}[(polish, free)]
    assert warned == [n_scen < first_quiet for n_scen in range(6, 20)]


def test_tree_warns_before_any_run():
    margins, corr = alm(1, np.zeros((0, 5)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(qelgen.BinaryNotFoundError):
            qelgen.tree((margins, corr), [6], seed=1, polish=False, binary="/nonexistent/qelgen")
    texts = [str(w.message) for w in caught if issubclass(w.category, CountWarning)]
    assert texts and texts[0].startswith("6 children per node at stage 1 (equally likely, without the polish) "
                                         "are unlikely to meet the targets of 5 variables: 30 free values")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(qelgen.BinaryNotFoundError):
            qelgen.tree((margins, corr), [6], seed=1, binary="/nonexistent/qelgen")
    assert not [w for w in caught if issubclass(w.category, CountWarning)]


def test_a_fit_gone_astray_leaves_the_start(monkeypatch):
    """Whatever the fits return, a worse result is never kept: here every
    fit gives values farther from the targets, or values that are not
    finite."""
    margins, corr = alm(1, np.zeros((0, 5)))
    r = quietly(qelgen.generate, margins, corr, 6, seed=1)
    for astray in (lambda x: x * 1.5 + 0.1, lambda x: np.full_like(x, np.nan)):
        monkeypatch.setattr(P, "_fitted", lambda fit, fitted, sd, mean, x, astray=astray:
                            (astray(x), fit.p0, "astray"))
        x, p, outcome = P.polish(r.scenarios, r.probabilities, r.margins, r.corr, r.margin_bounds,
                                 r.corr_bound_in_force, free_probabilities=True, seed=1)
        assert outcome.ran and not outcome.kept and outcome.starts == P.MAX_STARTS
        assert outcome.ratio == outcome.start_ratio > 1
        assert np.array_equal(x, r.scenarios) and np.array_equal(p, r.probabilities)


def test_probabilities_the_targets_give_are_kept():
    given = np.array([3, 1, 1, 1, 1, 1, 1, 1, 1, 1], dtype=float) / 12

    def targets(stage, path):
        margins, corr = alm(stage, path)
        return margins, corr, given

    t = quietly(qelgen.tree, targets, [10], seed=2)
    assert t.polished[0].all() and t.converged[0].all()
    assert np.array_equal(t.cond_prob[1], given)
    margins, corr = alm(1, np.zeros((0, 5)))
    assert_meets(t.values[1], t.cond_prob[1], list(margins.values()), corr)


def test_the_warning_says_what_the_polish_reached():
    margins, corr = alm(1, np.zeros((0, 5)))
    with pytest.warns(ConvergenceWarning) as caught:
        r = qelgen.generate(margins, corr, 6, seed=1, polish=True)
    assert r.polish.kept and not r.converged
    assert str(caught[-1].message).endswith(
        f"the scenarios are the polish's fit of those of the last trial (largest error / bound "
        f"{r.polish.ratio:.3g}, from {r.polish.start_ratio:.3g})")
    with pytest.warns(ConvergenceWarning) as caught:
        qelgen.tree((margins, corr), [6], seed=1, free_probabilities=False)
    assert str(caught[-1].message).endswith("their children are those of the last trial or, where better, "
                                            "the polish's fit of them")
