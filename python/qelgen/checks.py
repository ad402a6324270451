"""Checks of the targets before a run.

The correlation matrix is judged as the program will use it: the program
factorizes its upper triangle (Cholesky, pivots below 1e-16 fail) and
measures its errors against the lower triangle. When the factorization
will fail, the report names the variables that carry the negative
eigen-directions and the worst 3x3 principal minors, and offers the nearest
correlation matrix (Higham's alternating projections, as
``statsmodels.stats.correlation_tools.corr_nearest`` computes it).

The margins are checked as the program checks their parameters, and moment
targets against what a distribution, or so few equally likely values, can
reach.
"""

from __future__ import annotations

import html
import itertools
import math
import os
import warnings

from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import files
from .margins import Margin, as_margin, entry_label

OK, WARN, FAIL, NOTE = "OK", "WARN", "FAIL", ""

# The program's Cholesky tolerance.
PIVOT_TOLERANCE = 1e-16
# The eigenvalue floor: a matrix whose smallest eigenvalue is below it is
# nearly singular (a warning), and the repaired matrix has its smallest
# eigenvalue about there. Chosen so that a default run converges on the
# repair of a realistic matrix (see the README).
EIGENVALUE_FLOOR = 1e-2
# Former names of the floor.
TINY_EIGENVALUE = REPAIR_EIGENVALUE = EIGENVALUE_FLOOR
# The one tolerance of a correlation matrix, as the program's reading has it:
# entries (i, j) and (j, i) may differ, a diagonal entry may differ from 1,
# and an entry exceed 1 in absolute value, by this much (absolute; entries
# are at most about 1), so that a few ulps of rounding pass.
CORR_TOLERANCE = 1e-12
# Beyond this many variables the 3x3 minors are searched among those that
# load the bad eigen-directions most.
MINOR_SEARCH_LIMIT = 40


def corr_labels(corr: Any) -> Optional[List[str]]:
    """The labels of a labelled correlation matrix (a pandas DataFrame, or
    any object with ``index`` and ``columns``), its columns' in order; None
    for a matrix without labels, or a frame whose rows and columns are both
    just numbered 0, 1, ... (as ``pandas.DataFrame(array)`` numbers them)."""
    axes = _label_axes(corr)
    return None if axes is None else axes[1]


def _label_axes(corr: Any) -> Optional[Tuple[List[str], List[str]]]:
    """The labels of the rows and of the columns; an axis that is just
    numbered 0, 1, ... takes the other's labels (a frame made with
    ``columns=`` alone has rows in the columns' order). None without labels."""
    if not (hasattr(corr, "index") and hasattr(corr, "columns")) or callable(corr.index):
        return None
    rows, cols = list(corr.index), list(corr.columns)
    rows_numbered = all(_is_position(label, k) for k, label in enumerate(rows))
    cols_numbered = all(_is_position(label, k) for k, label in enumerate(cols))
    if rows_numbered and cols_numbered:
        return None
    if rows_numbered and len(rows) == len(cols):
        rows = cols
    elif cols_numbered and len(rows) == len(cols):
        cols = rows
    return [str(label) for label in rows], [str(label) for label in cols]


def _is_position(label: Any, k: int) -> bool:
    return isinstance(label, (int, np.integer)) and not isinstance(label, bool) and label == k


