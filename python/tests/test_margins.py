"""Margin classes: code words, and parameters refused exactly as the program
refuses them."""

import numpy as np
import pytest

from conftest import run_program, write_targets
from qelgen import Beta, Discrete, Empirical, InvalidParameters, LogNormal, Moments, Normal, Triangular, files


@pytest.mark.parametrize(
    "margin, entry",
    [
        (Moments(0, 1, 0.5, 4), "m 0.0 1.0 0.5 4.0"),
        (Normal(10, 2), "n 10.0 2.0"),
        (LogNormal(0, 0.5), "l 0.0 0.5"),
        (Triangular(0, 5, 1), "t 0.0 5.0 1.0"),
        (Triangular(0, 5, 1, extremes=True), "tx 0.0 5.0 1.0"),
        (Beta(2, 3), "b 2.0 3.0"),
        (Beta(2, 5, -1, 1), "bs 2.0 5.0 -1.0 1.0"),
        (Empirical([1, 2, 3]), "h s.txt"),
        (Empirical([1, 2, 3], extremes=True), "hx s.txt"),
        (Discrete(), "d builtin"),
        # Numbers go out with every digit they have.
        (Normal(0.1, 1 / 3), "n 0.1 0.3333333333333333"),
    ],
)
def test_entries(margin, entry):
    assert margin.entry("s.txt") == entry


def test_margins_file_round_trip(tmp_path):
    margins = [Moments(0, 1, 0.5, 4), Triangular(0, 5, 1, extremes=True), Beta(2, 5, -1, 1),
               Empirical([4.5, 1.25, 3.0]), Empirical([0.1, 0.2], extremes=True), Discrete()]
    for name, text in files.margins_files(margins).items():
        (tmp_path / name).write_text(text)
    assert files.read_margins(str(tmp_path)) == margins


# The maths library names its function before its words on beta shapes.
BETA_LIBRARY = "Error in function boost::math::beta_distribution<double>::beta_distribution: "

# Parameters the program refuses, with the reason it gives.
REFUSED = [
    ("n 0 0", Normal, (0, 0), "standard deviation must be positive"),
    ("n 0 -1", Normal, (0, -1), "standard deviation must be positive"),
    # The program's files can not spell these; the classes refuse them alike.
    (None, Normal, (float("nan"), 1), "mean must be a finite number"),
    (None, Normal, (0, float("inf")), "standard deviation must be finite"),
    ("l 0 0", LogNormal, (0, 0), "sigma (standard deviation of ln X) must be positive"),
    ("l 0 40", LogNormal, (0, 40),
     "mu and sigma out of range (mean or standard deviation not a finite positive number)"),
    ("t 1 1 1", Triangular, (1, 1, 1), "min must be less than max"),
    ("t 0 1 2", Triangular, (0, 1, 2), "mode must lie between min and max"),
    ("t -1e200 1e200 0", Triangular, (-1e200, 1e200, 0),
     "min, max and mode out of range (standard deviation not a finite positive number)"),
    ("b -1 2", Beta, (-1, 2), f"{BETA_LIBRARY}Alpha argument is -1, but must be > 0 !"),
    ("b 2 0", Beta, (2, 0), f"{BETA_LIBRARY}Beta argument is 0, but must be > 0 !"),
    ("b 2e8 3e8", Beta, (2e8, 3e8), "alpha and beta must not both exceed 1e8"),
    ("bs 2 3 1 1", Beta, (2, 3, 1, 1), "min must be less than max"),
]


@pytest.mark.parametrize("entry, kind, params, problem", REFUSED, ids=[r[0] or r[3] for r in REFUSED])
def test_refused_parameters_match_the_program(binary, tmp_path, entry, kind, params, problem):
    with pytest.raises(InvalidParameters) as raised:
        kind(*params)
    assert raised.value.problem == problem
    assert isinstance(raised.value, ValueError)
    if entry is None:
        return

    write_targets(tmp_path, f"1\n{entry}\n", [[1.0]])
    done = run_program(binary, tmp_path, 10, "-r", 1)
    assert done.returncode == 1
    message = done.stderr.strip()
    assert message.startswith("ERROR: invalid parameters of margin 1: ")
    assert message.endswith(problem)


@pytest.mark.parametrize(
    "sample, problem",
    [
        ([1.0], "the sample must hold at least two values"),
        ([2.0, 2.0, 2.0], "all sample values are equal"),
        ([1.0, float("inf")], "the sample values must be finite numbers"),
    ],
)
def test_refused_samples_match_the_program(binary, tmp_path, sample, problem):
    with pytest.raises(InvalidParameters) as raised:
        Empirical(sample)
    assert raised.value.problem == problem
    if not np.all(np.isfinite(sample)):
        return  # the program's files can not spell it

    write_targets(tmp_path, "1\nh s.txt\n", [[1.0]])
    (tmp_path / "s.txt").write_text(f"{len(sample)}\n" + " ".join(map(str, sample)) + "\n")
    done = run_program(binary, tmp_path, 10, "-r", 1)
    assert done.returncode == 1
    assert done.stderr.strip() == f"ERROR: invalid parameters of margin 1: {problem}"


@pytest.mark.parametrize(
    "params, problem",
    [
        ((0, 0, 0, 3), "standard deviation must be positive"),
        ((0, float("nan"), 0, 3), "standard deviation must be positive"),
        ((0, 1, 2, 4.9), "kurtosis must be at least skewness squared plus 1"),
        ((0, 1, float("nan"), 3), "mean, skewness and kurtosis must be finite numbers"),
    ],
)
def test_refused_moments(params, problem):
    with pytest.raises(InvalidParameters) as raised:
        Moments(*params)
    assert raised.value.problem == problem


