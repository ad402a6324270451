"""Target margins: one small class per kind, each knowing its code word.

Every class checks its parameters as qelgen checks them when it reads
``tg_margins.txt`` and raises ``ValueError`` with qelgen's wording, so that a
run never starts on parameters the program would refuse. Beyond that, each
margin knows its target moments and (for distribution margins) its target
CDF as a ``scipy.stats`` distribution, which the report uses to judge the
scenarios independently of the program. scipy is imported only when a
distribution is asked for, so that generating scenarios needs numpy alone.
"""

import math

import numpy as np

# Points and probabilities of the program's built-in discrete distribution.
DISCRETE_POINTS = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
DISCRETE_PROBS = (0.1, 0.025, 0.025, 0.025, 0.025, 0.8)

# Beta shapes above this (both) make the incomplete beta function too slow;
# qelgen refuses them.
_MAX_BETA_SHAPE = 1e8


def _finite(*values):
    return all(math.isfinite(v) for v in values)


def _number(value, name):
    """A parameter as a Python float; non-numbers are a ValueError."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    return number


def _standardization_ok(mean, sd, *standardized):
    """Whether studentizing gives finite numbers and a positive deviation."""
    return _finite(mean, sd, *standardized) and sd > 0


class InvalidParameters(ValueError):
    """Parameters that qelgen refuses; ``problem`` is the reason alone."""

    def __init__(self, margin, problem):
        super().__init__(f"invalid parameters of {margin!r}: {problem}")
        self.problem = problem


class Margin:
    """Base of the margin kinds.

    ``code`` is the code word of ``tg_margins.txt``; ``entry(sample_file)``
    the whole entry (code word and parameters). ``problem()`` returns the
    reason why qelgen would refuse the parameters, or an empty string.
    """

    code = "?"
    #: Default error bound the program gives this kind.
    default_error = 0.01
    #: The scenarios' empirical probabilities run from 0 to 1 inclusive.
    extremes = False

    def __init__(self):
        problem = self.problem()
        if problem:
            raise InvalidParameters(self, problem)

    def problem(self):
        return ""

    def entry(self, sample_file=None):
        raise NotImplementedError

    def params(self):
        """The parameters in the order the margins file lists them."""
        raise NotImplementedError

    def target_moments(self):
        """Target mean, standard deviation, skewness and kurtosis."""
        raise NotImplementedError

    def distribution(self):
        """The target as a frozen ``scipy.stats`` distribution, or None."""
        return None

    @property
    def is_distribution(self):
        return not isinstance(self, Moments)

    def __repr__(self):
        args = ", ".join(_fmt(p) for p in self.params())
        if self.extremes:
            args += ", extremes=True"
        return f"{type(self).__name__}({args})"

    def __eq__(self, other):
        return (
            type(self) is type(other)
            and self.extremes == other.extremes
            and _same_params(self.params(), other.params())
        )

    def __hash__(self):
        return hash((type(self).__name__, self.code))


def _same_params(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not np.array_equal(np.asarray(x), np.asarray(y)):
                return False
        elif x != y:
            return False
    return True


def _fmt(value):
    if isinstance(value, np.ndarray):
        return f"<{value.size} values>"
    return repr(value)


def _num(value):
    """A number as written into qelgen's input files: exact round trip."""
    return repr(float(value))


class Moments(Margin):
    """Four target moments: mean, standard deviation, skewness, kurtosis.

    The kurtosis is the plain fourth standardized moment (3 for a normal).
    """

    code = "m"
    default_error = 0.001

    def __init__(self, mean, sd, skew, kurt):
        self.mean = _number(mean, "mean")
        self.sd = _number(sd, "sd")
        self.skew = _number(skew, "skew")
        self.kurt = _number(kurt, "kurt")
        super().__init__()

    def problem(self):
        if not (math.isfinite(self.sd) and self.sd > 0):
            return "standard deviation must be positive"
        if not _finite(self.mean, self.skew, self.kurt):
            return "mean, skewness and kurtosis must be finite numbers"
        if self.kurt < self.skew * self.skew + 1:
            return "kurtosis must be at least skewness squared plus 1"
        return ""

    def params(self):
        return (self.mean, self.sd, self.skew, self.kurt)

    def entry(self, sample_file=None):
        return "m " + " ".join(_num(p) for p in self.params())

    def target_moments(self):
        return self.params()


class _MuSigma(Margin):
    """A kind given by two parameters ``mu`` and ``sigma``."""

    def __init__(self, mu, sigma):
        self.mu = _number(mu, "mu")
        self.sigma = _number(sigma, "sigma")
        super().__init__()

    def params(self):
        return (self.mu, self.sigma)

    def entry(self, sample_file=None):
        return f"{self.code} {_num(self.mu)} {_num(self.sigma)}"


