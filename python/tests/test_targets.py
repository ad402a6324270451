"""Target correlations wherever a run takes them (generate, check, tree,
generate_many, the stability study): a labelled frame is matched to the
margins by its labels, and a matrix that is not positive definite is refused
before any program runs, with the check's findings."""

import warnings
from concurrent.futures import Future

import numpy as np
import pytest

import qelgen
from qelgen import ConvergenceWarning, Moments, Normal, NotPositiveDefinite, Triangular

pd = pytest.importorskip("pandas")

NAMES = ["US_EQ", "EU_EQ", "BONDS"]
MARGINS = {"US_EQ": Moments(0.005, 0.04, -0.3, 4.5), "EU_EQ": Normal(0.004, 0.05),
           "BONDS": Triangular(-0.01, 0.02, 0.002)}
VALUES = np.array([[1.0, 0.8, -0.2], [0.8, 1.0, -0.1], [-0.2, -0.1, 1.0]])
FRAME = pd.DataFrame(VALUES, index=NAMES, columns=NAMES)
REVERSED = FRAME.loc[NAMES[::-1], NAMES[::-1]]
# Rows in one order, columns in another: each is matched by its own labels.
MIXED = FRAME.loc[["EU_EQ", "BONDS", "US_EQ"], ["BONDS", "US_EQ", "EU_EQ"]]
# Not positive definite: A and B, B and C go together, A and C apart.
CONFLICT = np.array([[1.0, 0.9, -0.9], [0.9, 1.0, 0.9], [-0.9, 0.9, 1.0]])
# Not a program: a run that got this far would fail to find it.
NO_PROGRAM = "/nonexistent/qelgen"


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return call(*args, **kwargs)


@pytest.fixture(scope="module")
def ordered():
    return quiet(qelgen.generate, MARGINS, VALUES, 60, seed=4)


@pytest.mark.parametrize("corr", [REVERSED, MIXED], ids=["reversed", "rows and columns apart"])
def test_a_reordered_frame_gives_the_scenarios_of_the_ordered_matrix(ordered, corr):
    result = quiet(qelgen.generate, MARGINS, corr, 60, seed=4)
    assert np.array_equal(result.scenarios, ordered.scenarios) and result.command == ordered.command
    assert result.inputs == ordered.inputs and np.array_equal(result.corr, VALUES)
    # The US-EU correlation reached is the target's 0.8, not the 0.15 of a
    # frame taken by position.
    assert result.achieved_corr()[0, 1] == pytest.approx(0.8, abs=0.01)
    assert str(qelgen.check(MARGINS, corr, 60)) == str(qelgen.check(MARGINS, VALUES, 60))


def test_a_frame_names_margins_that_carry_none(ordered):
    given = list(MARGINS.values())
    result = quiet(qelgen.generate, given, FRAME, 60, seed=4)
    assert result.names == tuple(NAMES) and np.array_equal(result.scenarios, ordered.scenarios)
    named = qelgen.check(given, FRAME, 60)
    assert str(named) == str(qelgen.check(MARGINS, VALUES, 60)) and "margin 1, US_EQ," in str(named)


def test_a_frame_labelled_on_one_axis_is_labelled_on_both(ordered):
    rows_numbered = pd.DataFrame(VALUES[::-1, ::-1], columns=NAMES[::-1])
    cols_numbered = pd.DataFrame(VALUES[::-1, ::-1], index=NAMES[::-1])
    for corr in (rows_numbered, cols_numbered):
        assert np.array_equal(quiet(qelgen.generate, MARGINS, corr, 60, seed=4).scenarios, ordered.scenarios)


def test_a_matrix_without_labels_keeps_its_order(ordered):
    given = list(MARGINS.values())
    for corr in (VALUES, VALUES.tolist(), pd.DataFrame(VALUES)):
        result = quiet(qelgen.generate, given, corr, 60, seed=4, names=NAMES)
        assert np.array_equal(result.scenarios, ordered.scenarios)
    assert quiet(qelgen.generate, given, pd.DataFrame(VALUES), 60, seed=4).names == ("x1", "x2", "x3")


