"""Checks before a run: correlation matrices the program's Cholesky refuses,
the nearest correlation matrix, moment targets out of reach."""

import subprocess
import sys

import numpy as np
import pytest

import qelgen
from conftest import EXAMPLES, PYTHON_DIR, run_program, write_targets
from qelgen import Moments, Normal, files
from qelgen.checks import program_cholesky

HIGHAM = np.array([[1.0, 1, 0], [1, 1, 1], [0, 1, 1]])
# Higham (2002), "Computing the nearest correlation matrix - a problem from
# finance", the 3 x 3 example, to four decimals.
HIGHAM_NEAREST = np.array([[1, 0.7607, 0.1573], [0.7607, 1, 0.7607], [0.1573, 0.7607, 1]])

# Three variables that can not be pairwise this correlated together, and a
# fourth that stays out of it.
CONFLICT = np.array([[1, 0.9, 0.9, 0.1], [0.9, 1, -0.9, 0.0], [0.9, -0.9, 1, 0.0], [0.1, 0.0, 0.0, 1]])
EQUI = np.full((3, 3), 0.5) + 0.5 * np.eye(3)
# Singular: the three pairwise -0.5 sum to a zero eigenvalue; whether the
# factorization passes depends on the rounding of its pivots.
SINGULAR = np.full((3, 3), -0.5) + 1.5 * np.eye(3)

MATRICES = {
    "higham": HIGHAM,
    "conflict": CONFLICT,
    "pair": np.array([[1.0, 1], [1, 1]]),
    "singular": SINGULAR,
    "equicorrelated": EQUI,
    "mixed example": files.read_matrix(str(EXAMPLES / "mixed" / files.CORRS_FILE)),
    "identity": np.eye(5),
}


@pytest.mark.parametrize("name", MATRICES)
def test_cholesky_verdict_is_the_program_s(binary, tmp_path, name):
    matrix = MATRICES[name]
    n = matrix.shape[0]
    write_targets(tmp_path, f"{n}\n" + "n 0 1\n" * n, matrix)
    done = run_program(binary, tmp_path, 20, "-r", 1, "-t", 1, "-i", 1)
    fails = "ERROR: Cholesky failed, matrix not positive definite!" in done.stderr
    assert program_cholesky(matrix)[0] == (not fails)
    report = qelgen.check([Normal(0, 1)] * n, matrix)
    assert report.cholesky_ok == (not fails)
    assert report.feasible == (not fails and name != "singular")


def test_infeasible_matrix_names_the_variables():
    report = qelgen.check([Normal(0, 1)] * 4, CONFLICT, 50)
    assert not report.feasible and report.smallest_eigenvalue < 0
    (eigenvalue, loads), = report.bad_directions
    assert eigenvalue == pytest.approx(report.smallest_eigenvalue)
    assert {i for i, w in loads if abs(w) > 0.3} == {0, 1, 2}
    assert report.worst_minors[0][0] == (0, 1, 2) and report.worst_minors[0][1] < 0
    text = report.text()
    assert "FAIL  correlation matrix: smallest eigenvalue" in text
    assert "is carried by x1" in text or "is carried by x2" in text or "is carried by x3" in text
    assert "worst 3x3 principal minors: (x1, x2, x3)" in text
    assert text.rstrip().endswith("verdict: infeasible (1 problem)")


def test_nearest_correlation_matrix_of_higham():
    # The published matrix is the nearest without an eigenvalue floor.
    report = qelgen.check([Normal(0, 1)] * 3, HIGHAM, min_eigenvalue=1e-8)
    assert np.allclose(report.nearest, HIGHAM_NEAREST, atol=5e-5)
    assert report.max_change == pytest.approx(1 - 0.7607, abs=5e-5)
    assert np.array_equal(report.nearest, report.nearest.T) and np.all(np.diag(report.nearest) == 1)


def test_repair_file_replaces_the_target(binary, tmp_path):
    write_targets(tmp_path, "3\nn 0 1\nn 0 1\nn 0 1\n", HIGHAM)
    repaired = tmp_path / "repaired.txt"
    done = cli("check", str(tmp_path), "--repair", str(repaired), "--min-eigenvalue", "1e-8")
    assert done.returncode == 1 and "verdict: infeasible" in done.stdout
    assert np.allclose(files.read_matrix(str(repaired)), HIGHAM_NEAREST, atol=5e-5)
    repaired.replace(tmp_path / files.CORRS_FILE)
    assert run_program(binary, tmp_path, 50, "-r", 1).returncode == 0
    assert cli("check", str(tmp_path), "--scenarios", "50", "--min-eigenvalue", "1e-8").returncode == 0