class Normal(_MuSigma):
    """Normal distribution with mean ``mu`` and standard deviation ``sigma``."""

    code = "n"

    def problem(self):
        if not math.isfinite(self.mu):
            return "mean must be a finite number"
        if not self.sigma > 0:
            return "standard deviation must be positive"
        if not math.isfinite(self.sigma):
            return "standard deviation must be finite"
        return ""

    def distribution(self):
        from scipy import stats

        return stats.norm(loc=self.mu, scale=self.sigma)

    def target_moments(self):
        return (self.mu, self.sigma, 0.0, 3.0)


class LogNormal(_MuSigma):
    """Log-normal: ln X has mean ``mu`` and standard deviation ``sigma``."""

    code = "l"

    def _standardization(self):
        with np.errstate(over="ignore", invalid="ignore"):
            mu, sigma = np.float64(self.mu), np.float64(self.sigma)
            mean = np.exp(mu + sigma * sigma * 0.5)
            sd = np.sqrt((np.exp(sigma * sigma) - 1) * np.exp(2 * mu + sigma * sigma))
            return float(mean), float(sd), float(mu - np.log(sd))

    def problem(self):
        if not math.isfinite(self.mu):
            return "mu must be a finite number"
        if not self.sigma > 0:
            return "sigma (standard deviation of ln X) must be positive"
        if not math.isfinite(self.sigma):
            return "sigma (standard deviation of ln X) must be finite"
        if not _standardization_ok(*self._standardization()):
            return "mu and sigma out of range (mean or standard deviation not a finite positive number)"
        return ""

    def distribution(self):
        from scipy import stats

        return stats.lognorm(s=self.sigma, scale=math.exp(self.mu))

    def target_moments(self):
        return _scipy_moments(self.distribution())


class Triangular(Margin):
    """Triangular distribution on [lo, hi] with its peak at ``mode``.

    ``extremes=True`` (code word ``tx``) lets the extreme scenarios reach
    ``lo`` and ``hi``.
    """

    code = "t"

    def __init__(self, lo, hi, mode, extremes=False):
        self.lo = _number(lo, "lo")
        self.hi = _number(hi, "hi")
        self.mode = _number(mode, "mode")
        self.extremes = bool(extremes)
        if self.extremes:
            self.code = "tx"
        super().__init__()

    def _standardization(self):
        with np.errstate(over="ignore", invalid="ignore"):
            lo, hi, mode = np.float64(self.lo), np.float64(self.hi), np.float64(self.mode)
            mean = (lo + hi + mode) / 3
            sd = np.sqrt((lo * lo + hi * hi + mode * mode - lo * hi - lo * mode - hi * mode) / 18)
            return tuple(float(v) for v in (mean, sd, (lo - mean) / sd, (hi - mean) / sd, (mode - mean) / sd))

    def problem(self):
        if not self.lo < self.hi:
            return "min must be less than max"
        if not (self.lo <= self.mode <= self.hi):
            return "mode must lie between min and max"
        if not _finite(self.lo, self.hi):
            return "min and max must be finite numbers"
        if not _standardization_ok(*self._standardization()):
            return "min, max and mode out of range (standard deviation not a finite positive number)"
        return ""

    def params(self):
        return (self.lo, self.hi, self.mode)

    def entry(self, sample_file=None):
        return f"{self.code} {_num(self.lo)} {_num(self.hi)} {_num(self.mode)}"

    def distribution(self):
        width = self.hi - self.lo
        from scipy import stats

        return stats.triang(c=(self.mode - self.lo) / width, loc=self.lo, scale=width)

    def target_moments(self):
        return _scipy_moments(self.distribution())