def test_moments_on_the_boundary_are_accepted():
    # A two-point distribution has kurtosis exactly skewness squared plus 1.
    assert Moments(0, 1, 2, 5).kurt == 5


def test_non_numbers_are_refused():
    with pytest.raises(ValueError, match="must be a number"):
        Normal("ten", 1)
    with pytest.raises(ValueError, match="sequence of numbers"):
        Empirical(["a", "b"])


def test_target_moments_of_the_distributions():
    # Known values: the program's built-in discrete distribution has mean
    # 0.85 and variance 0.1075; a triangle on [0, 1] with mode 0.5 has sd
    # 0.2041241452; the log-normal (0, 1) mean exp(0.5).
    assert np.allclose(Discrete().target_moments()[:2], (0.85, np.sqrt(0.1075)))
    assert np.allclose(Triangular(0, 1, 0.5).target_moments()[:2], (0.5, 0.2041241452))
    assert np.allclose(LogNormal(0, 1).target_moments()[:2], (np.exp(0.5), 2.1611974159))
    assert np.allclose(Beta(2, 2, 10, 20).target_moments()[:2], (15, 10 * 0.2236067977))
    assert np.allclose(Empirical([1, 2, 3, 4]).target_moments(), (2.5, np.sqrt(1.25), 0, 1.64))


def _rule_rows():
    from qelgen.margins import KINDS

    return [(kind, rule) for kind in KINDS for rule in kind.rules]


@pytest.mark.parametrize("kind, rule", _rule_rows(),
                         ids=[f"{k.name}: {r.entry or r.refused}" for k, r in _rule_rows()])
def test_every_refused_row_of_the_kinds_table_is_refused_alike_by_the_program(binary, tmp_path, kind, rule):
    # Each rule's own row is refused by that rule; a row a file can spell is
    # refused by the program with the same words, so that a rule changed on
    # one side only fails here.
    with pytest.raises(InvalidParameters) as raised:
        kind.cls(*rule.refused)
    assert raised.value.rule is rule
    if rule.entry is None:
        return
    assert rule.entry.split()[0] in [c.code for c in kind.codes]
    write_targets(tmp_path, f"1\n{rule.entry}\n", [[1.0]])
    done = run_program(binary, tmp_path, 10, "-r", 1)
    assert done.returncode == 1
    assert done.stderr.strip() == f"ERROR: invalid parameters of margin 1: {raised.value.problem}"


def test_every_kind_has_a_file_spelled_refusal_or_only_unspellable_rules():
    # A rule whose row a file can spell carries it, so that the test above
    # runs it through the program.
    from qelgen.margins import KINDS

    for kind in KINDS:
        for rule in kind.rules:
            spellable = all(np.all(np.isfinite(np.asarray(v, dtype=float))) for v in rule.refused)
            if kind.cls not in (Empirical,) and spellable:
                assert rule.entry is not None, (kind.name, rule.refused)


def test_the_largest_single_beta_shape_is_refused():
    # The program refuses one shape beyond 1e15 whatever the other.
    with pytest.raises(InvalidParameters, match="alpha and beta must not exceed 1e15"):
        Beta(2e15, 3)
    assert Beta(1e15, 3).alpha == 1e15


@pytest.mark.parametrize(
    "given, kurt",
    [
        ({"kurtosis": 4.5}, 4.5),
        ({"excess_kurtosis": 1.5}, 4.5),
        ({"excess_kurtosis": 0}, 3.0),
        # A plain kurtosis below 3 (platykurtic), said so by name.
        ({"kurtosis": 1.8}, 1.8),
        ({"excess_kurtosis": -1.2}, 1.8),
    ],
)
def test_kurtosis_by_name(given, kurt):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        margin = Moments(0.005, 0.04, -0.3, **given)
    # The program is given the plain kurtosis.
    assert margin.kurt == kurt and margin.target_moments()[3] == kurt
    assert margin.entry() == f"m 0.005 0.04 -0.3 {kurt!r}"
    assert margin == Moments(0.005, 0.04, -0.3, kurtosis=kurt) and eval(repr(margin)) == margin


def test_a_positional_kurtosis_below_3_warns_how_to_say_which():
    with pytest.warns(UserWarning) as caught:
        margin = Moments(0.005, 0.04, -0.3, 1.5)
    assert margin.kurt == 1.5 and len(caught) == 1
    assert str(caught[0].message) == (
        "Moments(0.005, 0.04, -0.3, 1.5): the fourth value is the plain kurtosis (3 for a normal); 1.5 is below 3 "
        "and looks like an excess kurtosis (scipy's and pandas' measure). Give excess_kurtosis=1.5 for an excess "
        "kurtosis, or kurtosis=1.5 to keep this plain kurtosis without this warning.")
    assert caught[0].filename == __file__
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Moments(0, 1, 0.5, 3).kurt == Moments(0, 1, 0.5, kurt=4).kurt - 1


@pytest.mark.parametrize("given", [{}, {"kurt": 4, "kurtosis": 4}, {"kurtosis": 4, "excess_kurtosis": 1}])
def test_the_kurtosis_is_given_once(given):
    with pytest.raises(TypeError, match=r"Moments takes the kurtosis once: as kurtosis= \(plain, 3 for a normal\) "
                                        r"or as excess_kurtosis= \(0 for a normal\)"):
        Moments(0, 1, 0, **given)


def test_a_margins_file_gives_the_plain_kurtosis_without_a_warning(tmp_path):
    import warnings

    (tmp_path / files.MARGINS_FILE).write_text("1\nm 0 1 0 1.8\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (margin,) = files.read_margins(str(tmp_path))
    assert margin == Moments(0, 1, 0, kurtosis=1.8)
