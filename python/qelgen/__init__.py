"""qelgen for Python: generate scenarios with the qelgen program from numpy,
check targets before a run, and see the result in a report with plots.

The package drives the compiled program through its files: it writes the
target files into a temporary directory, runs the program there and reads
the scenarios back.
"""

from typing import Any

from ._version import __version__
from .checks import CheckReport, check, check_directory, nearest_correlation
from .margins import Beta, Discrete, Empirical, InvalidParameters, LogNormal, Margin, Moments, Normal, Triangular
from .errors import BinaryNotFoundError, ConvergenceWarning, NotPositiveDefinite, QelgenError, RunTimeout
from .generation import generate, replicate
from .options import RunOptions, program_seed
from .pool import JobError, JobsFailed, generate_many
from .program import find_binary
from .result import Result, TrialSummary
from . import runner  # noqa: F401  (qelgen.runner, as before)
from .polish import CountWarning, PolishOutcome
from .scenario_tree import ScenarioTree, TargetsError, TreeNodeError, tree
from .stability_study import MonteCarlo, QelgenReplicate, QelgenTargets, StabilityError, StabilityResult, stability
from .stats import MOMENT_TOLERANCE


def report(result_or_dir: Any, path: Any = None, **options: Any) -> str:
    """The HTML report of a run. Without ``path`` it is returned as a
    string (nothing is written); with ``path`` it is written there and its
    tables are returned as text.

    See ``qelgen.report_html.report``; a ScenarioTree gets the tree report
    (``qelgen.tree_report``), a StabilityResult its table and plot.
    """
    if isinstance(result_or_dir, StabilityResult):
        return result_or_dir.report(path, **options)
    if isinstance(result_or_dir, ScenarioTree):
        from .tree_report import tree_report

        return tree_report(result_or_dir, path, **options)
    from .report_html import report as _report

    return _report(result_or_dir, path, **options)


__all__ = [
    "Beta",
    "BinaryNotFoundError",
    "CheckReport",
    "ConvergenceWarning",
    "CountWarning",
    "Discrete",
    "Empirical",
    "InvalidParameters",
    "JobError",
    "JobsFailed",
    "LogNormal",
    "MOMENT_TOLERANCE",
    "Margin",
    "MonteCarlo",
    "Moments",
    "Normal",
    "NotPositiveDefinite",
    "PolishOutcome",
    "QelgenError",
    "QelgenReplicate",
    "QelgenTargets",
    "Result",
    "ScenarioTree",
    "StabilityError",
    "StabilityResult",
    "TargetsError",
    "RunOptions",
    "RunTimeout",
    "Triangular",
    "TreeNodeError",
    "TrialSummary",
    "check",
    "check_directory",
    "find_binary",
    "generate",
    "generate_many",
    "nearest_correlation",
    "program_seed",
    "replicate",
    "report",
    "stability",
    "tree",
]
