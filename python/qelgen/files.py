"""qelgen's text files: the matrix and vector layouts, the margins file and
the output file.

Reading follows the program's own stream extraction: tokens are separated by
any white space, a count is the leading integer of what follows (so a count
written ``2.0`` ends at the point), numbers have an optional sign, digits, an
optional fraction and exponent, and whatever follows the needed items is
never read.
"""

from __future__ import annotations

import os
import re

from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

from .margins import InvalidParameters, Margin, Rule, file_number, find_code_word

CORRS_FILE = "tg_corrs.txt"
MARGINS_FILE = "tg_margins.txt"
OUTPUT_FILE = "out_scen.txt"

_INT = re.compile(r"[+-]?\d+")
_FLOAT = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
_WORD = re.compile(r"\S+")
_SPACE = re.compile(r"\s*")


class FormatError(ValueError):
    """A file that the program could not read as intended."""


class InvalidEntry:
    """An entry of the margins file whose parameters qelgen refuses."""

    def __init__(self, code: str, params: Sequence[Any], problem: str, rule: Optional[Rule] = None):
        self.code = code
        self.params = list(params)
        self.problem = problem
        #: The rule of the kinds table that refused the parameters.
        self.rule = rule

    def entry(self, sample_file: Optional[str] = None) -> str:
        return " ".join([self.code] + [f"{p:g}" if isinstance(p, float) else str(p) for p in self.params])

    def __repr__(self) -> str:
        return f"InvalidEntry({self.entry()!r}: {self.problem})"


class TokenStream:
    """Sequential reads of integers, numbers and words from a text."""

    def __init__(self, text: str, name: str):
        self.text = text
        self.name = name
        self.pos = 0

    def _read(self, pattern: "re.Pattern[str]") -> Optional[str]:
        self.pos = _SPACE.match(self.text, self.pos).end()  # type: ignore[union-attr]  # \s* always matches
        match = pattern.match(self.text, self.pos)
        if match is None:
            return None
        self.pos = match.end()
        return match.group()

    def read_int(self) -> Optional[int]:
        token = self._read(_INT)
        return None if token is None else int(token)

    def read_float(self) -> Optional[float]:
        token = self._read(_FLOAT)
        return None if token is None else float(token)

    def read_word(self) -> Optional[str]:
        return self._read(_WORD)


def _read_text(path: Union[str, "os.PathLike[str]"]) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as e:
        raise FormatError(f"cannot open {path}: {e.strerror}") from None