LABEL_CASES = [
    ("missing", FRAME.loc[NAMES[:2], NAMES[:2]],
     "corr's labels differ from the margins' names: corr lacks 'BONDS'"),
    ("extra", pd.DataFrame(np.eye(4), index=NAMES + ["JP_EQ"], columns=NAMES + ["JP_EQ"]),
     "corr's labels differ from the margins' names: corr has 'JP_EQ', which the margins lack"),
    ("renamed", FRAME.rename(index={"EU_EQ": "EU"}, columns={"EU_EQ": "EU"}),
     "corr's labels differ from the margins' names: corr lacks 'EU_EQ'; corr has 'EU', which the margins lack"),
    ("rows and columns differ", FRAME.rename(index={"BONDS": "GOLD"}),
     "corr's rows and columns must carry the same labels: the rows lack 'BONDS'; the rows have 'GOLD', which "
     "the columns lack"),
    ("repeated", pd.DataFrame(np.eye(3), index=["US_EQ", "US_EQ", "BONDS"], columns=["US_EQ", "US_EQ", "BONDS"]),
     "corr's labels must differ: column 'US_EQ' is given twice"),
]


@pytest.mark.parametrize("corr, message", [c[1:] for c in LABEL_CASES], ids=[c[0] for c in LABEL_CASES])
def test_labels_that_differ_are_refused_everywhere(corr, message):
    with pytest.raises(ValueError) as raised:
        qelgen.generate(MARGINS, corr, 60, binary=NO_PROGRAM)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        qelgen.check(MARGINS, corr, 60)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        qelgen.tree((MARGINS, corr), [6], seed=1, binary=NO_PROGRAM)
    assert str(raised.value) == f"targets of node root (stage 1): {message}"
    with pytest.raises(ValueError) as raised:
        qelgen.QelgenTargets(MARGINS, corr)
    assert str(raised.value) == message
    executor = RecordingExecutor()
    (outcome,) = qelgen.generate_many([{"margins": MARGINS, "corr": corr, "n_scen": 60}], executor,
                                      errors="return")
    assert str(outcome) == f"jobs[0]: {message}" and isinstance(outcome.error, ValueError)
    assert executor.submitted == 0


class RecordingExecutor:
    """Runs each job at once in this process and counts them."""

    def __init__(self):
        self.submitted = 0

    def submit(self, fn, *args):
        self.submitted += 1
        future = Future()
        future.set_result(fn(*args))
        return future


def test_tree_and_pool_jobs_take_reordered_frames(ordered):
    t = quiet(qelgen.tree, (MARGINS, REVERSED), [8], seed=3)
    again = quiet(qelgen.tree, (MARGINS, VALUES), [8], seed=3)
    assert t == again and t.names == tuple(NAMES) and np.array_equal(t.target_corr[0][0], VALUES)
    # Later nodes' margins given as a list carry the tree's names.
    later = quiet(qelgen.tree, lambda stage, path: (MARGINS if stage == 1 else list(MARGINS.values()), REVERSED),
                  [6, 5], seed=3)
    plain = quiet(qelgen.tree, (MARGINS, VALUES), [6, 5], seed=3)
    assert later == plain
    # Margins without names take the columns' labels in order; the rows
    # are matched to them.
    jobs = [{"margins": MARGINS, "corr": MIXED, "n_scen": 60, "seed": 4},
            {"margins": list(MARGINS.values()), "corr": FRAME.loc[NAMES[::-1], NAMES], "n_scen": 60, "seed": 4}]
    for result in quiet(qelgen.generate_many, jobs, RecordingExecutor()):
        assert np.array_equal(result.scenarios, ordered.scenarios)


