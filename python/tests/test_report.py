"""The report of a run: the HTML file stands alone, and its numbers are
those measured independently of the program."""

import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import stats as scipy_stats

import qelgen
from conftest import EXAMPLES, PYTHON_DIR, run_program
from qelgen import ConvergenceWarning, Discrete, Normal, Triangular, files, stats


@pytest.fixture(scope="module")
def mixed_result(mixed_targets):
    margins, corr = mixed_targets
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return qelgen.generate(margins, corr, 100, seed=11)


def test_report_of_a_result(tmp_path, mixed_result):
    path = tmp_path / "report.html"
    text = qelgen.report(mixed_result, path)
    page = path.read_text()
    # Self-contained: three embedded images, nothing fetched.
    assert len(re.findall(r"src='data:image/png;base64,", page)) == 3
    assert not re.search(r"(src|href)=['\"]?(https?:|//)", page)
    # The text tables carry the achieved moments and the program's errors.
    achieved = mixed_result.moments()
    for j in range(8):
        row = next(line for line in text.splitlines() if line.startswith(f"x{j + 1} "))
        assert "target" in row
    assert f"marginal {mixed_result.margin_error:g}" in text
    assert f"{achieved[1, 3]:.5g}" in text  # kurtosis of the normal margin
    pairs = text.split("largest differences:")[1].splitlines()[2:]
    largest = np.max(np.abs(np.tril(mixed_result.achieved_corr() - mixed_result.corr, -1)))
    assert abs(float(pairs[0].split()[-1])) == pytest.approx(largest, abs=1e-4)


def test_report_of_a_run_directory(binary, run_dir, tmp_path):
    directory = run_dir("mixed")
    assert run_program(binary, directory, 100, "-r", 11).returncode == 0
    out = tmp_path / "dir-report.html"
    done = subprocess.run([sys.executable, "-m", "qelgen", "report", str(directory), "-o", str(out)],
                          capture_output=True, text=True, env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin"})
    assert done.returncode == 0, done.stderr
    assert out.stat().st_size > 50_000
    assert "errors measured here:   marginal 0.0538" in done.stdout
    assert done.stdout.rstrip().endswith(f"report written to {out}")


def test_report_of_a_replication_with_probabilities(binary, run_dir, tmp_path):
    directory = run_dir("replicate")
    probs = np.linspace(1, 2, 20)
    files.write_vector(directory / "p.txt", probs / probs.sum())
    assert run_program(binary, directory, 20, "-d", "data.txt", "-p", "p.txt", "-i", 50, "-r", 5).returncode == 0
    text = qelgen.report(directory, tmp_path / "r.html", data_file="data.txt", probabilities_file="p.txt")
    assert "with given probabilities" in text
    scenarios = files.read_output(str(directory / files.OUTPUT_FILE))
    weighted = stats.weighted_moments(scenarios, probs / probs.sum())
    assert f"{weighted[0, 0]:.5g}" in text


def test_kolmogorov_distance_is_scipy_s():
    rng = np.random.default_rng(4)
    x = rng.normal(1, 2, 50)
    expected = scipy_stats.kstest(x, scipy_stats.norm(1, 2).cdf).statistic
    assert stats.kolmogorov_distance(Normal(1, 2), x) == pytest.approx(expected)
    # Equal weights given explicitly take the weighted road: same value.
    assert stats.kolmogorov_distance(Normal(1, 2), x, np.full(50, 0.02)) == pytest.approx(expected)
    y = rng.triangular(0, 1, 5, 40)
    expected = scipy_stats.kstest(y, scipy_stats.triang(0.2, 0, 5).cdf).statistic
    assert stats.kolmogorov_distance(Triangular(0, 5, 1), y, np.full(40, 1 / 40)) == pytest.approx(expected)


def test_discrete_distance_on_the_support_points():
    # Scenarios on the points with the target probabilities are at distance
    # 0, also when the output file wrote the point 0 as a tiny number.
    x = np.array([-1.11022e-16] * 4 + [0.2, 0.4, 0.6, 0.8] + [1.0] * 32)
    assert stats.kolmogorov_distance(Discrete(), x) == pytest.approx(0, abs=1e-12)
    assert stats.kolmogorov_distance(Discrete(), np.ones(40)) == pytest.approx(0.2)
