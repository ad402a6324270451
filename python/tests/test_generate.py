"""Runs of the real program: round trips of every margin kind, the exact
command line, errors and warnings."""

import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import qelgen
from conftest import EXAMPLES
from qelgen import (BinaryNotFoundError, ConvergenceWarning, Discrete, Empirical, LogNormal, Moments, Normal,
                    QelgenError, Triangular, Beta, files, stats)

SAMPLE = files.read_vector(str(EXAMPLES / "mixed" / "sample.txt"))

KINDS = [
    Moments(5, 2, 0.5, 4),
    Normal(10, 2),
    LogNormal(0, 0.5),
    Triangular(0, 5, 1),
    Triangular(0, 5, 1, extremes=True),
    Beta(2, 3),
    Beta(2, 5, -1, 1),
    Empirical(SAMPLE),
    Empirical(SAMPLE, extremes=True),
    Discrete(),
]


def quiet_generate(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return qelgen.generate(*args, **kwargs)


@pytest.mark.parametrize("margin", KINDS, ids=repr)
def test_round_trip_of_each_kind(margin):
    result = quiet_generate([margin, Normal(0, 1)], [[1, 0.3], [0.3, 1]], 60, seed=3)
    assert result.scenarios.shape == (60, 2) and result.scenarios.dtype == np.float64
    # The errors measured here from the output file are the program's own.
    errors = [stats.margin_error(m, result.scenarios[:, j]) for j, m in enumerate(result.margins)]
    assert np.mean(errors) == pytest.approx(result.margin_error, rel=1e-4, abs=2e-6)
    achieved = stats.weighted_corr(result.scenarios)
    assert stats.corr_error(achieved, result.corr) == pytest.approx(result.corr_error, rel=1e-4, abs=2e-6)
    # Every margin kind gets the target mean and standard deviation (the
    # data and discrete ones up to what their sample or support gives).
    mean, sd = margin.target_moments()[:2]
    got_mean, got_sd = result.moments()[0, :2]
    if isinstance(margin, (Empirical, Discrete)):
        assert got_mean == pytest.approx(mean, rel=0.2) and got_sd == pytest.approx(sd, rel=0.3)
    else:
        assert got_mean == pytest.approx(mean, rel=1e-5, abs=1e-5) and got_sd == pytest.approx(sd, rel=1e-5)


def test_mixed_example_agrees_with_the_program_report(mixed_targets):
    margins, corr = mixed_targets
    result = quiet_generate(margins, corr, 100, seed=11)
    errors = [stats.margin_error(m, result.scenarios[:, j]) for j, m in enumerate(margins)]
    assert np.mean(errors) == pytest.approx(result.margin_error, rel=1e-4)
    assert stats.corr_error(result.achieved_corr(), corr) == pytest.approx(result.corr_error, rel=1e-4)
    assert result.trials_run >= 1 and result.program_report.startswith("Algorithm")


def test_moments_are_met_when_converged():
    margin = Moments(100, 20, 1, 5)
    result = qelgen.generate([margin, Normal(0, 1)], [[1, -0.2], [-0.2, 1]], 100, seed=7)
    assert result.converged and result.iterations >= 1
    assert np.allclose(result.moments()[0], margin.target_moments(), rtol=0, atol=2e-3)


def test_probabilities_weight_every_statistic():
    probs = np.linspace(1, 3, 50)  # not normalized: the program rescales them
    result = quiet_generate([Moments(0, 1, 0, 3), Normal(0, 1)], [[1, 0.5], [0.5, 1]], 50,
                            probabilities=probs, seed=5)
    assert np.allclose(result.probabilities, probs / probs.sum())
    assert "-p" in result.command and not result.equal_probabilities
    # The program measures with the weights; so does the result.
    assert stats.corr_error(result.achieved_corr(), result.corr) == pytest.approx(result.corr_error, rel=1e-4,
                                                                                  abs=2e-6)
    errors = [stats.margin_error(m, result.scenarios[:, j], result.probabilities)
              for j, m in enumerate(result.margins)]
    assert np.mean(errors) == pytest.approx(result.margin_error, rel=1e-4, abs=2e-6)
    assert result.moments()[0, :2] == pytest.approx([0, 1], abs=1e-5)


def test_start_values_are_used():
    start = np.column_stack([np.linspace(-2, 2, 20), np.linspace(2, -2, 20) ** 3])
    result = qelgen.generate([Normal(0, 1), Normal(0, 1)], np.eye(2), 20, start=start, seed=1, trials=1,
                             iterations=1, margin_error=10, corr_error=10)
    # Bounds this wide hold at once: the start values come back rescaled.
    assert result.converged and result.iterations == 1
    assert np.corrcoef(result.scenarios[:, 1], start[:, 1])[0, 1] == pytest.approx(1, abs=1e-5)


def test_same_seed_same_scenarios_and_command_repeats_the_run(tmp_path, mixed_targets):
    margins, corr = mixed_targets
    first = quiet_generate(margins, corr, 40, seed=9, trials=2)
    second = quiet_generate(margins, corr, 40, seed=9, trials=2)
    assert np.array_equal(first.scenarios, second.scenarios)
    assert first.command[-2:] == ["-r", "9"]
    first.write_inputs(tmp_path)
    done = subprocess.run(first.command_line, shell=True, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0
    assert np.array_equal(np.load(tmp_path / "out_scen.npy"), first.scenarios)
    assert np.allclose(files.read_output(str(tmp_path / files.OUTPUT_FILE)), first.scenarios, rtol=5e-6, atol=0)
    # The same report, up to the time taken.
    assert done.stdout.split("\nGenerated ")[0] == first.program_report.split("\nGenerated ")[0]


def test_a_seed_is_drawn_and_recorded():
    result = quiet_generate([Normal(0, 1)], [[1]], 10)
    assert 0 <= result.seed < 2**31 and result.command[-1] == str(result.seed)


def test_a_run_without_a_seed_repeats_from_the_seed_of_its_summary(mixed_targets):
    margins, corr = mixed_targets
    first = quiet_generate(margins, corr, 40, trials=2)
    # The seed is the one the program records having run with.
    assert first.seed == first.summary["seed"] and not first.summary["seed_from_clock"]
    again = quiet_generate(margins, corr, 40, trials=2, seed=first.seed)
    assert np.array_equal(again.scenarios, first.scenarios)
    assert again.trial_summaries == first.trial_summaries
    assert again.command == first.command


# "qelgen 30 -r 2 -m 0.012 -c 0.005" on a normal and a triangular margin with
# extreme rank probabilities: trial 1 does not converge, trial 2 reaches its
# bounds in standardized units in 3 iterations, but the triangular margin is
# above its bound in target units, so the run has not converged.
TWO_KINDS = ([Normal(0, 1), Triangular(0, 5, 1, extremes=True)], [[1, 0.5], [0.5, 1]], 30)
TWO_KINDS_OPTIONS = {"seed": 2, "margin_error": 0.012, "corr_error": 0.005}


def test_a_trial_whose_values_collapsed_is_marked_and_the_next_one_runs():
    # Five scenarios of the moments example, seed 1: the second trial's
    # values of a variable become all equal; the third trial starts.
    margins = files.read_margins(str(EXAMPLES / "moments"))
    corr = files.read_matrix(str(EXAMPLES / "moments" / files.CORRS_FILE))
    with pytest.warns(ConvergenceWarning):
        result = qelgen.generate(margins, corr, 5, seed=1)
    assert [t.collapsed for t in result.trial_summaries] == [False, True] + [False] * 8
    assert not any(t.converged for t in result.trial_summaries if t.collapsed)
    assert np.all(np.isfinite(result.scenarios))


def test_the_summary_names_both_kinds_of_final_error():
    with pytest.warns(ConvergenceWarning, match="did not meet the error bounds in 2 trials"):
        result = qelgen.generate(*TWO_KINDS, **TWO_KINDS_OPTIONS)
    assert not result.converged and result.trials_run == 2 and result.iterations == 3
    first, second = result.trial_summaries
    assert (first.trial, first.iterations, first.converged, first.abandoned) == (1, 20, False, False)
    assert (second.trial, second.iterations, second.converged, second.abandoned) == (2, 3, True, False)
    assert second.standardized_margin_error == result.standardized_margin_error
    assert second.standardized_corr_error == result.standardized_corr_error
    # The program's own doubles, every bit.
    assert result.standardized_margin_errors.tolist() == [0.001530574156211494, 0.010838711270486892]
    assert result.target_margin_errors.tolist() == [0.0015305741562115264, 0.01511929893272207]
    assert result.margin_bounds.tolist() == [0.012, 0.012] and result.corr_bound_in_force == 0.005
    # Every standardized ratio within 1, while the triangular margin's error
    # in target units is above its bound.
    assert np.all(result.margin_ratios <= 1) and result.corr_ratio <= 1
    assert result.margin_ratios.tolist() == (result.standardized_margin_errors / 0.012).tolist()
    assert result.target_margin_errors[1] > 0.012
    # margin_error and corr_error stay those of the report's last lines.
    assert result.margin_error == (result.target_margin_errors[0] + result.target_margin_errors[1]) / 2
    assert f"\nFinal error of margs = {result.margin_error:g}\n" in result.program_report
    assert f"\nFinal multivar error = {result.corr_error:g}\n" in result.program_report
    assert f" random variables in {result.elapsed:g} seconds." in result.program_report
    assert result.threads is None and result.threads_used >= 1


UNITS_SHAPES = [(0.8, 4.5), (-0.5, 3.8), (0.3, 3.2)]
UNITS_CORR = [[1, 0.6, -0.3], [0.6, 1, 0.5], [-0.3, 0.5, 1]]


def _standardized_error(x, mean, sd, skewness, kurtosis):
    """The iterations' measure of values standardized by the target mean
    and standard deviation, computed here from the scenarios."""
    z = (np.asarray(x, dtype=float) - mean) / sd
    m = z.mean()
    s = np.sqrt(np.mean((z - m) ** 2))
    d = [m, s - 1, np.mean((z - m) ** 3) / s ** 3 - skewness, np.mean((z - m) ** 4) / s ** 4 - kurtosis]
    return float(np.sqrt(np.sum(np.square(d)) / 4))


@pytest.mark.parametrize("mean, sd", [(0, 1), (0, 0.05), (0, 0.01), (0, 100), (1000, 1), (10, 0.01)])
def test_the_verdict_does_not_depend_on_the_targets_units(mean, sd):
    margins = [Moments(mean, sd, skew, kurt) for skew, kurt in UNITS_SHAPES]
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        result = qelgen.generate(margins, UNITS_CORR, 50, seed=5)
        reference = qelgen.generate([Moments(0, 1, skew, kurt) for skew, kurt in UNITS_SHAPES], UNITS_CORR, 50,
                                    seed=5)
    assert result.converged and reference.converged
    assert "Algorithm converged in 3 iterations." in result.report
    # The iterations ran on the same standardized values.
    assert result.standardized_margin_errors.tolist() == reference.standardized_margin_errors.tolist()
    assert result.standardized_corr_error == reference.standardized_corr_error
    # The scenarios, standardized again, are as far from their targets.
    for j, (skew, kurt) in enumerate(UNITS_SHAPES):
        error = _standardized_error(result.scenarios[:, j], mean, sd, skew, kurt)
        assert error == pytest.approx(_standardized_error(reference.scenarios[:, j], 0, 1, skew, kurt), abs=1e-9)
        assert error <= 0.001
    assert np.allclose((result.scenarios - mean) / sd, reference.scenarios, rtol=0, atol=1e-9)


def test_threads_asked_for_are_the_threads_used():
    result = qelgen.generate([Normal(0, 1)], [[1]], 10, seed=1, threads=2)
    assert result.threads == 2 and result.threads_used == 2 and result.summary["threads"] == 2


def _wrapper(tmp_path, binary, after):
    """A program that runs the real one and then does what after says."""
    script = tmp_path / "qelgen-wrapped"
    script.write_text(f"#!/bin/sh\n{binary} \"$@\"\nstatus=$?\n{after}\nexit $status\n")
    script.chmod(0o755)
    return str(script)


def test_convergence_and_errors_come_from_the_summary_not_the_console(tmp_path, binary):
    # A console that says otherwise is not believed.
    lying = _wrapper(tmp_path, binary, "echo 'Algorithm converged in 1 iteration.'\n"
                                       "echo 'Final error of margs = 0'\necho 'Final multivar error = 0'")
    margins, corr, n_scen = TWO_KINDS
    with pytest.warns(ConvergenceWarning, match="in 1 trials .*in target units; standardized error / bound"):
        result = qelgen.generate(margins, corr, n_scen, seed=2, trials=1, iterations=2, binary=lying)
    plain = quiet_generate(margins, corr, n_scen, seed=2, trials=1, iterations=2)
    assert not result.converged and result.trials_run == 1 and result.iterations == 2
    assert result.margin_error == plain.margin_error > 0 and result.corr_error == plain.corr_error > 0
    assert np.any(result.margin_ratios > 1) or result.corr_ratio > 1


def test_a_run_without_its_summary_fails(tmp_path, binary):
    losing = _wrapper(tmp_path, binary, "rm -f summary.json")
    with pytest.raises(files.FormatError, match="summary.json: not the program's summary of the run"):
        qelgen.generate([Normal(0, 1)], [[1]], 10, seed=1, binary=losing)


def test_non_convergence_warns_and_is_no_error(mixed_targets):
    margins, corr = mixed_targets
    with pytest.warns(ConvergenceWarning, match="did not meet the error bounds in 1 trials"):
        result = qelgen.generate(margins, corr, 30, seed=2, trials=1, iterations=1)
    assert not result.converged and result.trials_run == 1
    assert "Warning: failed to generate scenarios within given error bounds!" in result.messages


def test_program_failure_raises_with_its_message(tmp_path):
    # A stand-in program that fails as the program does: its message on
    # the standard error stream, after a report on the standard output.
    fake = tmp_path / "qelgen"
    fake.write_text("#!/bin/sh\necho 'Algorithm started'\necho '' >&2\n"
                    "echo 'ERROR: Cholesky failed, matrix not positive definite!' >&2\nexit 1\n")
    fake.chmod(0o755)
    with pytest.raises(QelgenError) as raised:
        qelgen.generate([Normal(0, 1), Normal(0, 1)], [[1, 0.5], [0.5, 1]], 10, seed=1, binary=str(fake))
    assert raised.value.message == "ERROR: Cholesky failed, matrix not positive definite!"
    assert str(raised.value) == raised.value.message and raised.value.returncode == 1
    assert raised.value.log == "Algorithm started\n\nERROR: Cholesky failed, matrix not positive definite!\n"


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        (([Normal(0, 1)], [[1]], 3), {}, "n_scen must be at least 4"),
        (([Normal(0, 1)] * 5, np.eye(5), 5), {}, "5 random variables need at least 6 scenarios"),
        (([Normal(0, 1)] * 2, np.eye(3), 10), {}, "corr must be 2 x 2"),
        (([Normal(0, 1)], [[np.nan]], 10), {}, "finite numbers"),
        (([Normal(0, 1)], [[1]], 10), {"probabilities": [0.5] * 9}, "must hold 10 values"),
        (([Normal(0, 1)], [[1]], 10), {"probabilities": [-0.1] + [0.1] * 9}, "non-negative"),
        (([Normal(0, 1)], [[1]], 10), {"seed": -1}, "seed must be at least 0"),
        (([Normal(0, 1)], [[1]], 10), {"trials": 0}, "trials must be at least 1"),
        (([Normal(0, 1)], [[1]], 10), {"margin_error": -1}, "margin_error must be"),
        ((["n 0 1"], [[1]], 10), {}, "not a margin object"),
        (([Normal(0, 1)], [[1]], 10), {"threads": 2.5}, "threads must be an integer, not 2.5"),
        (([Normal(0, 1)], [[1]], 10), {"threads": 10**6},
         rf"threads must be at most the number of cores \({qelgen.runner.available_cores()}\), not 1000000"),
    ],
)
def test_arguments_are_checked_before_a_run(args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        qelgen.generate(*args, **kwargs, binary="/nonexistent/qelgen")


def test_replicate_takes_every_target_from_the_data():
    data = files.read_matrix(str(EXAMPLES / "replicate" / "data.txt"))
    # Centred, so that the six digits of the output file resolve the CDF
    # of values near 100 as finely as the program sees them.
    data = data - np.round(data.mean(axis=0))
    result = quiet_generate_replicate(data, 20, iterations=50, seed=5)
    assert result.scenarios.shape == (20, 3) and "-d" in result.command
    errors = [stats.margin_error(m, result.scenarios[:, j]) for j, m in enumerate(result.margins)]
    assert np.mean(errors) == pytest.approx(result.margin_error, rel=1e-4, abs=2e-6)
    assert np.allclose(result.corr, np.corrcoef(data.T))
    assert stats.corr_error(result.achieved_corr(), result.corr) == pytest.approx(result.corr_error, rel=1e-4,
                                                                                  abs=2e-6)


def quiet_generate_replicate(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return qelgen.replicate(*args, **kwargs)


def test_replicate_refuses_constant_data():
    with pytest.raises(ValueError, match="observations of variable 2: all sample values are equal"):
        qelgen.replicate([[1, 2], [3, 2], [5, 2]], 10)


def test_binary_lookup(monkeypatch, tmp_path, binary):
    assert qelgen.find_binary(binary) == binary
    monkeypatch.setenv("QELGEN_BIN", binary)
    assert qelgen.find_binary() == binary
    monkeypatch.setenv("QELGEN_BIN", str(tmp_path / "missing"))
    with pytest.raises(BinaryNotFoundError, match="missing .from the environment variable QELGEN_BIN"):
        qelgen.find_binary()
    # Nothing anywhere: the message names every place looked at.
    monkeypatch.delenv("QELGEN_BIN")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(qelgen.program, "SOURCE_TREE_BINARY", tmp_path / "build" / "qelgen")
    with pytest.raises(BinaryNotFoundError) as raised:
        qelgen.find_binary()
    text = str(raised.value)
    assert "binary= argument" in text and "QELGEN_BIN" in text and "PATH" in text
    assert str(tmp_path / "build" / "qelgen") in text
    # On the PATH.
    (tmp_path / "qelgen").symlink_to(binary)
    assert qelgen.find_binary() == str(tmp_path / "qelgen")


def test_binary_installed_with_the_package(monkeypatch, tmp_path, binary):
    # An installed package finds the program of its own prefix when none is
    # on the PATH, ahead of a source tree's build.
    installed = tmp_path / "prefix" / "bin" / "qelgen"
    installed.parent.mkdir(parents=True)
    installed.symlink_to(binary)
    monkeypatch.delenv("QELGEN_BIN", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(qelgen.program, "INSTALLED_BINARY", installed)
    monkeypatch.setattr(qelgen.program, "SOURCE_TREE_BINARY", Path(binary))
    assert qelgen.find_binary() == str(installed)
    installed.unlink()
    assert qelgen.find_binary() == binary
    monkeypatch.setattr(qelgen.program, "SOURCE_TREE_BINARY", tmp_path / "build" / "qelgen")
    with pytest.raises(BinaryNotFoundError) as raised:
        qelgen.find_binary()
    assert f"{installed} and {tmp_path / 'build' / 'qelgen'} (no such executable)" in str(raised.value)


def test_generating_and_checking_need_numpy_alone(binary):
    # scipy, statsmodels and matplotlib are only recommended by the Debian
    # package: without them the module still imports, generates and checks.
    code = """
import sys
for name in ("scipy", "statsmodels", "matplotlib"):
    sys.modules[name] = None
import qelgen
result = qelgen.generate([qelgen.Normal(0, 1), qelgen.Moments(0, 1, 0, 3)], [[1, 0.5], [0.5, 1]], 40, seed=5)
margins = [qelgen.Normal(0, 1), qelgen.Moments(0, 1, 0, 3)]
print(result.scenarios.shape, qelgen.check(margins, [[1, 0.5], [0.5, 1]]).feasible)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(Path(qelgen.__file__).parent.parent)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["(40,", "2)", "True"]


@pytest.mark.parametrize(
    "corr, start, match",
    [
        ([[1, 0.5], [0.2, 1]], None, r"not symmetric: entry \(1, 2\) is 0.5, \(2, 1\) is 0.2"),
        ([[2, 0.5], [0.5, 1]], None, "diagonal entry 1 is 2, not 1"),
        ([[1, 1.5], [1.5, 1]], None, r"entry \(1, 2\) is 1.5, outside \[-1, 1\]"),
        (np.eye(2), np.zeros((50, 3)), "start must be 50 x 2 .scenarios x variables., not 50 x 3"),
        (np.eye(2), np.zeros((40, 2)), "start must be 50 x 2 .scenarios x variables., not 40 x 2"),
        (np.eye(2), np.zeros(50), "start must be a 2-d array"),
    ],
)
def test_targets_are_validated_as_check_validates_them_before_a_run(corr, start, match):
    # The binary does not exist: the error must come before any run.
    with pytest.raises(ValueError, match=match):
        qelgen.generate([Normal(0, 1), Normal(0, 1)], corr, 50, start=start, binary="/nonexistent/qelgen")


def test_replicate_validates_its_start_values():
    data = np.random.default_rng(3).normal(size=(30, 2))
    with pytest.raises(ValueError, match="start must be 20 x 2 .scenarios x variables., not 20 x 3"):
        qelgen.replicate(data, 20, start=np.zeros((20, 3)), binary="/nonexistent/qelgen")


def test_a_diagonal_a_few_ulps_above_one_runs():
    corr = np.array([[1 + 2.220446049250313e-16, 0.5], [0.5, 1.0]])
    result = qelgen.generate([Normal(0, 1), Normal(0, 1)], corr, 50, seed=1)
    assert result.converged


def test_names_from_a_dict_or_names_and_the_frame():
    pd = pytest.importorskip("pandas")
    by_dict = quiet_generate({"stock": Normal(0, 1), "bond": Normal(0, 1)}, [[1, 0.3], [0.3, 1]], 20, seed=2)
    by_names = quiet_generate([Normal(0, 1), Normal(0, 1)], [[1, 0.3], [0.3, 1]], 20, seed=2,
                              names=["stock", "bond"])
    assert by_dict.names == by_names.names == ("stock", "bond")
    assert np.array_equal(by_dict.scenarios, by_names.scenarios)
    frame = by_dict.to_frame()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == ["stock", "bond"]
    assert np.array_equal(frame[["stock", "bond"]].to_numpy(), by_dict.scenarios)
    assert np.allclose(frame.attrs["probabilities"], 1 / 20)
    assert quiet_generate([Normal(0, 1)], [[1]], 10, seed=1).names == ("x1",)
    with pytest.raises(ValueError, match="names must differ: 'a' is given twice"):
        qelgen.generate([Normal(0, 1)] * 2, np.eye(2), 10, names=["a", "a"], binary="/nonexistent/qelgen")
    with pytest.raises(ValueError, match="names must hold 2 names"):
        qelgen.generate([Normal(0, 1)] * 2, np.eye(2), 10, names=["a"], binary="/nonexistent/qelgen")


def test_replicate_keeps_the_names_of_a_data_frame():
    pd = pytest.importorskip("pandas")
    data = np.random.default_rng(8).normal(size=(40, 2)) * [1, 3]
    frame = pd.DataFrame(data, columns=["rates", "spreads"])
    result = quiet_generate_replicate(frame, 20, seed=3)
    plain = quiet_generate_replicate(data, 20, seed=3)
    assert result.names == ("rates", "spreads") and np.array_equal(result.scenarios, plain.scenarios)
    assert list(result.to_frame().columns) == ["rates", "spreads"]


def test_pandas_is_imported_only_where_it_is_used():
    code = """
import sys
import qelgen
result = qelgen.generate([qelgen.Normal(0, 1)], [[1]], 10, seed=1)
print("pandas" in sys.modules)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(Path(qelgen.__file__).parent.parent)})
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False"]


def test_short_repr_and_html_of_a_result():
    result = quiet_generate([Normal(0, 1), Normal(0, 1)], np.eye(2), 200, seed=1)
    assert repr(result) == (f"<qelgen.Result: 200 scenarios x 2 variables, converged, margin error "
                            f"{result.margin_error:.4g}, correlation error {result.corr_error:.4g}, seed 1>")
    page = result._repr_html_()
    assert len(page) < 2000 and "<td>x1</td>" in page and "normal, mean 0, sd 1" in page


def test_a_result_is_not_changed_after_it_is_built():
    import dataclasses

    result = quiet_generate([Normal(0, 1)], [[1]], 10, seed=1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.converged = False


def test_the_program_beside_the_package_comes_before_the_path(monkeypatch, tmp_path, binary):
    # A second checkout's package runs its own build, not the first one's
    # program on the PATH.
    other = tmp_path / "first-checkout" / "qelgen"
    other.parent.mkdir()
    other.symlink_to(binary)
    beside = tmp_path / "build" / "qelgen"
    beside.parent.mkdir()
    beside.symlink_to(binary)
    monkeypatch.delenv("QELGEN_BIN", raising=False)
    monkeypatch.setenv("PATH", str(other.parent))
    monkeypatch.setattr(qelgen.program, "INSTALLED_BINARY", None)
    monkeypatch.setattr(qelgen.program, "SOURCE_TREE_BINARY", beside)
    assert qelgen.find_binary() == str(beside)


def test_scenarios_come_with_every_bit():
    # The output file has six significant digits; the result has the
    # program's doubles, from its .npy file.
    result = quiet_generate([Moments(1 / 3, 1, 0.5, 4), Normal(0, 1)], [[1, 0.3], [0.3, 1]], 40, seed=3)
    assert "-b" in result.command and result.scenarios.dtype == np.float64
    six = np.array([[float(f"{v:g}") for v in row] for row in result.scenarios])
    assert np.any(six != result.scenarios)
    assert np.allclose(six, result.scenarios, rtol=5e-6, atol=0)


def test_a_result_reads_as_numpy_and_pandas_users_expect():
    pd = pytest.importorskip("pandas")
    probabilities = np.arange(1, 41, dtype=float)
    named = quiet_generate({"stock": Moments(0, 1, 0.5, 4), "bond": Normal(5, 2)}, [[1, 0.6], [0.6, 1]], 40,
                           seed=5, probabilities=probabilities)
    assert np.asarray(named) is named.scenarios and np.asarray(named, dtype=np.float32).dtype == np.float32
    frame = named.to_frame()
    assert list(frame.columns) == ["stock", "bond"]
    # The probabilities stay apart: the frame's statistics are the variables'.
    assert np.allclose(frame.corr().to_numpy(), np.corrcoef(named.scenarios.T), rtol=0, atol=1e-14)
    weights = frame.attrs["probabilities"]
    assert weights.name == "probability" and weights.index.equals(frame.index)
    assert np.array_equal(weights.to_numpy(), named.probabilities)
    moments = named.moments()
    assert isinstance(moments, pd.DataFrame) and list(moments.index) == ["stock", "bond"]
    assert list(moments.columns) == ["mean", "sd", "skewness", "kurtosis"]
    assert np.array_equal(moments.to_numpy(), stats.weighted_moments(named.scenarios, named.probabilities))
    assert moments.loc["bond", "mean"] == pytest.approx(5, abs=1e-6)
    # Without names: the plain array, as without pandas.
    unnamed = quiet_generate([Normal(0, 1)], [[1]], 10, seed=1)
    assert type(unnamed.moments()) is np.ndarray and unnamed.moments().shape == (1, 4)


def test_the_program_report_has_its_own_name_and_the_old_one_warns():
    result = quiet_generate([Normal(0, 1)], [[1]], 10, seed=1)
    assert result.program_report.startswith("Algorithm")
    with pytest.warns(FutureWarning, match=r"Result.report is deprecated .* use Result.program_report"):
        assert result.report == result.program_report


def test_a_result_gives_its_moment_misses_beside_its_bounds():
    # Heavy-tailed data replicate within every margin's bound and still
    # miss the first variable's skewness and kurtosis.
    rng = np.random.default_rng(3)
    data = np.column_stack([rng.standard_t(4, 1000) * 0.01, rng.normal(0, 0.01, 1000), rng.gamma(2, 1, 1000)])
    result = qelgen.replicate(data, 200, seed=4)
    assert result.converged and np.all(result.target_margin_errors <= result.margin_bounds)
    target = stats.weighted_moments(data)
    np.testing.assert_allclose(result.target_moments(), target, rtol=1e-12)
    achieved = stats.weighted_moments(result.scenarios)
    scale = np.column_stack([target[:, 1], target[:, 1], np.ones(3), np.ones(3)])
    np.testing.assert_allclose(result.moment_misses(), (achieved - target) / scale, rtol=1e-9, atol=1e-12)
    assert result.moment_misses()[0, 3] < -0.3
    assert result.missed_moments().tolist() == [[False, False, True, True], [False] * 4, [False, False, False, True]]
    assert not result.missed_moments(tolerance=1).any()
    page = result._repr_html_()
    assert page.count("background:#ffe9a8") == 3 and "2 of 3 variables with a moment off its target" in page


def test_a_scipy_margin_s_result_is_judged_against_the_distribution():
    result = quiet_generate({"t5": pytest.importorskip("scipy.stats").t(df=5)}, [[1]], 200, seed=6)
    assert result.target_moments()[0] == pytest.approx([0, np.sqrt(5 / 3), 0, 9], abs=1e-12)
    assert result.moment_misses()[0, 3] == pytest.approx(result.moments().loc["t5", "kurtosis"] - 9)
    assert result.missed_moments()[0, 3]