class Beta(Margin):
    """Beta distribution with shapes ``alpha``, ``beta`` on [lo, hi]."""

    code = "b"

    def __init__(self, alpha, beta, lo=0.0, hi=1.0):
        self.alpha = _number(alpha, "alpha")
        self.beta = _number(beta, "beta")
        self.lo = _number(lo, "lo")
        self.hi = _number(hi, "hi")
        if (self.lo, self.hi) != (0.0, 1.0):
            self.code = "bs"
        super().__init__()

    def _standardization(self):
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            a, b = np.float64(self.alpha), np.float64(self.beta)
            lo, hi = np.float64(self.lo), np.float64(self.hi)
            mean = (lo * b + hi * a) / (a + b)
            sd = np.sqrt(((hi - lo) / (a + b)) ** 2 * a * b / (a + b + 1))
            return tuple(float(v) for v in (mean, sd, (lo - mean) / sd, (hi - mean) / sd))

    def problem(self):
        # The shapes are checked first, as the beta distribution of the
        # program's maths library checks them, with that library's words.
        for name, value in (("Alpha", self.alpha), ("Beta", self.beta)):
            if not (math.isfinite(value) and value > 0):
                return f"{name} argument is {value:.17g}, but must be > 0 !"
        if self.alpha > _MAX_BETA_SHAPE and self.beta > _MAX_BETA_SHAPE:
            return "alpha and beta must not both exceed 1e8"
        if not self.lo < self.hi:
            return "min must be less than max"
        if not _finite(self.lo, self.hi):
            return "min and max must be finite numbers"
        if not _standardization_ok(*self._standardization()):
            return "min and max out of range (standard deviation not a finite positive number)"
        return ""

    def params(self):
        return (self.alpha, self.beta, self.lo, self.hi)

    def entry(self, sample_file=None):
        if self.code == "b":
            return f"b {_num(self.alpha)} {_num(self.beta)}"
        return "bs " + " ".join(_num(p) for p in self.params())

    def distribution(self):
        from scipy import stats

        return stats.beta(self.alpha, self.beta, loc=self.lo, scale=self.hi - self.lo)

    def target_moments(self):
        return _scipy_moments(self.distribution())


class Empirical(Margin):
    """The distribution of a sample (code word ``h`` and a sample file).

    The program's target CDF runs linearly between the sorted sample
    points. ``extremes=True`` (code word ``hx``) lets the extreme scenarios
    reach beyond the smallest and largest sample point.
    """

    code = "h"

    def __init__(self, sample, extremes=False):
        try:
            values = np.array(sample, dtype=float).ravel()
        except (TypeError, ValueError):
            raise ValueError("the sample must be a sequence of numbers") from None
        self.sample = values
        self.sample.setflags(write=False)
        self.extremes = bool(extremes)
        if self.extremes:
            self.code = "hx"
        super().__init__()

    def _stats(self):
        """Mean and standard deviation with which the program standardizes
        the sample."""
        with np.errstate(over="ignore", invalid="ignore"):
            n = self.sample.size
            mean = float(np.sum(self.sample) / n)
            sd = float(np.sqrt(np.sum(self.sample * self.sample) / n - mean * mean))
        return mean, sd

    def problem(self):
        if self.sample.size < 2:
            return "the sample must hold at least two values"
        if not np.all(np.isfinite(self.sample)):
            return "the sample values must be finite numbers"
        if np.all(self.sample == self.sample[0]):
            return "all sample values are equal"
        mean, sd = self._stats()
        if not _standardization_ok(mean, sd):
            return "the sample's mean and standard deviation are not finite, positive numbers"
        return ""

    def params(self):
        return (self.sample,)

    def entry(self, sample_file=None):
        if sample_file is None:
            raise ValueError("an empirical margin needs the name of its sample file")
        return f"{self.code} {sample_file}"

    def target_moments(self):
        return _sample_moments(self.sample)

    def distribution(self):
        # The sample itself, each value equally likely.
        points, counts = np.unique(self.sample, return_counts=True)
        from scipy import stats

        return stats.rv_discrete(values=(points, counts / self.sample.size))

    def __repr__(self):
        extra = ", extremes=True" if self.extremes else ""
        return f"Empirical(<{self.sample.size} values>{extra})"


class Discrete(Margin):
    """The program's built-in discrete distribution: points 0, 0.2, ..., 1
    with probabilities 0.1, 0.025, 0.025, 0.025, 0.025, 0.8."""

    code = "d"

    def params(self):
        return ()

    def entry(self, sample_file=None):
        return "d builtin"

    def distribution(self):
        from scipy import stats

        return stats.rv_discrete(values=(DISCRETE_POINTS, DISCRETE_PROBS))

    def target_moments(self):
        return _scipy_moments(self.distribution())

    def __repr__(self):
        return "Discrete()"


def _scipy_moments(dist):
    mean, var, skew, excess = (float(v) for v in dist.stats(moments="mvsk"))
    return (mean, math.sqrt(var), skew, excess + 3.0)


def _sample_moments(sample):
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


def describe(margin):
    """A short label of a margin: its code word and parameters."""
    if isinstance(margin, Empirical):
        return f"{margin.code}: sample of {margin.sample.size}"
    if isinstance(margin, Discrete):
        return "d: built-in discrete"
    params = margin.params()[:2] if margin.code == "b" else margin.params()
    return f"{margin.code} " + " ".join(f"{p:g}" for p in params)


def is_continuous(margin):
    return isinstance(margin, (Normal, LogNormal, Triangular, Beta))