def read_matrix(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """A file in the matrix layout as a 2-d float array."""
    stream = TokenStream(_read_text(path), os.fspath(path))
    rows, cols = stream.read_int(), stream.read_int()
    if rows is None or cols is None:
        raise FormatError(f"not enough data in {path}: the row and column counts are missing")
    if rows < 0 or cols < 0:
        raise FormatError(f"{path}: negative row or column count")
    return _read_values(stream, rows * cols, path).reshape(rows, cols)


def read_vector(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """A file in the vector layout as a 1-d float array."""
    stream = TokenStream(_read_text(path), os.fspath(path))
    count = stream.read_int()
    if count is None:
        raise FormatError(f"not enough data in {path}: the element count is missing")
    if count < 0:
        raise FormatError(f"{path}: negative element count")
    return _read_values(stream, count, path)


def _read_values(stream: TokenStream, count: int, path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    values = np.empty(count)
    for k in range(count):
        value = stream.read_float()
        if value is None:
            raise FormatError(f"{path}: value {k + 1} of {count} is missing or not a number")
        values[k] = value
    return values


def format_matrix(matrix: Any) -> str:
    """The matrix layout with both counts; numbers round-trip exactly."""
    matrix = np.asarray(matrix, dtype=float)
    lines = [str(matrix.shape[0]), str(matrix.shape[1])]
    lines += [" ".join(file_number(v) for v in row) for row in matrix]
    return "\n".join(lines) + "\n"


def format_vector(vector: Any) -> str:
    vector = np.asarray(vector, dtype=float).ravel()
    return f"{vector.size}\n" + " ".join(file_number(v) for v in vector) + "\n"


def write_matrix(path: Union[str, "os.PathLike[str]"], matrix: Any) -> None:
    with open(path, "w", encoding="ascii") as f:
        f.write(format_matrix(matrix))


def write_vector(path: Union[str, "os.PathLike[str]"], vector: Any) -> None:
    with open(path, "w", encoding="ascii") as f:
        f.write(format_vector(vector))


def sample_file_name(index: int) -> str:
    """Name of the sample file of variable ``index`` (from 0)."""
    return f"sample_{index + 1}.txt"


def margins_files(margins: Sequence[Margin]) -> Dict[str, str]:
    """The margins file and the sample files it names, as name -> text."""
    files = {}
    lines = [str(len(margins))]
    for i, margin in enumerate(margins):
        if margin.kind.code_word(margin.code).word == "sample file":
            name = sample_file_name(i)
            files[name] = format_vector(margin.params()[0])
            lines.append(margin.entry(name))
        else:
            lines.append(margin.entry())
    files[MARGINS_FILE] = "\n".join(lines) + "\n"
    return files


def read_margins(directory: str, allow_invalid: bool = False) -> List[Union[Margin, InvalidEntry]]:
    """Reads ``tg_margins.txt`` of a directory.

    Returns a list with one item per entry: a margin object, or (with
    ``allow_invalid``) an InvalidEntry that tells why the program refuses
    the entry's parameters. A file the program could not read raises
    FormatError; so do refused parameters without ``allow_invalid``.
    """
    path = os.path.join(directory, MARGINS_FILE)
    stream = TokenStream(_read_text(path), os.fspath(path))
    count = stream.read_int()
    if count is None or count < 0:
        raise FormatError(f"{MARGINS_FILE}: the number of variables is missing")
    margins = []
    for entry in range(1, count + 1):
        code = stream.read_word()
        if code is None or len(code) > 9:
            raise FormatError(f"{MARGINS_FILE}: entry {entry} has no code word")
        margin = _read_entry(stream, code, entry, directory)
        if isinstance(margin, InvalidEntry) and not allow_invalid:
            raise FormatError(f"{MARGINS_FILE}: invalid parameters of margin {entry}: {margin.problem}")
        margins.append(margin)
    return margins


def _read_entry(stream: TokenStream, code: str, entry: int, directory: str) -> Union[Margin, InvalidEntry]:
    found = find_code_word(code)
    if found is None:
        raise FormatError(f"{MARGINS_FILE}: entry {entry}: unknown type of marginal distribution '{code}'")
    kind, word = found
    params: List[Any] = []
    for _ in range(word.numbers):
        value = stream.read_float()
        if value is None:
            raise FormatError(f"{MARGINS_FILE}: entry {entry} ('{code}'): a parameter is missing or not a number")
        params.append(value)
    shown: List[Any] = list(params)
    if word.word is not None:
        name = stream.read_word()
        if word.word == "sample file":
            if name is None or len(name) > 255:
                raise FormatError(f"{MARGINS_FILE}: entry {entry} ('{code}'): the sample file name is missing")
            params.append(read_vector(os.path.join(directory, name)))
            shown.append(name)
        elif name is None:
            raise FormatError(f"{MARGINS_FILE}: entry {entry} ('{code}'): the word after {code} is missing")
    try:
        margin: Margin = kind.cls.from_params(*params, **word.options)
    except InvalidParameters as e:
        return InvalidEntry(code, shown, e.problem, e.rule)
    return margin


def read_output(path: Union[str, "os.PathLike[str]"], n_vars: Optional[int] = None) -> np.ndarray:
    """The scenario output file: the row count, then one row per scenario.

    Returns an (n_scen, n_vars) float64 array. Values are read as plain
    floats, whatever their number of digits.
    """
    text = _read_text(path)
    lines = text.splitlines()
    if not lines:
        raise FormatError(f"{path} is empty")
    try:
        n_scen = int(lines[0])
        rows = [[float(v) for v in line.split()] for line in lines[1 : n_scen + 1]]
    except ValueError as e:
        raise FormatError(f"{path}: not a scenario file ({e})") from None
    if len(rows) != n_scen:
        raise FormatError(f"{path}: {n_scen} scenarios announced, {len(rows)} found")
    widths = {len(row) for row in rows}
    if n_vars is not None:
        widths.add(n_vars)
    if len(widths) > 1:
        raise FormatError(f"{path}: the rows do not all hold the same number of values")
    if n_scen == 0:
        return np.empty((0, n_vars or 0))
    return np.array(rows, dtype=float)
