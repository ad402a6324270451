"""Numbers as decimal text for readers that round differently.

Python's ``float``, ``numpy.loadtxt`` and ``numpy.genfromtxt`` round
correctly, so the shortest round-trip text (``repr``) gives them the very
double. pandas' default CSV parser does not: it keeps at most 17 digits
(leading zeros count), builds them up in a double and scales by a power of
ten, rounding more than once. On ``repr`` texts it is often one or two units
in the last place off, and up to thousands for numbers from 1e-4 to 0.1,
whose text starts with zeros; some doubles it gives for no text at all.
``exact_text`` keeps ``repr`` where that parser reads it right; otherwise
it writes the same digits with an exponent where that parser reads those
right, and else 17 or more significant digits, with an exponent, that Python
reads as the double and that parser as near it as those let it.
"""

from __future__ import annotations

import math
from typing import Any, List, Optional, Tuple

import numpy as np

# Powers of ten as the parser holds them: 1e0 .. 1e308, each the nearest double.
_POWERS: List[float] = [float(f"1e{k}") for k in range(309)]
# The parser's limit of digits taken into the number.
_MAX_DIGITS = 17


def pandas_default_read(text: str) -> float:
    """What pandas' default CSV parser (the C engine, ``float_precision``
    None or "high") makes of a decimal number: digit by digit into a double,
    the first 17 digits only, then one scaling by a power of ten."""
    p = 0
    negative = text[:1] == "-"
    if text[:1] in ("+", "-"):
        p = 1
    number = 0.0
    exponent = 0
    n_digits = 0
    while p < len(text) and text[p].isdigit():
        if n_digits < _MAX_DIGITS:
            number = number * 10.0 + (ord(text[p]) - 48)
            n_digits += 1
        else:
            exponent += 1
        p += 1
    if p < len(text) and text[p] == ".":
        p += 1
        n_decimals = 0
        while p < len(text) and text[p].isdigit():
            if n_digits < _MAX_DIGITS:
                number = number * 10.0 + (ord(text[p]) - 48)
                n_digits += 1
                n_decimals += 1
            p += 1
        exponent -= n_decimals
    if p < len(text) and text[p] in "eE":
        exponent += int(text[p + 1:])
    if exponent > 308:
        number = math.inf
    elif exponent > 0:
        number *= _POWERS[exponent]
    elif exponent < -308:
        number = 0.0 if exponent < -616 else number / _POWERS[-308 - exponent] / _POWERS[308]
    else:
        number /= _POWERS[-exponent]
    return -number if negative else number