@pytest.mark.parametrize(
    "matrix, message",
    [
        ([[1, 0.5], [0.4, 1]], "not symmetric: entry (1, 2) is 0.5, (2, 1) is 0.4"),
        ([[1, 0.5], [0.5, 0.9]], "diagonal entry 2 is 0.9, not 1"),
        ([[1, 1.5], [1.5, 1]], "entry (1, 2) is 1.5, outside [-1, 1]"),
        ([[1, np.inf], [np.inf, 1]], "entry (1, 2) is not a finite number"),
        ([[1, 0.5, 0.2], [0.5, 1, 0.1]], "not square"),
    ],
)
def test_matrices_that_are_no_correlation_matrix(matrix, message):
    report = qelgen.check([Normal(0, 1)] * 2, matrix)
    assert not report.feasible
    assert any(message in p for p in report.problems), report.problems


@pytest.mark.parametrize(
    "margin, n_scen, problem",
    [
        # n equally likely values: kurtosis at most n - 2 + 1/(n - 1),
        # |skewness| at most (n - 2)/sqrt(n - 1).
        (Moments(0, 1, 0, 8.2), 10, ["kurtosis 8.2 out of reach: 10 equally likely scenarios reach at most 8.11111"]),
        # A skewness out of reach takes the kurtosis with it, as kurtosis is
        # at least skewness squared plus 1.
        (Moments(0, 1, -2.7, 9), 10, [
            "skewness -2.7 out of reach: 10 equally likely scenarios reach at most 2.66667 in absolute value",
            "kurtosis 9 out of reach: 10 equally likely scenarios reach at most 8.11111"]),
        (Moments(0, 1, 0, 8.1), 10, None),
        (Moments(0, 1, 2.6, 8.1), 10, None),
        (Moments(0, 1, 0.5, 4), 100, None),
    ],
)
def test_moments_against_the_number_of_scenarios(margin, n_scen, problem):
    report = qelgen.check([margin], [[1.0]], n_scen)
    if problem is None:
        assert report.feasible, report.problems
    else:
        assert [p.split(": ", 1)[1] for p in report.problems] == problem


def test_scenario_counts():
    assert qelgen.check([Normal(0, 1)] * 5, np.eye(5), 5).problems == [
        "scenarios: 5 random variables need at least 6 scenarios, not 5"]
    assert "the program needs at least 4" in qelgen.check([Normal(0, 1)], [[1]], 3).problems[0]
    assert qelgen.check([Normal(0, 1)] * 5, np.eye(5), 6).feasible


def test_directory_with_impossible_and_invalid_margins(tmp_path):
    write_targets(tmp_path, "3\nm 0 1 2 3\nn 0 -1\nt 0 1 0.5\n", np.eye(3))
    done = cli("check", str(tmp_path))
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert ("FAIL  margin 1 (m 0 1 2 3): invalid parameters: kurtosis must be at least skewness squared plus 1 "
            "(3 < 2^2 + 1 = 5): no distribution has these moments") in lines
    assert "FAIL  margin 2 (n 0 -1): invalid parameters: standard deviation must be positive" in lines
    assert "OK    margin 3 (t 0 1 0.5): parameters valid" in lines
    assert lines[-1] == "verdict: infeasible (2 problems)"


def test_directory_whose_files_disagree(tmp_path):
    write_targets(tmp_path, "2\nn 0 1\nq 1\n", np.eye(3))
    report = qelgen.check_directory(str(tmp_path))
    assert not report.feasible
    assert any("unknown type of marginal distribution 'q'" in p for p in report.problems)


def test_cli_on_the_examples():
    done = cli("check", str(EXAMPLES / "mixed"), "--scenarios", "100")
    assert done.returncode == 0, done.stdout
    assert done.stdout.splitlines()[-1] == "verdict: feasible"
    assert all(line.startswith(("OK ", "verdict")) for line in done.stdout.splitlines())
    assert cli("check", str(EXAMPLES / "moments"), "--scenarios", "4").returncode == 1


def cli(*args, cwd=None):
    env = {"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-m", "qelgen", *args], capture_output=True, text=True, env=env, cwd=cwd)


def numpy_conversions():
    # Correlation matrices as numpy users make them from a covariance
    # matrix: their diagonal may be 1 + 2.2e-16.
    rng = np.random.default_rng(12)
    x = rng.normal(size=(200, 4)) @ rng.normal(size=(4, 4))
    cov = np.cov(x.T)
    d = np.sqrt(np.diag(cov))
    divided = cov / np.outer(d, d)
    matrices = {"cov / outer(d, d)": divided, "corrcoef": np.corrcoef(x.T)}
    from statsmodels.stats.moment_helpers import cov2corr

    matrices["cov2corr"] = cov2corr(cov)
    return matrices


def test_numpy_s_conversions_are_correlation_matrices():
    matrices = numpy_conversions()
    # The case seen in practice: a diagonal entry one ulp above 1.
    assert any(np.any(np.diag(m) > 1) for m in matrices.values())
    for name, matrix in matrices.items():
        report = qelgen.check([Normal(0, 1)] * 4, matrix)
        assert report.feasible, (name, report.problems)