def expected_start(check_report):
    return ("ERROR: Cholesky failed, matrix not positive definite! The target correlation matrix was refused before "
            f"the run: smallest eigenvalue {check_report.smallest_eigenvalue:.6g}; ")


def test_a_matrix_that_is_not_positive_definite_is_refused_before_the_run():
    margins = dict(zip("ABC", [Normal(0, 1)] * 3))
    report = qelgen.check(margins, CONFLICT)
    with pytest.raises(NotPositiveDefinite) as raised:
        qelgen.generate(margins, CONFLICT, 20, binary=NO_PROGRAM)
    error = raised.value
    assert isinstance(error, qelgen.QelgenError) and error.returncode is None and error.command is None
    assert error.message == (
        expected_start(report) + "worst 3x3 principal minors (A, B, C) -2.888; entries the repair moves most "
        "(B, C) 0.9 to 0.495, (A, B) 0.9 to 0.495, (A, C) -0.9 to -0.495. qelgen.check(margins, corr) explains it, "
        "and qelgen.nearest_correlation(corr) repairs it.")
    assert str(error.check_report) == str(report) and not error.check_report.feasible
    # The repair it points to runs.
    assert quiet(qelgen.generate, margins, error.check_report.nearest, 20, seed=1).scenarios.shape == (20, 3)


def test_the_refusal_names_variables_as_the_run_does():
    # Without names: by number, as the program's messages count them.
    with pytest.raises(NotPositiveDefinite) as raised:
        qelgen.generate([Normal(0, 1)] * 2, [[1, 1], [1, 1]], 10, binary=NO_PROGRAM)
    assert raised.value.message == (
        "ERROR: Cholesky failed, matrix not positive definite! The target correlation matrix was refused before "
        "the run: smallest eigenvalue 0; worst 2x2 principal minors (x1, x2) 0; entries the repair moves most "
        "(x1, x2) 1 to 0.99. qelgen.check(margins, corr) explains it, and qelgen.nearest_correlation(corr) "
        "repairs it.")


def test_tree_pool_and_study_refuse_it_before_any_run():
    margins = dict(zip("ABC", [Normal(0, 1)] * 3))
    report = qelgen.check(margins, CONFLICT)

    def targets(stage, path):
        return margins, (CONFLICT if stage == 2 else np.eye(3))

    with pytest.raises(qelgen.TreeNodeError) as raised:
        quiet(qelgen.tree, targets, [6, 5], seed=1)
    error = raised.value
    assert str(error).startswith("node root.0 (children at stage 2): " + expected_start(report))
    assert error.node == (0,) and error.returncode is None and str(error.check_report) == str(report)
    executor = RecordingExecutor()
    good = {"margins": margins, "corr": np.eye(3), "n_scen": 10, "seed": 1}
    outcomes = quiet(qelgen.generate_many, [good, dict(good, corr=CONFLICT)], executor, errors="return")
    assert isinstance(outcomes[0], qelgen.Result) and executor.submitted == 1
    assert isinstance(outcomes[1].error, NotPositiveDefinite)
    assert str(outcomes[1]).startswith("jobs[1]: " + expected_start(report))
    with pytest.raises(NotPositiveDefinite):
        qelgen.QelgenTargets(margins, CONFLICT)


def test_the_refusal_needs_no_statsmodels(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "statsmodels.stats.correlation_tools", None)
    with pytest.raises(NotPositiveDefinite) as raised:
        qelgen.generate([Normal(0, 1)] * 3, CONFLICT, 20, binary=NO_PROGRAM)
    assert raised.value.message == (
        "ERROR: Cholesky failed, matrix not positive definite! The target correlation matrix was refused before "
        "the run: smallest eigenvalue -0.8. qelgen.check(margins, corr) explains it, and "
        "qelgen.nearest_correlation(corr) repairs it (both need statsmodels).")
    assert raised.value.check_report is None