def align_corr(corr: Any, names: Optional[Sequence[str]]) -> Tuple[Any, Optional[Tuple[str, ...]]]:
    """A correlation matrix in the margins' order, and the variables' names.

    A labelled matrix (see ``corr_labels``) is matched to ``names`` by its
    labels, rows and columns each, and comes back as an array in the order
    of ``names``; where ``names`` is None (the margins carry no names) its
    columns name the variables in their order. Labels that differ from the
    names, or repeat, are a ValueError naming them. A matrix without labels
    comes back as given, with ``names``: its rows and columns are the
    margins' in order.
    """
    axes = _label_axes(corr)
    if axes is None:
        return corr, None if names is None else tuple(names)
    rows, labels = axes
    for what, given in (("column", labels), ("row", rows)):
        seen = set()
        for label in given:
            if label in seen:
                raise ValueError(f"corr's labels must differ: {what} {label!r} is given twice")
            seen.add(label)
    if set(rows) != set(labels):
        raise ValueError("corr's rows and columns must carry the same labels: "
                         + _differ(labels, rows, "the columns", "the rows", plural=True))
    wanted = labels if names is None else [str(name) for name in names]
    if set(wanted) != set(labels):
        raise ValueError("corr's labels differ from the margins' names: "
                         + _differ(wanted, labels, "the margins", "corr"))
    values = np.asarray(corr)
    row_at = {label: k for k, label in enumerate(rows)}
    col_at = {label: k for k, label in enumerate(labels)}
    aligned = values[np.ix_([row_at[n] for n in wanted], [col_at[n] for n in wanted])]
    return aligned, tuple(wanted)


def _differ(first: Sequence[str], second: Sequence[str], first_name: str, second_name: str,
            plural: bool = False) -> str:
    """Which labels one list has and the other has not, both ways."""
    missing = [label for label in first if label not in set(second)]
    extra = [label for label in second if label not in set(first)]
    lack, have = ("lack", "have") if plural else ("lacks", "has")
    parts = []
    if missing:
        parts.append(f"{second_name} {lack} {', '.join(map(repr, missing))}")
    if extra:
        parts.append(f"{second_name} {have} {', '.join(map(repr, extra))}, which {first_name} lack")
    return "; ".join(parts)


def program_cholesky(matrix: Any) -> Tuple[bool, Optional[int], Optional[float]]:
    """Runs the program's Cholesky factorization in its own order of
    operations: column by column, reading only the upper triangle.

    Returns (True, None, None) when it succeeds, else (False, i, f): the
    variable (from 0) whose pivot f fell below the tolerance.
    """
    a = np.asarray(matrix, dtype=float)
    n = a.shape[0]
    chol = np.zeros((n, n))
    for i in range(n):
        f = a[i, i:].copy()
        for k in range(i):
            f -= chol[i:, k] * chol[i, k]
        if PIVOT_TOLERANCE > f[0]:
            return False, i, float(f[0])
        chol[i, i] = math.sqrt(f[0]) if f[0] == f[0] else f[0]
        chol[i + 1 :, i] = f[1:] / chol[i, i]
    return True, None, None


def nearest_correlation(matrix: Any, min_eigenvalue: float = EIGENVALUE_FLOOR) -> np.ndarray:
    """The nearest correlation matrix (Frobenius norm) whose eigenvalues are
    at least about ``min_eigenvalue`` (the eigenvalue floor): exactly
    symmetric, unit diagonal. A floor well above 0 leaves room for the
    program's iterations to meet the correlation bound.

    ``corr_nearest`` runs its whole iteration budget once it clips (its own
    stopping test never passes then), so the budget is doubled from 100
    iterations until two results agree, up to its default of 100 per
    variable.
    """
    from statsmodels.stats.correlation_tools import corr_nearest

    a = np.asarray(matrix, dtype=float)
    a = (a + a.T) / 2
    n = a.shape[0]
    limit = 100 * n
    iterations = min(100, limit)
    previous = None
    while True:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # its iteration-limit warning
            x = corr_nearest(a, threshold=min_eigenvalue, n_fact=iterations / n)
        if iterations >= limit or (previous is not None and np.max(np.abs(x - previous)) < 1e-10):
            break
        previous = x
        iterations = min(2 * iterations, limit)
    x = (x + x.T) / 2
    np.fill_diagonal(x, 1.0)
    return x