@pytest.mark.parametrize("name, matrix, message", [
    ("diagonal", [[1 + 1e-11, 0.5], [0.5, 1]], "diagonal entry 1 is 1.00000000001, not 1"),
    ("bound", [[1, 1 + 1e-11], [1 + 1e-11, 1]], "entry (1, 2) is 1.00000000001, outside [-1, 1]"),
    ("symmetry", [[1, 0.5], [0.5 + 1e-11, 1]], "not symmetric: entry (1, 2) is 0.5, (2, 1) is 0.50000000001"),
])
def test_one_tolerance_of_1e_12_the_program_s(name, matrix, message):
    report = qelgen.check([Normal(0, 1)] * 2, matrix)
    assert any(message in p for p in report.problems), report.problems
    # Within the one tolerance, 1e-12, for the diagonal, the bounds and
    # symmetry alike.
    from qelgen.checks import CORR_TOLERANCE

    assert CORR_TOLERANCE == 1e-12
    within = {"diagonal": [[1 + 8e-13, 0.5], [0.5, 1]], "bound": [[1, 1 + 8e-13], [1 + 8e-13, 1]],
              "symmetry": [[1, 0.5], [0.5 + 8e-13, 1]]}[name]
    assert not any("correlation matrix: " + message.split(":")[0] in p for p in qelgen.check(
        [Normal(0, 1)] * 2, within).problems)


def test_check_refuses_what_the_program_refuses():
    from qelgen import Beta

    report = qelgen.check([Beta(1, 3)], [[1]])
    assert report.feasible
    with pytest.raises(ValueError, match="must not exceed 1e15"):
        qelgen.check([Beta(2e15, 3)], [[1]])


def realistic_indefinite():
    # Ten assets on two factors, each pair estimated with noise of its own:
    # the estimate is no longer positive definite.
    rng = np.random.default_rng(1)
    load = rng.uniform(0.3, 0.9, (10, 2)) * rng.choice([1, -1], (10, 2), p=[0.8, 0.2])
    c = load @ load.T + 0.1 * np.eye(10)
    d = np.sqrt(np.diag(c))
    noise = np.triu(rng.normal(0, 0.12, (10, 10)), 1)
    m = np.clip(c / np.outer(d, d) + noise + noise.T, -0.99, 0.99)
    np.fill_diagonal(m, 1)
    return m


def test_the_default_eigenvalue_floor_lets_a_default_run_converge_on_the_repair():
    target = realistic_indefinite()
    margins = [Normal(0, 1)] * 5 + [Moments(0, 1, 0.5, 4)] * 5
    report = qelgen.check(margins, target)
    assert not report.feasible and report.eigenvalue_floor == 0.01
    assert np.linalg.eigvalsh(report.nearest)[0] == pytest.approx(0.01, rel=0.05)
    # How far the repair moved each entry.
    assert np.array_equal(report.changes, report.nearest - target)
    assert any(line.startswith("the repair moves ") and "(1, 2)" in line for line in report.text().splitlines()
               for line in [line.strip()])
    result = qelgen.generate(margins, report.nearest, 200, seed=0)
    assert result.converged and result.corr_error <= 0.001
    # A floor of 1e-8 leaves the repair barely feasible: the default run
    # does not meet the correlation bound.
    barely = qelgen.nearest_correlation(target, 1e-8)
    with pytest.warns(qelgen.ConvergenceWarning):
        assert not qelgen.generate(margins, barely, 200, seed=0).converged


def test_a_feasible_but_nearly_singular_matrix_is_warned_of():
    nearly = np.full((3, 3), 0.998) + 0.002 * np.eye(3)
    report = qelgen.check([Normal(0, 1)] * 3, nearly)
    assert report.feasible and report.cholesky_ok
    assert len(report.warnings) == 1 and "nearly singular (below the floor 0.01)" in report.warnings[0]
    assert report.text().rstrip().endswith("verdict: feasible, with 1 warning")
    assert qelgen.check([Normal(0, 1)] * 3, nearly, min_eigenvalue=1e-3).warnings == []


def test_names_in_the_lines_of_a_check():
    report = qelgen.check({"stock": Normal(0, 1), "bond": Normal(0, 1)}, [[1, 0.5], [0.4, 1]])
    assert any("entry (stock, bond) is 0.5, (bond, stock) is 0.4" in p for p in report.problems)
    assert "OK    margin 2, bond, (n 0 1): parameters valid" in report.text()


def test_short_repr_and_html_of_a_report():
    report = qelgen.check([Normal(0, 1)] * 2, [[1, 1.5], [1.5, 1]])
    assert repr(report) == "<qelgen.CheckReport: infeasible (2 problems)>"
    page = report._repr_html_()
    assert page.startswith("<p><b>verdict: infeasible") and "outside [-1, 1]" in page
