"""Numbers as decimal text for readers that round differently.

Python's ``float``, ``numpy.loadtxt`` and ``numpy.genfromtxt`` round
correctly, so the shortest round-trip text (``repr``) gives them the very
double. pandas' default CSV parser does not: it keeps at most 17 digits
(leading zeros count), builds them up in a double and scales by a power of
ten, rounding more than once. On ``repr`` texts it is often one or two units
in the last place off, and up to thousands for numbers from 1e-4 to 0.1,
whose text starts with zeros; some doubles it gives for no text at all.
``exact_text`` keeps ``repr`` where that parser reads it right, and
otherwise writes 17 or more significant digits, with an exponent, that
Python reads as the double and that parser as the double or its nearest
reachable neighbour.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import List

# Powers of ten as the parser holds them: 1e0 .. 1e308, each the nearest double.
_POWERS: List[float] = [float(f"1e{k}") for k in range(309)]
# The parser's limit of digits taken into the number.
_MAX_DIGITS = 17
# 17-digit heads tried around the correctly rounded one, nearest first: the
# parser rounds its 17 digits to a double, up to 16 units apart.
_NEIGHBOURS = [0] + [j for i in range(1, 21) for j in (i, -i)]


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


def _steered(head: str, first: Fraction, low: Fraction, high: Fraction, unit: Fraction, exponent: int) -> str:
    """``head`` (17 digits, worth ``first``) followed by the fewest digits
    that put the text strictly between ``low`` and ``high``: pandas reads
    the first 17 digits only, Python all of them."""
    middle = (low + high) / 2
    tail = ""
    scale = unit
    while not low < first + (int(tail) * scale if tail else 0) < high:
        scale /= 10
        tail = str(int((middle - first) / scale)).rjust(len(tail) + 1, "0")
    return f"{head}{tail}e{exponent:+03d}"


def exact_text(x: float) -> str:
    """Decimal text of a double that Python's ``float``, ``numpy.loadtxt``
    and ``numpy.genfromtxt`` read back as ``x`` exactly, and pandas' default
    CSV reader too wherever some such text gives it ``x`` (else the text it
    reads nearest, a few units in the last place off): ``repr(x)`` where
    pandas reads it right."""
    x = float(x)
    text = repr(x)
    if not math.isfinite(x) or x == 0 or pandas_default_read(text) == x:
        return text
    sign = "-" if x < 0 else ""
    size = abs(x)
    mantissa, power = f"{size:.16e}".split("e")
    exponent = int(power)
    nearest = int(mantissa.replace(".", ""))
    unit = Fraction(10) ** (exponent - 16)  # the last of 17 digits
    # The values that Python rounds to x lie strictly between the midpoints
    # to its neighbours.
    below = (Fraction(size) + Fraction(math.nextafter(size, 0.0))) / 2
    above = (Fraction(size) + Fraction(math.nextafter(size, math.inf))) / 2
    best, best_miss = text, abs(pandas_default_read(text) - x)
    for j in _NEIGHBOURS:
        digits = str(nearest + j)
        if len(digits) != _MAX_DIGITS:
            continue
        head = f"{sign}{digits[0]}.{digits[1:]}"
        miss = abs(pandas_default_read(f"{head}e{exponent:+03d}") - x)
        if miss >= best_miss and miss != 0:
            continue
        first = (nearest + j) * unit
        low, high = max(below, first), min(above, first + unit)
        if low >= high:
            continue
        best, best_miss = _steered(head, first, low, high, unit, exponent), miss
        if miss == 0:
            break
    return best
