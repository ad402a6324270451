"""Target margins: one small class per kind, and one table of the kinds.

The table ``KINDS`` holds, per kind, its code words in ``tg_margins.txt``
with what follows each of them, its parameters, the reader's name and the
rules by which qelgen refuses parameters, each with the program's words and
a row of parameters it refuses. The classes, the margins file's reader
(files.py) and the checks (checks.py) all read this one table.

Every class checks its parameters as qelgen checks them when it reads
``tg_margins.txt`` and raises ``ValueError`` with qelgen's wording, so that a
run never starts on parameters the program would refuse. Beyond that, each
margin knows its target moments and (for distribution margins) its target
CDF as a ``scipy.stats`` distribution, which the report uses to judge the
scenarios independently of the program. scipy is imported only when a
distribution is asked for, so that generating scenarios needs numpy alone.

Kurtosis, here and everywhere in the package, is the plain fourth
standardized moment (3 for a normal), not scipy's excess kurtosis (the
kurtosis minus 3); ``Moments`` takes either by name.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Type, Union

import numpy as np

# Points and probabilities of the program's built-in discrete distribution.
DISCRETE_POINTS = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
DISCRETE_PROBS = (0.1, 0.025, 0.025, 0.025, 0.025, 0.8)

# Beta shapes above this (both) make the incomplete beta function too slow;
# qelgen refuses them.
_MAX_BETA_SHAPE = 1e8
# Beyond this for one shape the maths library's quantile fails or never
# returns; qelgen refuses it.
_MAX_ONE_BETA_SHAPE = 1e15

# Quantiles a continuous scipy distribution is sampled at when it becomes an
# empirical margin: the program's target CDF then passes through the
# distribution's CDF at every sample point, and the sample's step CDF is
# within 0.5 / M = 1e-4 of it everywhere.
DISTRIBUTION_SAMPLE_SIZE = 5000


def _finite(*values: float) -> bool:
    return all(math.isfinite(v) for v in values)


def _number(value: Any, name: str) -> float:
    """A parameter as a Python float; non-numbers are a ValueError."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    return number


def _standardization_ok(mean: float, sd: float, *standardized: float) -> bool:
    """Whether studentizing gives finite numbers and a positive deviation."""
    return _finite(mean, sd, *standardized) and sd > 0


class InvalidParameters(ValueError):
    """Parameters that qelgen refuses; ``problem`` is the reason alone."""

    def __init__(self, margin: Any, problem: str, rule: Optional["Rule"] = None):
        super().__init__(f"invalid parameters of {margin!r}: {problem}")
        self.problem = problem
        #: The rule of the kinds table that refused them.
        self.rule = rule


# The table of kinds.


@dataclasses.dataclass(frozen=True)
class Rule:
    """One reason to refuse parameters.

    ``refuses(margin)`` tells whether it applies; ``problem`` is the
    program's words (a text, or a function of the margin for words that
    quote a value). ``refused`` is a row of constructor arguments that this
    rule, and no rule before it, refuses; ``entry`` the same row as the
    margins file spells it, or None when a file can not spell it. ``detail``
    adds an explanation for a reader of a check.
    """

    refuses: Callable[[Any], bool]
    problem: Union[str, Callable[[Any], str]]
    refused: Tuple[Any, ...]
    entry: Optional[str] = None
    detail: Optional[Callable[[Sequence[Any]], str]] = None

    def text(self, margin: Any) -> str:
        return self.problem(margin) if callable(self.problem) else self.problem


@dataclasses.dataclass(frozen=True)
class CodeWord:
    """A code word of the margins file and what follows it: ``numbers``
    parameters, then a word when ``word`` is "sample file" (its name) or
    "any" (read and not used). ``options`` are the constructor keywords it
    selects."""

    code: str
    numbers: int
    word: Optional[str] = None
    options: Mapping[str, Any] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(frozen=True)
