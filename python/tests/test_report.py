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


@pytest.mark.parametrize("dist, expected", [
    # The distribution's own moments, kurtosis plain: t(5) has 9, its
    # 5000 quantiles only about 6.5.
    (scipy_stats.t(df=5), (0.0, np.sqrt(5 / 3), 0.0, 9.0)),
    (scipy_stats.gamma(2.0, scale=1.5), (3.0, np.sqrt(4.5), np.sqrt(2.0), 6.0)),
    (scipy_stats.t(df=4), (0.0, np.sqrt(2.0), 0.0, np.inf)),
    (scipy_stats.t(df=2), (0.0, np.inf, np.nan, np.nan)),
])
def test_a_scipy_distribution_s_target_moments_are_its_own(dist, expected):
    margin = qelgen.Empirical.from_distribution(dist)
    np.testing.assert_allclose(margin.target_moments(), expected, rtol=1e-12, atol=1e-12)


def test_moment_misses_in_their_units():
    target = np.array([[10.0, 2.0, 0.5, 4.0],
                       [0.0, np.sqrt(2.0), 0.0, np.inf],
                       [0.0, np.inf, np.nan, np.nan],
                       [np.nan, np.nan, np.nan, np.nan]])
    achieved = np.array([[10.5, 1.9, 0.2, 4.05],
                         [0.1, 1.2, 0.01, 5.5],
                         [0.2, 9.0, 0.3, 7.0],
                         [0.0, 2.0, 0.0, 9.0]])
    misses = stats.moment_misses(achieved, target)
    # Mean and sd in units of the target sd; skewness and kurtosis absolute;
    # nothing to compare with an infinite or undefined target.
    expected = np.array([[0.25, -0.05, -0.3, 0.05],
                         [0.1 / np.sqrt(2), (1.2 - np.sqrt(2)) / np.sqrt(2), 0.01, np.nan],
                         [np.nan, np.nan, np.nan, np.nan],
                         [np.nan, np.nan, np.nan, np.nan]])
    np.testing.assert_allclose(misses, expected, rtol=1e-12, atol=1e-15)
    assert stats.missed_moments(misses, 0.1).tolist() == [
        [True, False, True, False], [False, True, False, False], [False] * 4, [False] * 4]
    assert stats.missed_moments(misses, 0.5).sum() == 0
    for wrong in (-0.1, np.nan, np.inf, "0.1x"):
        with pytest.raises(ValueError, match="moment_tolerance must be a"):
            stats.missed_moments(misses, wrong)


def _moments_run(directory, scenarios, shifts):
    """A run directory whose moments targets are the scenarios' own, but
    for the shifts given per variable (index -> target minus achieved)."""
    target = stats.weighted_moments(scenarios)
    for j, shift in shifts.items():
        target[j] += shift
    lines = [str(len(target))] + ["m " + " ".join(repr(float(v)) for v in row) for row in target]
    directory.mkdir()
    (directory / files.MARGINS_FILE).write_text("\n".join(lines) + "\n")
    files.write_matrix(directory / files.CORRS_FILE, stats.weighted_corr(scenarios))
    rows = [" ".join(repr(float(v)) for v in row) for row in scenarios]
    (directory / files.OUTPUT_FILE).write_text(f"{len(rows)}\n" + "\n".join(rows) + "\n")
    return directory