class CheckReport:
    """Verdicts of a check, one per line, and what it found.

    ``lines`` is a list of (status, text) with status "OK", "WARN", "FAIL"
    or "" for a detail of the line before. ``feasible`` is True when no
    line failed; ``warnings`` lists the WARN lines (a feasible matrix that
    is nearly singular gives one). ``nearest`` is the nearest correlation
    matrix with eigenvalues at least about ``eigenvalue_floor`` (None when
    the matrix could not be analysed), ``changes`` how far it moved each
    entry (nearest - target) and ``max_change`` the largest move.
    """

    def __init__(self) -> None:
        self.lines: List[Tuple[str, str]] = []
        self.smallest_eigenvalue: Optional[float] = None
        self.eigenvalue_floor: Optional[float] = None
        self.cholesky_ok: Optional[bool] = None
        self.bad_directions: List[Tuple[float, List[Tuple[int, float]]]] = []
        self.worst_minors: List[Tuple[Tuple[int, ...], float]] = []
        self.nearest: Optional[np.ndarray] = None
        self.changes: Optional[np.ndarray] = None
        self.max_change: Optional[float] = None

    def add(self, status: str, text: str) -> None:
        self.lines.append((status, text))

    @property
    def feasible(self) -> bool:
        return not any(status == FAIL for status, _ in self.lines)

    @property
    def problems(self) -> List[str]:
        return [text for status, text in self.lines if status == FAIL]

    @property
    def warnings(self) -> List[str]:
        return [text for status, text in self.lines if status == WARN]

    def write_repair(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the nearest correlation matrix in the layout of
        tg_corrs.txt."""
        if self.nearest is None:
            raise ValueError("there is no repaired matrix: the correlation matrix could not be analysed")
        files.write_matrix(path, self.nearest)

    def verdict(self) -> str:
        problems, warned = self.problems, self.warnings
        if problems:
            return f"verdict: infeasible ({_count(len(problems), 'problem')})"
        if warned:
            return f"verdict: feasible, with {_count(len(warned), 'warning')}"
        return "verdict: feasible"

    def text(self) -> str:
        out = []
        for status, text in self.lines:
            out.append(f"{status:<5} {text}" if status else f"        {text}")
        out.append(self.verdict())
        return "\n".join(out) + "\n"

    __str__ = text

    def __repr__(self) -> str:
        return f"<qelgen.CheckReport: {self.verdict()[len('verdict: '):]}>"

    def _repr_html_(self) -> str:
        e = html.escape
        colours = {FAIL: "#fbe3e4", WARN: "#fff4ce", OK: "#e6f4ea"}
        parts = [f"<p><b>{e(self.verdict())}</b></p><table><tbody>"]
        for status, text in self.lines:
            style = f" style='background:{colours[status]}'" if status in colours else ""
            parts.append(f"<tr><td{style}>{e(status)}</td><td style='text-align:left'>{e(text)}</td></tr>")
        parts.append("</tbody></table>")
        return "".join(parts)


def _count(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n > 1 else ''}"


def namer(names: Optional[Sequence[str]]) -> Callable[[int], str]:
    """The name of variable i (from 0) in the report's lines."""
    if names is None:
        return lambda i: f"x{i + 1}"
    given = names
    return lambda i: given[i]


def check(margins: Union[Sequence[Any], Mapping[str, Any]], corr: Any, n_scen: Optional[int] = None, *,
          names: Optional[Sequence[str]] = None, min_eigenvalue: float = EIGENVALUE_FLOOR, polish: bool = False,
          free_probabilities: bool = False) -> CheckReport:
    """Checks target margins and correlations (and, with ``n_scen``, what
    that many equally likely scenarios can reach) before a run.

    ``margins`` is a sequence of margin objects (or frozen continuous scipy
    distributions), or a dict of name to margin; ``names`` names the
    variables of a sequence, and the report's lines use the names. ``corr``
    is the target correlation matrix, judged with the tolerance of
    ``corr_problems``; a labelled one (a pandas DataFrame) is matched to the
    margins' names by its labels (``align_corr``), and names margins that
    carry none. A matrix whose smallest eigenvalue is below
    ``min_eigenvalue`` (the eigenvalue floor) gets a warning, and the
    nearest correlation matrix offered has its eigenvalues at least about
    the floor. With ``n_scen``, a count unlikely to meet the targets gets a
    warning that names one that works, for runs as ``generate`` makes them
    with ``polish`` and ``free_probabilities`` (see
    ``qelgen.polish.count_advice``); with both, the moments are not held to
    what equally likely scenarios can reach. Returns a CheckReport.
    """
    report = CheckReport()
    if isinstance(margins, Mapping):
        if names is not None:
            raise ValueError("give the names either as the keys of a dict of margins or as names=, not both")
        names = [str(k) for k in margins.keys()]
        margins = list(margins.values())
    margins = [as_margin(m) if not isinstance(m, Margin) and hasattr(m, "ppf") else m for m in margins]
    if names is not None:
        names = [str(name) for name in names]
        if len(names) != len(margins):
            raise ValueError(f"names must hold {len(margins)} names (one per margin), not {len(names)}")
    corr, labelled = align_corr(corr, names)
    if names is None and labelled is not None and len(labelled) == len(margins):
        names = list(labelled)
    matrix = _as_matrix(corr, report)
    if matrix is not None:
        _check_corr(matrix, report, names if names is not None and len(names) == matrix.shape[0] else None,
                    min_eigenvalue)
        if matrix.shape[0] != len(margins):
            report.add(FAIL, f"{len(margins)} margins for a {matrix.shape[0]} x {matrix.shape[0]} correlation matrix")
    # Unequal probabilities reach every kurtosis above skewness squared plus 1.
    _check_margins(margins, None if polish and free_probabilities else n_scen, report, names)
    _check_scenarios(len(margins), n_scen, report)
    _check_count(margins, n_scen, report, polish, free_probabilities)
    return report


def check_directory(directory: str = ".", n_scen: Optional[int] = None, *,
                    min_eigenvalue: float = EIGENVALUE_FLOOR) -> CheckReport:
    """Checks the target files tg_corrs.txt and tg_margins.txt of a
    directory, as ``check`` does."""
    report = CheckReport()
    matrix = None
    try:
        matrix = files.read_matrix(os.path.join(directory, files.CORRS_FILE))
    except files.FormatError as e:
        report.add(FAIL, str(e))
    else:
        matrix = _as_matrix(matrix, report)
        if matrix is not None:
            _check_corr(matrix, report, None, min_eigenvalue)
    margins = None
    try:
        margins = files.read_margins(directory, allow_invalid=True)
    except files.FormatError as e:
        report.add(FAIL, str(e))
    if margins is not None:
        if matrix is not None and matrix.shape[0] != len(margins):
            report.add(
                FAIL,
                f"{files.MARGINS_FILE} holds {len(margins)} variables, {files.CORRS_FILE} {matrix.shape[0]} "
                "(the program stops with '[wrong dimension]')",
            )
        _check_margins(margins, n_scen, report)
    n_vars = len(margins) if margins is not None else (matrix.shape[0] if matrix is not None else 0)
    _check_scenarios(n_vars, n_scen, report)
    return report


def _as_matrix(corr: Any, report: CheckReport) -> Optional[np.ndarray]:
    try:
        matrix = np.array(corr, dtype=float)
    except (TypeError, ValueError):
        report.add(FAIL, "correlation matrix: not an array of numbers")
        return None
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        report.add(FAIL, f"correlation matrix: not square (shape {matrix.shape}); the program stops with "
                   "'ERROR - Wrong dimensions of the correlation matrix!'")
        return None
    if matrix.shape[0] == 0:
        report.add(FAIL, "correlation matrix: empty")
        return None
    return matrix


def corr_problems(a: np.ndarray, names: Optional[Sequence[str]] = None) -> List[str]:
    """Why a square matrix of finite numbers is no correlation matrix, one
    text per reason (empty when it is one).

    One tolerance, ``CORR_TOLERANCE`` = 1e-12 (absolute), the program's
    own: entries (i, j) and (j, i) may differ, a diagonal entry may differ
    from 1, and an entry exceed 1 in absolute value, by at most 1e-12. This
    accepts what numpy's conversions give, such as ``S / np.outer(d, d)``
    or ``np.corrcoef`` with a diagonal of 1 + 2.2e-16.
    """
    label = entry_namer(names)
    problems = []
    asym = np.abs(a - a.T)
    over = asym > CORR_TOLERANCE
    if over.any():
        i, j = _largest_pair(np.where(over, asym, -1.0))
        x, y = _apart(a[i, j], a[j, i])
        problems.append(f"not symmetric: entry {label(i, j)} is {x}, {label(j, i)} is {y} "
                        "(the program aims at the upper triangle and measures the lower one)")
    diag_off = np.abs(np.diag(a) - 1)
    if diag_off.max() > CORR_TOLERANCE:
        i = int(np.argmax(diag_off))
        problems.append(f"diagonal entry {names[i] if names is not None else i + 1} is {_value(a[i, i])}, not 1")
    outside = np.abs(a) > 1 + CORR_TOLERANCE
    np.fill_diagonal(outside, False)
    if outside.any():
        i, j = np.argwhere(outside)[0]
        problems.append(f"entry {label(i, j)} is {_value(a[i, j])}, outside [-1, 1]")
    return problems


def _apart(x: float, y: float) -> Tuple[str, str]:
    """Two numbers in six significant digits, or in all of them where six
    do not tell them apart."""
    if f"{x:g}" != f"{y:g}":
        return f"{x:g}", f"{y:g}"
    return f"{x:.17g}", f"{y:.17g}"


def _value(x: float) -> str:
    """A number in six significant digits, or in all of them where six would
    hide why it is refused (1.0000001 is not 1)."""
    short = f"{x:g}"
    return short if float(short) != 1.0 and float(short) != -1.0 else f"{x:.17g}"


def entry_namer(names: Optional[Sequence[str]]) -> Callable[[int, int], str]:
    if names is None:
        return lambda i, j: f"({i + 1}, {j + 1})"
    given = names
    return lambda i, j: f"({given[i]}, {given[j]})"


def _check_corr(a: np.ndarray, report: "CheckReport", names: Optional[Sequence[str]] = None,
                min_eigenvalue: float = EIGENVALUE_FLOOR) -> None:
    n = a.shape[0]
    if not np.all(np.isfinite(a)):
        bad = np.argwhere(~np.isfinite(a))[0]
        report.add(FAIL, f"correlation matrix: entry ({bad[0] + 1}, {bad[1] + 1}) is not a finite number")
        return
    problems = corr_problems(a, names)
    for problem in problems:
        report.add(FAIL, f"correlation matrix: {problem}")
    shape_ok = not problems
    if shape_ok:
        report.add(OK, f"correlation matrix: {n} x {n}, symmetric, unit diagonal, entries in [-1, 1]")

    # What the factorization sees: the upper triangle, mirrored.
    upper = np.triu(a) + np.triu(a, 1).T
    eigenvalues, vectors = np.linalg.eigh(upper)
    smallest = float(eigenvalues[0])
    report.smallest_eigenvalue = smallest
    report.eigenvalue_floor = min_eigenvalue
    ok, pivot, value = program_cholesky(a)
    report.cholesky_ok = ok
    near_singular = smallest < min_eigenvalue
    if ok and not near_singular:
        report.add(OK, f"correlation matrix: smallest eigenvalue {smallest:.6g}; the Cholesky factorization succeeds")
    elif ok:
        report.add(WARN, f"correlation matrix: smallest eigenvalue {smallest:.6g}, nearly singular (below the floor "
                   f"{min_eigenvalue:g}); the Cholesky factorization succeeds, but the target ties variables almost "
                   "linearly and a run may not meet the correlation bound")
    else:
        report.add(FAIL, f"correlation matrix: smallest eigenvalue {smallest:.6g}; the Cholesky factorization fails "
                   f"at variable {(pivot or 0) + 1} (pivot {value:.6g}): the program stops with "
                   "'ERROR: Cholesky failed, matrix not positive definite!'")

    if not ok or near_singular:
        _explain_directions(eigenvalues, vectors, report, min_eigenvalue, names)
        _worst_minors(upper, report, names)

    valid = shape_ok and ok and not near_singular
    nearest = a.copy() if valid else nearest_correlation(a, min_eigenvalue)
    changes = nearest - a
    report.nearest, report.changes = nearest, changes
    change = np.abs(changes)
    report.max_change = float(np.max(change))
    if valid:
        report.add(OK, "nearest correlation matrix: the matrix itself (no change)")
        return
    i, j = _largest_pair(change)
    label = entry_namer(names)
    repaired_ok = program_cholesky(nearest)[0]
    report.add(NOTE if repaired_ok else WARN,
               f"nearest correlation matrix (smallest eigenvalue {np.linalg.eigvalsh(nearest)[0]:.3g}, floor "
               f"{min_eigenvalue:g}): largest change {report.max_change:.4g}, entry {label(i, j)} from {a[i, j]:.6g} "
               f"to {nearest[i, j]:.6g}" + ("" if repaired_ok else "; it does not factorize either"))
    rows, cols = np.triu_indices(n, 1)
    order = np.argsort(-change[rows, cols], kind="stable")
    moved = [k for k in order if change[rows[k], cols[k]] >= 0.5e-4]
    if moved:
        shown = ", ".join(f"{label(rows[k], cols[k])} {changes[rows[k], cols[k]]:+.4f}"
                          for k in moved[:MAX_CHANGES_SHOWN])
        more = f", and {len(moved) - MAX_CHANGES_SHOWN} more" if len(moved) > MAX_CHANGES_SHOWN else ""
        report.add(NOTE, f"the repair moves {len(moved)} of {len(rows)} entries by 0.0001 or more: {shown}{more}")


# Entries listed with their change by the repair; the rest are counted.
MAX_CHANGES_SHOWN = 12


def _largest_pair(m: np.ndarray) -> Tuple[int, int]:
    """Row and column (row <= column) of the first largest entry of m."""
    i, j = (int(k) for k in np.unravel_index(np.argmax(m), m.shape))
    return min(i, j), max(i, j)


# Eigen-directions shown one by one; the rest are counted.
MAX_DIRECTIONS_SHOWN = 5


def _explain_directions(eigenvalues: np.ndarray, vectors: np.ndarray, report: CheckReport, floor: float,
                        names: Optional[Sequence[str]]) -> None:
    _var = namer(names)
    bad = int(np.sum(eigenvalues < floor))
    for k in range(min(bad, MAX_DIRECTIONS_SHOWN)):
        v = vectors[:, k]
        # An eigenvector's sign is arbitrary: show the largest loading positive.
        v = v if v[np.argmax(np.abs(v))] > 0 else -v
        order = np.argsort(-np.abs(v), kind="stable")
        top = [i for i in order[:6] if abs(v[i]) >= 0.1] or [order[0]]
        loads = [(int(i), float(v[i])) for i in top]
        report.bad_directions.append((float(eigenvalues[k]), loads))
        shown = ", ".join(f"{_var(i)} ({w:+.3f})" for i, w in loads)
        report.add(NOTE, f"eigenvalue {eigenvalues[k]:.6g} is carried by {shown}")
    if bad > MAX_DIRECTIONS_SHOWN:
        report.add(NOTE, f"and {bad - MAX_DIRECTIONS_SHOWN} more eigenvalues below {floor:g}")


def _worst_minors(upper: np.ndarray, report: CheckReport, names: Optional[Sequence[str]]) -> None:
    _var = namer(names)
    n = upper.shape[0]
    if n < 3:
        if n == 2:
            det = upper[0, 0] * upper[1, 1] - upper[0, 1] ** 2
            report.worst_minors.append(((0, 1), float(det)))
        return
    if n <= MINOR_SEARCH_LIMIT:
        candidates = list(range(n))
    else:
        candidates = []
        for _, loads in report.bad_directions:
            candidates += [i for i, _ in loads]
        candidates = sorted(set(candidates))[:MINOR_SEARCH_LIMIT]
        if len(candidates) < 3:
            return
    triples = np.array(list(itertools.combinations(candidates, 3)))
    blocks = upper[triples[:, :, None], triples[:, None, :]]
    dets = np.linalg.det(blocks)
    order = np.argsort(dets, kind="stable")[:3]
    report.worst_minors = [(tuple(int(i) for i in triples[k]), float(dets[k])) for k in order]
    if dets[order[0]] > 0:
        report.add(NOTE, "every 3x3 principal minor is positive: the conflict involves more than three variables")
        return
    shown = "; ".join(f"({', '.join(_var(i) for i in t)}) {d:.4g}" for t, d in report.worst_minors)
    report.add(NOTE, f"worst 3x3 principal minors: {shown}")


def _label(margin: Any, k: int, names: Optional[Sequence[str]]) -> str:
    which = f"margin {k + 1}" if names is None else f"margin {k + 1}, {names[k]},"
    if isinstance(margin, files.InvalidEntry):
        return f"{which} ({margin.entry()})"
    if isinstance(margin, Margin):
        return f"{which} ({entry_label(margin)})"
    return which


def _check_margins(margins: Sequence[Any], n_scen: Optional[int], report: CheckReport,
                   names: Optional[Sequence[str]] = None) -> None:
    for k, margin in enumerate(margins):
        label = _label(margin, k, names)
        if isinstance(margin, files.InvalidEntry):
            text = f"{label}: invalid parameters: {margin.problem}"
            if margin.rule is not None and margin.rule.detail is not None:
                text += margin.rule.detail(margin.params)
            report.add(FAIL, text)
            continue
        if not isinstance(margin, Margin):
            report.add(FAIL, f"{label}: not a margin object: {margin!r}")
            continue
        problem = margin.problem()
        if problem:
            report.add(FAIL, f"{label}: invalid parameters: {problem}")
            continue
        if margin.kind.moment_targets and n_scen is not None and n_scen >= 2:
            failed = _moments_reach(margin, n_scen, label, report)
            if failed:
                continue
            report.add(OK, f"{label}: parameters valid; moments reachable with {n_scen} equally likely scenarios")
        else:
            report.add(OK, f"{label}: parameters valid")


def _moments_reach(margin: Any, n: int, label: str, report: CheckReport) -> bool:
    """Moment targets beyond what n equally likely values can have."""
    max_kurt = n - 2 + 1 / (n - 1)
    max_skew = (n - 2) / math.sqrt(n - 1)
    failed = False
    if abs(margin.skew) > max_skew:
        report.add(FAIL, f"{label}: skewness {margin.skew:g} out of reach: {n} equally likely scenarios reach "
                   f"at most {max_skew:.6g} in absolute value")
        failed = True
    if margin.kurt > max_kurt:
        report.add(FAIL, f"{label}: kurtosis {margin.kurt:g} out of reach: {n} equally likely scenarios reach "
                   f"at most {max_kurt:.6g}")
        failed = True
    return failed


def _check_count(margins: Sequence[Any], n_scen: Optional[int], report: CheckReport, polish: bool,
                 free_probabilities: bool) -> None:
    from .polish import count_advice, largest_kurtosis

    if n_scen is None or not all(isinstance(m, Margin) for m in margins):
        return
    advice = count_advice(len(margins), n_scen, polish=polish, free_probabilities=free_probabilities,
                          max_kurtosis=largest_kurtosis(margins))
    if advice is not None:
        report.add(WARN, f"scenarios: {advice}")


def _check_scenarios(n_vars: int, n_scen: Optional[int], report: CheckReport) -> None:
    if n_scen is None:
        return
    if n_scen < 4:
        report.add(FAIL, f"scenarios: {n_scen} is too few: the program needs at least 4")
    elif n_vars > 1 and n_scen <= n_vars:
        report.add(FAIL, f"scenarios: {n_vars} random variables need at least {n_vars + 1} scenarios, not {n_scen}")
    else:
        report.add(OK, f"scenarios: {n_scen} for {n_vars} variable{'s' if n_vars != 1 else ''}")