def _read_digits(number: np.ndarray, exponent: np.ndarray) -> np.ndarray:
    """``pandas_default_read`` of the texts whose first 17 digits (leading
    zeros included) make the integer ``number`` and whose scale is
    ``10 ** exponent``, for whole arrays: the same rounding steps."""
    value = np.zeros(number.shape)
    for place in range(_MAX_DIGITS - 1, -1, -1):
        value = value * 10.0 + (number // 10**place % 10).astype(float)
    powers = np.array(_POWERS)
    up = exponent > 0
    down = (exponent <= 0) & (exponent >= -308)
    tiny = exponent < -308
    out = np.empty(number.shape)
    with np.errstate(over="ignore"):
        out[up] = value[up] * powers[np.minimum(exponent[up], 308)]
        out[exponent > 308] = math.inf
    out[down] = value[down] / powers[-exponent[down]]
    out[tiny] = value[tiny] / powers[np.clip(-308 - exponent[tiny], 0, 308)] / powers[308]
    out[exponent < -616] = 0.0
    return out


def _repr_digits(text: str) -> Tuple[int, int]:
    """The 17-digit integer and the scale that pandas' parser takes from a
    ``repr`` text (without its sign)."""
    mantissa, _, power = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    n_whole = min(len(whole), _MAX_DIGITS)
    n_fraction = min(len(fraction), _MAX_DIGITS - n_whole)
    exponent = (int(power) if power else 0) + len(whole) - n_whole - n_fraction
    return int(whole[:n_whole] + fraction[:n_fraction]), exponent


def exact_texts(values: Any) -> List[str]:
    """``exact_text`` of every value, in order; the parser is followed on
    whole arrays, so that large files are written fast."""
    x = np.asarray(values, dtype=float).ravel()
    texts = [repr(v) for v in x.tolist()]
    index = np.flatnonzero(np.isfinite(x) & (x != 0))
    if not len(index):
        return texts
    parsed = [_repr_digits(texts[i].lstrip("-")) for i in index.tolist()]
    number = np.array([p[0] for p in parsed], dtype=np.int64)
    exponent = np.array([p[1] for p in parsed], dtype=np.int64)
    repr_miss = np.abs(_read_digits(number, exponent) - np.abs(x[index]))
    # The same digits with an exponent, without the zeros that count against
    # the parser's 17: enough for most numbers below 1.
    index, repr_miss = index[repr_miss != 0], repr_miss[repr_miss != 0]
    shifted = [_scientific(texts[i]) for i in index.tolist()]
    number = np.array([int(s[1]) for s in shifted], dtype=np.int64)
    exponent = np.array([s[2] for s in shifted], dtype=np.int64)
    shifted_miss = np.abs(_read_digits(number, exponent) - np.abs(x[index]))
    for i, s in zip(index[shifted_miss == 0].tolist(), (s for s, m in zip(shifted, shifted_miss) if m == 0)):
        texts[i] = s[0]
    index, repr_miss = index[shifted_miss != 0], repr_miss[shifted_miss != 0]
    for i, text in zip(index.tolist(), _better_texts(x[index], repr_miss)):
        if text is not None:
            texts[i] = text
    return texts


def _scientific(text: str) -> Tuple[str, str, int]:
    """A ``repr`` text's significant digits with an exponent: the text, the
    digits and the scale of their last."""
    sign = "-" if text.startswith("-") else ""
    mantissa, _, power = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    last = (int(power) if power else 0) - len(fraction)
    trimmed = digits.rstrip("0")
    last += len(digits) - len(trimmed)
    digits = trimmed
    lead = last + len(digits) - 1
    body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{body}e{lead:+03d}", digits, last


class _Interval:
    """The values that Python rounds to the positive double v: strictly
    between the midpoints to its neighbours, ``low / scale`` and
    ``high / scale``, in integers."""

    def __init__(self, v: float):
        n, d = v.as_integer_ratio()
        below = math.nextafter(v, 0.0).as_integer_ratio()
        up = math.nextafter(v, math.inf)
        above = up.as_integer_ratio() if math.isfinite(up) else (2 * n * below[1] - below[0] * d, d * below[1])
        den = max(d, below[1], above[1])
        value = n * (den // d)
        self.low = value + below[0] * (den // below[1])
        self.high = value + above[0] * (den // above[1])
        self.scale = 2 * den

    def floor(self, numerator: int, power: int) -> int:
        """floor(numerator / scale / 10 ** power)."""
        if power <= 0:
            return numerator * 10**-power // self.scale
        return numerator // (self.scale * 10**power)


def _steered(interval: _Interval, head: int, power: int) -> str:
    """The 17 digits of ``head`` (times ``10 ** (power - 16)``) followed by
    the fewest digits that put the text inside v's interval: pandas reads
    the first 17 digits only, Python all of them."""
    k = 0
    while True:
        unit = power - 16 - k
        first = head * 10**k
        lowest = max(first, interval.floor(interval.low, unit) + 1)
        highest = min(first + 10**k - 1, -interval.floor(-interval.high, unit) - 1)
        if lowest <= highest:
            digits = str(lowest)
            return f"{digits[0]}.{digits[1:]}e{power:+03d}"
        k += 1


def _better_texts(x: np.ndarray, text_miss: np.ndarray) -> List[Optional[str]]:
    """For each x, the text nearest x for pandas' parser among those Python
    reads as x (17 digits with an exponent, and further digits where the 17
    alone would leave x's interval), or None where ``repr`` is as near."""
    if not len(x):
        return []
    size = np.abs(x)
    lowest, highest, nearest, powers, intervals = [], [], [], [], []
    for v in size.tolist():
        mantissa, power = f"{v:.16e}".split("e")
        powers.append(int(power))
        nearest.append(int(mantissa.replace(".", "")))
        # The heads whose unit interval meets v's interval can be steered into it.
        interval = _Interval(v)
        intervals.append(interval)
        lowest.append(max(interval.floor(interval.low, int(power) - 16), 10**16))
        highest.append(min(-interval.floor(-interval.high, int(power) - 16) - 1, 10**17 - 1))
    width = max(h - lo + 1 for lo, h in zip(lowest, highest))
    heads = np.array(lowest, dtype=np.int64)[:, None] + np.arange(width)
    valid = heads <= np.array(highest, dtype=np.int64)[:, None]
    exponents = np.repeat(np.array(powers, dtype=np.int64)[:, None] - 16, width, axis=1)
    misses = np.where(valid, np.abs(_read_digits(heads, exponents) - size[:, None]), np.inf)
    distance = np.abs(heads - np.array(nearest, dtype=np.int64)[:, None])
    best = np.lexsort((distance, misses), axis=1)[:, 0]
    rows = np.arange(len(x))
    better = misses[rows, best] < text_miss
    chosen = heads[rows, best]
    texts: List[Optional[str]] = []
    for row, v in enumerate(x.tolist()):
        if not better[row]:
            texts.append(None)
            continue
        text = ("-" if v < 0 else "") + _steered(intervals[row], int(chosen[row]), powers[row])
        texts.append(text if float(text) == v else None)
    return texts


def exact_text(x: float) -> str:
    """Decimal text of a double that Python's ``float``, ``numpy.loadtxt``
    and ``numpy.genfromtxt`` read back as ``x`` exactly, and that pandas'
    default CSV reader reads as ``x`` too for most doubles, else a few units
    in the last place off: ``repr(x)`` where pandas reads it right."""
    return exact_texts([x])[0]