class Kind:
    """One margin kind: its class, its reader's name, its code words, the
    reader's names of its parameters (in the constructor's order, the file's
    too) and its rules, checked in order."""

    name: str
    cls: Type["Margin"]
    codes: Tuple[CodeWord, ...]
    labels: Tuple[str, ...]
    rules: Tuple[Rule, ...]
    #: Default error bound the program gives this kind.
    default_error: float = 0.01
    #: A distribution with a density (scipy's continuous distributions).
    continuous: bool = False
    #: Targets are moments, which only so many scenarios can reach.
    moment_targets: bool = False

    def code_word(self, code: str) -> CodeWord:
        return next(c for c in self.codes if c.code == code)


def kind_of(margin: Any) -> Kind:
    """The row of the table for a margin object."""
    for kind in KINDS:
        if isinstance(margin, kind.cls):
            return kind
    raise ValueError(f"not a margin object (Moments, Normal, ...): {margin!r}")


def find_code_word(code: str) -> Optional[Tuple[Kind, CodeWord]]:
    """The kind and code word that an entry's code word selects, as the
    program selects them: the first character, and the second where a code
    word of two characters matches it. None for an unknown code word."""
    if not code:
        return None
    for kind in KINDS:
        for word in kind.codes:
            if len(word.code) == 2 and code[:2] == word.code:
                return kind, word
    for kind in KINDS:
        for word in kind.codes:
            if word.code == code[0]:
                return kind, word
    return None


class Margin:
    """Base of the margin kinds.

    ``code`` is the code word of ``tg_margins.txt``; ``entry(sample_file)``
    the whole entry (code word and parameters). ``problem()`` returns the
    reason why qelgen would refuse the parameters, or an empty string.
    """

    code = "?"
    #: The scenarios' empirical probabilities run from 0 to 1 inclusive.
    extremes = False

    def __init__(self) -> None:
        rule = self.refusing_rule()
        if rule is not None:
            raise InvalidParameters(self, rule.text(self), rule)

    @property
    def kind(self) -> Kind:
        return kind_of(self)

    @property
    def default_error(self) -> float:
        """Default error bound the program gives this kind."""
        return self.kind.default_error

    def refusing_rule(self) -> Optional[Rule]:
        """The first rule of the kind that refuses the parameters, or None."""
        return next((rule for rule in self.kind.rules if rule.refuses(self)), None)

    def problem(self) -> str:
        rule = self.refusing_rule()
        return "" if rule is None else rule.text(self)

    def entry(self, sample_file: Optional[str] = None) -> str:
        word = self.kind.code_word(self.code)
        parts = [self.code] + [file_number(p) for p in self.params()[: word.numbers]]
        if word.word == "sample file":
            if sample_file is None:
                raise ValueError("an empirical margin needs the name of its sample file")
            parts.append(sample_file)
        elif word.word == "any":
            parts.append("builtin")
        return " ".join(parts)

    @classmethod
    def from_params(cls, *params: Any, **options: Any) -> "Margin":
        """A margin of the parameters in the order the margins file lists
        them, with the options of its code word."""
        return cls(*params, **options)

    def params(self) -> Tuple[Any, ...]:
        """The parameters in the order the margins file lists them."""
        raise NotImplementedError

    def target_moments(self) -> Tuple[float, float, float, float]:
        """Target mean, standard deviation, skewness and kurtosis (the plain
        fourth standardized moment, 3 for a normal)."""
        return _scipy_moments(self.distribution())

    def distribution(self) -> Any:
        """The target as a frozen ``scipy.stats`` distribution, or None."""
        return None

    @property
    def is_distribution(self) -> bool:
        return not self.kind.moment_targets

    def __repr__(self) -> str:
        args = ", ".join(_fmt(p) for p in self.params())
        if self.extremes:
            args += ", extremes=True"
        return f"{type(self).__name__}({args})"

    def __eq__(self, other: object) -> bool:
        return (
            type(self) is type(other)
            and isinstance(other, Margin)
            and self.extremes == other.extremes
            and _same_params(self.params(), other.params())
        )

    def __hash__(self) -> int:
        return hash((type(self).__name__, self.code))


def _same_params(a: Sequence[Any], b: Sequence[Any]) -> bool:
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not np.array_equal(np.asarray(x), np.asarray(y)):
                return False
        elif x != y:
            return False
    return True