def test_worst_variables_first_and_the_rest_folded(tmp_path):
    from qelgen.report_html import N_OPEN

    n = N_OPEN + 3
    scenarios = np.random.default_rng(8).normal(size=(60, n))
    # x11 is beyond its bound (its mean 3 target sd off); x8 misses two
    # moments, x4 one; the others meet their targets.
    shifts = {3: [0, 0, 0, 0.3], 7: [0, 0, 0.2, -0.6], 10: [-3, 0, 0, 0]}
    directory = _moments_run(tmp_path / "run", scenarios, shifts)
    text = qelgen.report(directory, tmp_path / "r.html", margin_bound=1.0)
    order = [line.split()[0] for line in text.split("worst variables first)")[1].splitlines()[1::2]][:n]
    assert order == ["x11", "x8", "x4"] + [f"x{j + 1}" for j in range(n) if j not in shifts]
    lines = text.splitlines()
    assert lines[1] == f"within bounds:          margins: 1 of {n} not (x11); correlations: yes"
    assert lines[2] == (f"moments off by > 0.1:   mean: 1 of {n} (x11); skewness: 1 of {n} (x8); kurtosis: 2 of {n} "
                        "(x8, x4); sd: none (mean and sd in units of the target sd)")
    achieved_x8 = text.split("\nx8 ")[1].splitlines()[1]
    assert achieved_x8.count("!") == 2
    page = (tmp_path / "r.html").read_text()
    # One table, so that the columns line up; the rest in a body of its own
    # that the row before it unfolds.
    table = page.split("<table class='margins'>")[1].split("</table>")[0]
    opened, folded = table.split("<tbody class='more'>")
    shown = re.findall(r"<tr><td>(x\d+)</td>", opened)
    assert shown == order[:N_OPEN] and re.findall(r"<tr><td>(x\d+)</td>", folded) == order[N_OPEN:]
    assert f"<label for='more-margins'>{n - N_OPEN} more variables, further down the order</label>" in opened
    assert "input.fold:not(:checked) + div tbody.more { display: none; }" in page
    # The bound colours the error; the tolerance marks the moments apart.
    x11 = opened.split("<tr><td>x11</td>")[1].split("</tr>")[0]
    x4 = opened.split("<tr><td>x4</td>")[1].split("</tr>")[0]
    assert "class='num bad'" in x11 and x11.count("class='num miss'") == 1
    assert "class='num good'" in x4 and "title='off by -0.3 (tolerance 0.1)'" in x4
    # A wider tolerance misses nothing.
    wide = qelgen.report(directory, tmp_path / "w.html", margin_bound=1.0, moment_tolerance=5)
    assert "\nmoments off by > 5:     none of 15 variables (mean and sd in units of the target sd)\n" in wide
    assert "class='num miss'" not in (tmp_path / "w.html").read_text()


