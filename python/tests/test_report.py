"""The report of a run: the HTML file stands alone, and its numbers are
those measured independently of the program."""

import re
from pathlib import Path
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import stats as scipy_stats

import qelgen
from conftest import PYTHON_DIR, run_program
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


def test_the_report_leaves_pyplot_alone(tmp_path, mixed_result):
    code = f"""
import pickle, sys
import matplotlib
matplotlib.use("svg")
import matplotlib.pyplot as plt
figure = plt.figure()
import qelgen
with open({str(tmp_path / 'r.pickle')!r}, "rb") as f:
    result = pickle.load(f)
qelgen.report(result, {str(tmp_path / 'r.html')!r})
print(matplotlib.get_backend(), plt.get_fignums(), plt.gcf() is figure)
"""
    import pickle

    (tmp_path / "r.pickle").write_bytes(pickle.dumps(mixed_result))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin", "QELGEN_BIN": "unused"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["svg", "[1]", "True"]


def test_titles_in_words_names_and_no_rows_of_zero(tmp_path):
    from qelgen import LogNormal

    margins = {"stock": Normal(0, 1), "bond": LogNormal(0, 0.5), "gold": Triangular(0, 5, 1)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = qelgen.generate(margins, np.eye(3), 60, seed=3)
    text = qelgen.report(result, tmp_path / "r.html")
    assert "log-normal, mean 0, sd 0.5" in text and "triangular, min 0, max 5, mode 1" in text
    lines = text.split("largest differences:")[1].splitlines()[2:]
    assert lines and all(" 0.0000" not in line.split()[-1] for line in lines if not line.startswith("("))
    assert any(line.startswith(("stock-bond", "stock-gold", "bond-gold")) or line.startswith("(every")
               for line in lines)
    assert text.splitlines()[0].startswith("scenarios:")
    page = (tmp_path / "r.html").read_text()
    assert "<td>stock</td>" in page


def test_colour_bar_ticks_keep_their_digits():
    from qelgen.report_html import _colorbar_format

    tick = _colorbar_format(0.002)
    assert [tick(v, 0) for v in (-0.0005, 0.0015, 1e-19, -0.002)] == ["-0.0005", "0.0015", "0", "-0.002"]
    assert _colorbar_format(1.0)(-0.25, 0) == "-0.25"


def test_a_scipy_distribution_round_trips_through_the_empirical_kind():
    # A frozen distribution becomes an empirical margin on its quantiles;
    # the scenarios' distance to it stays small.
    gamma = scipy_stats.gamma(2.0, scale=1.5)
    margin = qelgen.Empirical.from_distribution(gamma)
    grid = np.sort(margin.sample)
    steps = np.arange(1, grid.size + 1) / grid.size
    assert np.max(np.abs(steps - gamma.cdf(grid))) <= 1e-4 + 1e-12
    result = qelgen.generate({"claims": gamma, "rate": Normal(0, 1)}, [[1, 0.3], [0.3, 1]], 400, seed=4)
    assert result.converged and result.names == ("claims", "rate")
    assert scipy_stats.kstest(result.scenarios[:, 0], gamma.cdf).statistic < 0.03
    # The report's KS distance is the one against the distribution itself.
    ks = stats.kolmogorov_distance(result.margins[0], result.scenarios[:, 0])
    assert ks == pytest.approx(scipy_stats.kstest(result.scenarios[:, 0], gamma.cdf).statistic)
    assert "gamma(2, scale=1.5) (5000 quantiles)" == qelgen.margins.describe(result.margins[0])
    with pytest.raises(ValueError, match="not a continuous distribution"):
        qelgen.Empirical.from_distribution(scipy_stats.poisson(3))


def test_the_mixed_example_s_readme_says_why_it_does_not_converge_and_how_it_does(binary, tmp_path, mixed_result):
    # The run of the README does not converge, its discrete margin farthest
    # off; the README's seven-variable command converges.
    errors = [stats.margin_error(m, mixed_result.scenarios[:, j]) for j, m in enumerate(mixed_result.margins)]
    assert not mixed_result.converged and errors[7] > 0.2 and errors[7] == max(errors)
    readme = (PYTHON_DIR.parent / "examples" / "README.md").read_text()
    assert "leave the `d` entry out" in readme
    (command,) = [part for part in readme.split("`") if "qel-mixed7" in part and part.startswith("cp ")]
    command = command.replace("examples/mixed", str(PYTHON_DIR.parent / "examples" / "mixed"))
    command = command.replace("/tmp/qel-mixed7", str(tmp_path / "mixed7"))
    done = subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                          env={"PATH": f"{Path(binary).parent}:/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    assert "Algorithm converged" in done.stdout and done.stderr == ""


def small_runs():
    """A run, a tree and a stability study, each small."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = qelgen.generate({"a": Normal(0, 1), "b": Triangular(0, 5, 1)}, [[1, 0.3], [0.3, 1]], 30, seed=2)
        tree = qelgen.tree(([Normal(0, 1), Normal(1, 2)], np.eye(2)), [5, 4], seed=2)
    study = qelgen.stability(lambda x, p: (float(p @ x[:, 0]), 0.0), lambda d, x, p: float(p @ x[:, 0]),
                             {"plain": qelgen.MonteCarlo(np.arange(12.0)[:, None])}, [4, 6], 2,
                             np.arange(12.0)[:, None], seed=1)
    return {"result": result, "tree": tree, "stability": study}


@pytest.mark.parametrize("kind", ["result", "tree", "stability"])
def test_report_without_a_path_returns_the_page_and_writes_nothing(tmp_path, monkeypatch, kind):
    what = small_runs()[kind]
    monkeypatch.chdir(tmp_path)
    page = qelgen.report(what)
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    assert page.startswith("<!DOCTYPE html>") and page.endswith("</html>\n")
    text = qelgen.report(what, tmp_path / "given.html")
    assert (tmp_path / "given.html").read_text() == page and not text.startswith("<")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["given.html"]