def _fmt(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"<{value.size} values>"
    return repr(value)


def file_number(value: Any) -> str:
    """A number as written into qelgen's input files: exact round trip."""
    return repr(float(value))


class Moments(Margin):
    """Four target moments: mean, standard deviation, skewness, kurtosis.

    The kurtosis is given by name: ``kurtosis=`` is the plain fourth
    standardized moment (3 for a normal), the program's measure;
    ``excess_kurtosis=`` is the kurtosis minus 3 (0 for a normal), the
    measure of ``scipy.stats.kurtosis`` and ``pandas.Series.kurt``. A fourth
    value given by position (or as ``kurt=``) is the plain kurtosis; below 3
    it is more likely meant as an excess kurtosis, so it gives a
    UserWarning (naming ``kurtosis=`` silences it). The attribute ``kurt``
    holds the plain kurtosis.
    """

    code = "m"

    def __init__(self, mean: float, sd: float, skew: float, kurt: Optional[float] = None, *,
                 kurtosis: Optional[float] = None, excess_kurtosis: Optional[float] = None):
        given = [name for name, value in (("the fourth value", kurt), ("kurtosis=", kurtosis),
                                          ("excess_kurtosis=", excess_kurtosis)) if value is not None]
        if len(given) != 1:
            raise TypeError("Moments takes the kurtosis once: as kurtosis= (plain, 3 for a normal) or as "
                            "excess_kurtosis= (0 for a normal)" + (f", not {' and '.join(given)}" if given else ""))
        self.mean = _number(mean, "mean")
        self.sd = _number(sd, "sd")
        self.skew = _number(skew, "skew")
        if excess_kurtosis is not None:
            self.kurt = _number(excess_kurtosis, "excess_kurtosis") + 3.0
        elif kurtosis is not None:
            self.kurt = _number(kurtosis, "kurtosis")
        else:
            self.kurt = _number(kurt, "kurt")
            if self.kurt < 3:
                warnings.warn(
                    f"Moments({_fmt(mean)}, {_fmt(sd)}, {_fmt(skew)}, {_fmt(kurt)}): the fourth value is the plain "
                    f"kurtosis (3 for a normal); {self.kurt:g} is below 3 and looks like an excess kurtosis "
                    f"(scipy's and pandas' measure). Give excess_kurtosis={self.kurt:g} for an excess kurtosis, "
                    f"or kurtosis={self.kurt:g} to keep this plain kurtosis without this warning.",
                    UserWarning, stacklevel=2)
        super().__init__()

    @classmethod
    def from_params(cls, *params: Any, **options: Any) -> "Moments":
        """A margin of the parameters as the margins file lists them (the
        plain kurtosis last)."""
        mean, sd, skew, kurt = params
        return cls(mean, sd, skew, kurtosis=kurt, **options)

    def params(self) -> Tuple[float, float, float, float]:
        return (self.mean, self.sd, self.skew, self.kurt)

    def target_moments(self) -> Tuple[float, float, float, float]:
        return self.params()

    def __repr__(self) -> str:
        return f"Moments({_fmt(self.mean)}, {_fmt(self.sd)}, {_fmt(self.skew)}, kurtosis={_fmt(self.kurt)})"


class _MuSigma(Margin):
    """A kind given by two parameters ``mu`` and ``sigma``."""

    def __init__(self, mu: float, sigma: float):
        self.mu = _number(mu, "mu")
        self.sigma = _number(sigma, "sigma")
        super().__init__()

    def params(self) -> Tuple[float, float]:
        return (self.mu, self.sigma)


class Normal(_MuSigma):
    """Normal distribution with mean ``mu`` and standard deviation ``sigma``."""

    code = "n"

    def distribution(self) -> Any:
        from scipy import stats

        return stats.norm(loc=self.mu, scale=self.sigma)

    def target_moments(self) -> Tuple[float, float, float, float]:
        return (self.mu, self.sigma, 0.0, 3.0)


class LogNormal(_MuSigma):
    """Log-normal: ln X has mean ``mu`` and standard deviation ``sigma``."""

    code = "l"

    def _standardization(self) -> Tuple[float, float, float]:
        with np.errstate(over="ignore", invalid="ignore"):
            mu, sigma = np.float64(self.mu), np.float64(self.sigma)
            mean = np.exp(mu + sigma * sigma * 0.5)
            sd = np.sqrt((np.exp(sigma * sigma) - 1) * np.exp(2 * mu + sigma * sigma))
            return float(mean), float(sd), float(mu - np.log(sd))

    def distribution(self) -> Any:
        from scipy import stats

        return stats.lognorm(s=self.sigma, scale=math.exp(self.mu))


class Triangular(Margin):
    """Triangular distribution on [lo, hi] with its peak at ``mode``.

    ``extremes=True`` (code word ``tx``) lets the extreme scenarios reach
    ``lo`` and ``hi``.
    """

    code = "t"

    def __init__(self, lo: float, hi: float, mode: float, extremes: bool = False):
        self.lo = _number(lo, "lo")
        self.hi = _number(hi, "hi")
        self.mode = _number(mode, "mode")
        self.extremes = bool(extremes)
        if self.extremes:
            self.code = "tx"
        super().__init__()

    def _standardization(self) -> Tuple[float, ...]:
        with np.errstate(over="ignore", invalid="ignore"):
            lo, hi, mode = np.float64(self.lo), np.float64(self.hi), np.float64(self.mode)
            mean = (lo + hi + mode) / 3
            sd = np.sqrt((lo * lo + hi * hi + mode * mode - lo * hi - lo * mode - hi * mode) / 18)
            return tuple(float(v) for v in (mean, sd, (lo - mean) / sd, (hi - mean) / sd, (mode - mean) / sd))

    def params(self) -> Tuple[float, float, float]:
        return (self.lo, self.hi, self.mode)

    def distribution(self) -> Any:
        width = self.hi - self.lo
        from scipy import stats

        return stats.triang(c=(self.mode - self.lo) / width, loc=self.lo, scale=width)


class Beta(Margin):
    """Beta distribution with shapes ``alpha``, ``beta`` on [lo, hi]."""

    code = "b"

    def __init__(self, alpha: float, beta: float, lo: float = 0.0, hi: float = 1.0):
        self.alpha = _number(alpha, "alpha")
        self.beta = _number(beta, "beta")
        self.lo = _number(lo, "lo")
        self.hi = _number(hi, "hi")
        if (self.lo, self.hi) != (0.0, 1.0):
            self.code = "bs"
        super().__init__()

    def _standardization(self) -> Tuple[float, ...]:
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            a, b = np.float64(self.alpha), np.float64(self.beta)
            lo, hi = np.float64(self.lo), np.float64(self.hi)
            mean = (lo * b + hi * a) / (a + b)
            sd = np.sqrt(((hi - lo) / (a + b)) ** 2 * a * b / (a + b + 1))
            return tuple(float(v) for v in (mean, sd, (lo - mean) / sd, (hi - mean) / sd))

    def params(self) -> Tuple[float, float, float, float]:
        return (self.alpha, self.beta, self.lo, self.hi)

    def distribution(self) -> Any:
        from scipy import stats

        return stats.beta(self.alpha, self.beta, loc=self.lo, scale=self.hi - self.lo)


class Empirical(Margin):
    """The distribution of a sample (code word ``h`` and a sample file).

    The program's target CDF runs linearly between the sorted sample
    points. ``extremes=True`` (code word ``hx``) lets the extreme scenarios
    reach beyond the smallest and largest sample point.

    ``Empirical.from_distribution(dist)`` makes a frozen continuous
    ``scipy.stats`` distribution a target; a frozen distribution given in
    place of a margin to ``generate`` or ``check`` becomes one the same way.
    """

    code = "h"

    def __init__(self, sample: Any, extremes: bool = False, source: Any = None):
        try:
            values = np.array(sample, dtype=float).ravel()
        except (TypeError, ValueError):
            raise ValueError("the sample must be a sequence of numbers") from None
        self.sample = values
        self.sample.setflags(write=False)
        self.extremes = bool(extremes)
        #: The scipy distribution the sample was drawn from, when it was.
        self.source = source
        if self.extremes:
            self.code = "hx"
        super().__init__()

    @classmethod
    def from_distribution(cls, dist: Any, size: int = DISTRIBUTION_SAMPLE_SIZE) -> "Empirical":
        """A frozen continuous ``scipy.stats`` distribution as an empirical
        margin: its quantiles at (i + 0.5) / size, i = 0 ... size - 1. The
        program's target CDF then meets the distribution's at every sample
        point; with the default size the sample's step CDF is within 1e-4
        of it."""
        if not hasattr(dist, "ppf") or not hasattr(dist, "cdf"):
            raise ValueError(f"not a frozen scipy.stats distribution: {dist!r}")
        if not hasattr(dist.dist, "pdf"):
            raise ValueError(f"{_dist_name(dist)} is not a continuous distribution")
        if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 2:
            raise ValueError(f"size must be an integer of at least 2, not {size!r}")
        sample = dist.ppf((np.arange(size) + 0.5) / size)
        if not np.all(np.isfinite(sample)):
            raise ValueError(f"{_dist_name(dist)}: its quantiles are not all finite numbers")
        return cls(sample, source=dist)

    def _stats(self) -> Tuple[float, float]:
        """Mean and standard deviation with which the program standardizes
        the sample."""
        with np.errstate(over="ignore", invalid="ignore"):
            n = self.sample.size
            mean = float(np.sum(self.sample) / n)
            sd = float(np.sqrt(np.sum(self.sample * self.sample) / n - mean * mean))
        return mean, sd

    def params(self) -> Tuple[np.ndarray]:
        return (self.sample,)

    def target_moments(self) -> Tuple[float, float, float, float]:
        """The sample's moments; for a sample of a scipy distribution's
        quantiles the distribution's own (inf where infinite, nan where
        undefined)."""
        if self.source is not None:
            return _scipy_moments(self.source)
        return _sample_moments(self.sample)

    def distribution(self) -> Any:
        # The sample itself, each value equally likely.
        points, counts = np.unique(self.sample, return_counts=True)
        from scipy import stats

        return stats.rv_discrete(values=(points, counts / self.sample.size))

    def __repr__(self) -> str:
        extra = ", extremes=True" if self.extremes else ""
        if self.source is not None:
            return f"Empirical(<{self.sample.size} quantiles of {_dist_name(self.source)}>{extra})"
        return f"Empirical(<{self.sample.size} values>{extra})"


class Discrete(Margin):
    """The program's built-in discrete distribution: points 0, 0.2, ..., 1
    with probabilities 0.1, 0.025, 0.025, 0.025, 0.025, 0.8."""

    code = "d"

    def params(self) -> Tuple[()]:
        return ()

    def distribution(self) -> Any:
        from scipy import stats

        return stats.rv_discrete(values=(DISCRETE_POINTS, DISCRETE_PROBS))

    def __repr__(self) -> str:
        return "Discrete()"


def _dist_name(dist: Any) -> str:
    name = getattr(getattr(dist, "dist", None), "name", None) or type(dist).__name__
    args = ", ".join(f"{a:g}" if isinstance(a, (int, float)) else repr(a) for a in getattr(dist, "args", ()))
    kwds = ", ".join(f"{k}={v:g}" if isinstance(v, (int, float)) else f"{k}={v!r}"
                     for k, v in getattr(dist, "kwds", {}).items())
    return f"{name}({', '.join(filter(None, [args, kwds]))})"


def _scipy_moments(dist: Any) -> Tuple[float, float, float, float]:
    """A distribution's own moments, kurtosis plain: an infinite moment is
    inf, an undefined one nan, as scipy gives them."""
    mean, var, skew, excess = (float(v) for v in dist.stats(moments="mvsk"))
    return (mean, math.sqrt(var), skew, excess + 3.0)


def _sample_moments(sample: Any) -> Tuple[float, float, float, float]:
    """Population moments of a sample: mean, sd, skewness, kurtosis."""
    x = np.asarray(sample, dtype=float)
    mean = x.mean()
    centered = x - mean
    var = np.mean(centered**2)
    sd = math.sqrt(var)
    return (
        float(mean),
        sd,
        float(np.mean(centered**3) / sd**3),
        float(np.mean(centered**4) / var**2),
    )


def _beta_shape_problem(name: str) -> Callable[[Any], str]:
    # The maths library's words, with the value it quotes, as the program
    # passes them on.
    def problem(m: Any) -> str:
        return (f"Error in function boost::math::beta_distribution<double>::beta_distribution: "
                f"{name} argument is {getattr(m, name.lower()):.17g}, but must be > 0 !")

    return problem


def _kurtosis_detail(params: Sequence[Any]) -> str:
    skew, kurt = params[2], params[3]
    return f" ({kurt:g} < {skew:g}^2 + 1 = {skew * skew + 1:g}): no distribution has these moments"


def _not_positive_finite(x: float) -> bool:
    return not (math.isfinite(x) and x > 0)


KINDS: Tuple[Kind, ...] = (
    Kind("moments", Moments, (CodeWord("m", 4),), ("mean", "sd", "skewness", "kurtosis"), (
        Rule(lambda m: _not_positive_finite(m.sd), "standard deviation must be positive", (0, 0, 0, 3), "m 0 0 0 3"),
        Rule(lambda m: not _finite(m.mean, m.skew, m.kurt), "mean, skewness and kurtosis must be finite numbers",
             (0, 1, float("nan"), 3)),
        Rule(lambda m: m.kurt < m.skew * m.skew + 1, "kurtosis must be at least skewness squared plus 1",
             (0, 1, 2, 4.9), "m 0 1 2 4.9", detail=_kurtosis_detail),
    ), default_error=0.001, moment_targets=True),
    Kind("normal", Normal, (CodeWord("n", 2),), ("mean", "sd"), (
        Rule(lambda m: not math.isfinite(m.mu), "mean must be a finite number", (float("nan"), 1)),
        Rule(lambda m: not m.sigma > 0, "standard deviation must be positive", (0, 0), "n 0 0"),
        Rule(lambda m: not math.isfinite(m.sigma), "standard deviation must be finite", (0, float("inf"))),
    ), continuous=True),
    Kind("log-normal", LogNormal, (CodeWord("l", 2),), ("mean", "sd"), (
        Rule(lambda m: not math.isfinite(m.mu), "mu must be a finite number", (float("nan"), 1)),
        Rule(lambda m: not m.sigma > 0, "sigma (standard deviation of ln X) must be positive", (0, 0), "l 0 0"),
        Rule(lambda m: not math.isfinite(m.sigma), "sigma (standard deviation of ln X) must be finite",
             (0, float("inf"))),
        Rule(lambda m: not _standardization_ok(*m._standardization()),
             "mu and sigma out of range (mean or standard deviation not a finite positive number)", (0, 40),
             "l 0 40"),
    ), continuous=True),
    Kind("triangular", Triangular, (CodeWord("t", 3), CodeWord("tx", 3, options={"extremes": True})),
         ("min", "max", "mode"), (
        Rule(lambda m: not m.lo < m.hi, "min must be less than max", (1, 1, 1), "t 1 1 1"),
        Rule(lambda m: not (m.lo <= m.mode <= m.hi), "mode must lie between min and max", (0, 1, 2), "t 0 1 2"),
        Rule(lambda m: not _finite(m.lo, m.hi), "min and max must be finite numbers",
             (float("-inf"), 1, 0)),
        Rule(lambda m: not _standardization_ok(*m._standardization()),
             "min, max and mode out of range (standard deviation not a finite positive number)",
             (-1e200, 1e200, 0), "t -1e200 1e200 0"),
    ), continuous=True),
    Kind("beta", Beta, (CodeWord("bs", 4), CodeWord("b", 2)), ("alpha", "beta", "min", "max"), (
        # The shapes are checked first, as the beta distribution of the
        # program's maths library checks them, with that library's words.
        Rule(lambda m: _not_positive_finite(m.alpha), _beta_shape_problem("Alpha"), (-1, 2), "b -1 2"),
        Rule(lambda m: _not_positive_finite(m.beta), _beta_shape_problem("Beta"), (2, 0), "b 2 0"),
        Rule(lambda m: m.alpha > _MAX_BETA_SHAPE and m.beta > _MAX_BETA_SHAPE,
             "alpha and beta must not both exceed 1e8", (2e8, 3e8), "b 2e8 3e8"),
        Rule(lambda m: max(m.alpha, m.beta) > _MAX_ONE_BETA_SHAPE, "alpha and beta must not exceed 1e15",
             (2e15, 3), "b 2e15 3"),
        Rule(lambda m: not m.lo < m.hi, "min must be less than max", (2, 3, 1, 1), "bs 2 3 1 1"),
        Rule(lambda m: not _finite(m.lo, m.hi), "min and max must be finite numbers",
             (2, 3, float("-inf"), 1)),
        Rule(lambda m: not _standardization_ok(*m._standardization()),
             "min and max out of range (standard deviation not a finite positive number)",
             (2, 3, -1e300, 1e300), "bs 2 3 -1e300 1e300"),
    ), continuous=True),
    Kind("empirical", Empirical, (CodeWord("h", 0, "sample file"),
                                  CodeWord("hx", 0, "sample file", {"extremes": True})), ("sample",), (
        Rule(lambda m: m.sample.size < 2, "the sample must hold at least two values", ([1.0],)),
        Rule(lambda m: not np.all(np.isfinite(m.sample)), "the sample values must be finite numbers",
             ([1.0, float("inf")],)),
        Rule(lambda m: bool(np.all(m.sample == m.sample[0])), "all sample values are equal", ([2.0, 2.0, 2.0],)),
        Rule(lambda m: not _standardization_ok(*m._stats()),
             "the sample's mean and standard deviation are not finite, positive numbers", ([-1e300, 1e300],)),
    )),
    Kind("discrete", Discrete, (CodeWord("d", 0, "any"),), (), ()),
)

# Reader's names of the parameters in a title, where they differ from the
# table's labels.
_TITLE_LABELS: Dict[type, Tuple[str, ...]] = {LogNormal: ("mean", "sd")}


def describe(margin: Margin) -> str:
    """A title of a margin as a reader names it, for example "normal, mean
    10, sd 2" or "log-normal, mean 0, sd 0.5 (of ln X)"."""
    kind = kind_of(margin)
    if isinstance(margin, Empirical):
        if margin.source is not None:
            return f"{_dist_name(margin.source)} ({margin.sample.size} quantiles)"
        return f"empirical, sample of {margin.sample.size}" + (", extremes" if margin.extremes else "")
    if isinstance(margin, Discrete):
        return "discrete, built-in (0, 0.2, ..., 1)"
    word = kind.code_word(margin.code)
    shown = [f"{label} {value:g}" for label, value in zip(kind.labels, margin.params()[: word.numbers])]
    text = f"{kind.name}, " + ", ".join(shown)
    if isinstance(margin, LogNormal):
        text += " (of ln X)"
    if margin.extremes:
        text += ", extremes"
    return text


def entry_label(margin: Margin) -> str:
    """A short label of a margin as its file entry reads: the code word and
    the parameters ("n 10 2", "h: sample of 500")."""
    word = kind_of(margin).code_word(margin.code)
    if word.word == "sample file":
        return f"{margin.code}: sample of {margin.params()[0].size}"
    if word.word == "any":
        return f"{margin.code}: built-in discrete"
    return f"{margin.code} " + " ".join(f"{p:g}" for p in margin.params()[: word.numbers])


def is_continuous(margin: Margin) -> bool:
    return kind_of(margin).continuous


def as_margin(value: Any) -> Margin:
    """A margin object, or a frozen continuous scipy distribution made one
    (``Empirical.from_distribution``)."""
    if isinstance(value, Margin):
        return value
    if hasattr(value, "ppf") and hasattr(value, "dist"):
        return Empirical.from_distribution(value)
    raise ValueError(f"not a margin object (Moments, Normal, ...) or a frozen scipy distribution: {value!r}")