def test_targets_no_scenarios_meet_are_marked(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        result = qelgen.generate({"t4": scipy_stats.t(df=4), "t2": scipy_stats.t(df=2), "n": Normal(0, 1)},
                                 np.eye(3), 100, seed=2)
    text = qelgen.report(result, tmp_path / "r.html")
    t4 = text.split("\nt4 ")[1].splitlines()[0].split()
    t2 = text.split("\nt2 ")[1].splitlines()[0].split()
    assert t4[-4:] == ["0", "1.4142", "0", "inf"] and t2[-4:] == ["0", "inf", "undefined", "undefined"]
    assert ("targets out of reach:   kurtosis of t4 infinite, sd of t2 infinite, skewness of t2 undefined, "
            "kurtosis of t2 undefined\n") in text
    page = (tmp_path / "r.html").read_text()
    assert page.count("class='num na'") == 4 and "&infin;</td>" in page
    # Nothing is missed where nothing can be met.
    assert not result.missed_moments()[1].any() and not result.missed_moments()[0, 3]


def _figure_run(names, scenarios, margins):
    from qelgen.report_html import _Run

    return _Run(margins, np.eye(len(margins)), scenarios, None, "test", names=names)


@pytest.mark.parametrize("names", [("US_EQ", "EU_EQ", "JP_EQ"), ("a", "a_rather_long_name", "b")])
def test_the_scatter_matrix_keeps_its_labels_on_the_canvas(names):
    from qelgen.report_html import _scatter_figure

    rng = np.random.default_rng(1)
    scenarios = np.column_stack([rng.standard_t(5, 200), rng.normal(0.005, 0.04, 200), rng.lognormal(0, 0.5, 200)])
    fig = _scatter_figure(_figure_run(names, scenarios, [Normal(0, 1)] * 3))
    fig.draw_without_rendering()
    canvas = fig.bbox
    for ax in fig.axes:
        box = ax.get_tightbbox()
        assert box.x0 >= 0 and box.y0 >= 0 and box.x1 <= canvas.x1 and box.y1 <= canvas.y1, ax.get_ylabel()


def test_the_margin_panels_x_ticks_stay_apart():
    from qelgen import Moments
    from qelgen.report_html import _margin_figure

    # Wide tick labels in narrow panels: five-digit values, six-digit ones,
    # and decimals at steps of a quarter.
    cases = [(12345.6, 30), (250000, 12000), (0.75, 0.3), (-0.0375, 0.02)]
    rng = np.random.default_rng(2)
    scenarios = np.column_stack([rng.normal(mean, sd, 200) for mean, sd in cases])
    margins = [Normal(*cases[0]), Normal(*cases[1]), Moments(*cases[2], 0, 3), Normal(*cases[3])]
    run = _figure_run(("a", "b", "c", "d"), scenarios, margins)
    fig = _margin_figure(run, [{"index": j, "over": False, "missed": np.zeros(4, bool)} for j in range(4)])
    fig.draw_without_rendering()
    for ax in fig.axes:
        lo, hi = ax.get_xlim()
        shown = [t for t in ax.get_xticklabels() if t.get_text() and lo <= t.get_position()[0] <= hi]
        boxes = sorted((t.get_window_extent() for t in shown), key=lambda b: b.x0)
        gaps = [b.x0 - a.x1 for a, b in zip(boxes, boxes[1:])]
        assert len(boxes) >= 3 and min(gaps) > 4, [t.get_text() for t in shown]


def test_numbers_stay_on_one_line_and_the_sections_are_linked(tmp_path, mixed_result):
    qelgen.report(mixed_result, tmp_path / "r.html")
    page = (tmp_path / "r.html").read_text()
    assert re.search(r"td\.num[^{]*\{[^}]*white-space: nowrap", page)
    for section in re.findall(r"<a href='#(\w+)'>", page):
        assert f"<h2 id='{section}'>" in page


def test_the_command_line_report_takes_the_moment_tolerance(tmp_path):
    scenarios = np.random.default_rng(8).normal(size=(40, 2))
    directory = _moments_run(tmp_path / "run", scenarios, {1: [0, 0, 0, 0.5]})
    env = {"PYTHONPATH": str(PYTHON_DIR), "PATH": "/usr/bin"}

    def command(*args):
        return subprocess.run([sys.executable, "-m", "qelgen", "report", str(directory), "-m", "1", *args],
                              capture_output=True, text=True, env=env)

    done = command("-o", str(tmp_path / "a.html"))
    assert done.returncode == 0 and "\nmoments off by > 0.1:   kurtosis: 1 of 2 (x2); " in done.stdout
    done = command("-o", str(tmp_path / "b.html"), "--moment-tolerance", "0.6")
    assert done.returncode == 0 and "\nmoments off by > 0.6:   none of 2 variables" in done.stdout
    done = command("-o", str(tmp_path / "c.html"), "--moment-tolerance", "-1")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "qelgen report: moment_tolerance must be a finite number >= 0, not -1.0\n"
    assert not (tmp_path / "c.html").exists()


@pytest.mark.parametrize("sd", [0.01, 1.0, 100.0])
def test_the_report_judges_moments_margins_as_the_program_does_in_any_units(sd, tmp_path):
    # A run that converges with a margin error of about 0.036 against a bound
    # of 0.05; in target units of sd 0.01 that error would read ten times
    # larger. The report's red and green follow the program's verdict.
    corr = np.array([[1, 0.4, -0.2], [0.4, 1, 0.3], [-0.2, 0.3, 1]])
    margins = [qelgen.Moments(1000 * sd, sd, s, kurtosis=k) for s, k in [(0.8, 4.5), (-0.5, 3.8), (0.3, 3.2)]]
    result = qelgen.generate(margins, corr, 12, seed=1, margin_error=0.05, corr_error=0.05, iterations=3, trials=1)
    assert result.converged
    errors = [stats.margin_error_in_bound_units(m, result.scenarios[:, j]) for j, m in enumerate(margins)]
    assert errors[1] == pytest.approx(0.0355, abs=5e-4)
    assert errors == pytest.approx(list(result.standardized_margin_errors), rel=1e-2, abs=1e-9)
    text = qelgen.report(result, tmp_path / "report.html")
    within = [line for line in text.splitlines() if line.startswith("within bounds:")]
    assert within == ["within bounds:          margins: all 3; correlations: yes"]
