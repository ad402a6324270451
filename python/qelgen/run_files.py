"""The files of a run's directory besides the targets: the options' input
files, and the scenarios and summary that the program writes."""

from __future__ import annotations

import json
import math
from typing import Any, Dict

import numpy as np

from . import files
from .result import TrialSummary


# The scenarios with every bit, beside the output file's six digits.
NPY_FILE = "out_scen.npy"
# The program's own account of the run: trials, errors, seed, threads, time.
SUMMARY_FILE = "summary.json"
PROBS_FILE = "probabilities.txt"
START_FILE = "start.txt"
DATA_FILE = "data.txt"


def read_scenarios(path: str, n_scen: int, n_vars: int) -> np.ndarray:
    """The program's .npy file of the scenarios (float64, every bit), read at
    once into one array."""
    try:
        scenarios = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise files.FormatError(f"{path}: not the program's .npy file of the scenarios ({e})") from None
    if scenarios.dtype != np.float64 or scenarios.shape != (n_scen, n_vars):
        raise files.FormatError(f"{path}: {scenarios.dtype} of shape {scenarios.shape}, "
                                f"not float64 of shape ({n_scen}, {n_vars})")
    return scenarios


def read_summary(path: str, n_scen: int, n_vars: int) -> Dict[str, Any]:
    """The program's JSON summary of the run, checked for what the Result
    takes from it."""
    def refuse(reason: str) -> files.FormatError:
        return files.FormatError(f"{path}: not the program's summary of the run ({reason})")

    try:
        with open(path, encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError) as e:
        raise refuse(str(e)) from None
    if not isinstance(summary, dict):
        raise refuse("not a JSON object")
    keys = ("scenarios", "variables", "seed", "threads", "seconds", "converged", "trials", "margins",
            "average_margin", "correlations")
    missing = [key for key in keys if key not in summary]
    if missing:
        raise refuse(f"no entry {missing[0]!r}")
    if summary["scenarios"] != n_scen or summary["variables"] != n_vars or len(summary["margins"]) != n_vars:
        raise refuse(f"it is of {summary['scenarios']} scenarios and {summary['variables']} variables, "
                     f"not {n_scen} and {n_vars}")
    return summary


def _number(value: Any) -> float:
    """A number of the summary; null (not finite, or not measured) is nan."""
    return math.nan if value is None else float(value)


def summary_fields(summary: Dict[str, Any]) -> Dict[str, Any]:
    """The Result's fields that the program's summary gives."""
    trials = tuple(
        TrialSummary(trial=int(t["trial"]), iterations=int(t["iterations"]), converged=bool(t["converged"]),
                     abandoned=bool(t["abandoned"]),
                     standardized_margin_error=_number(t["standardized_margin_error"]),
                     standardized_corr_error=_number(t["standardized_corr_error"]),
                     collapsed=bool(t.get("collapsed", False)))
        for t in summary["trials"])
    margins = summary["margins"]
    corr = summary["correlations"]
    return {
        "seed": int(summary["seed"]),
        "converged": bool(summary["converged"]),
        "trials_run": len(trials),
        "iterations": trials[-1].iterations if trials else 0,
        "trial_summaries": trials,
        "margin_error": _number(summary["average_margin"]["target_units_error"]),
        "corr_error": _number(corr["target_units_error"]),
        "target_margin_errors": np.array([_number(m["target_units_error"]) for m in margins]),
        "standardized_margin_errors": np.array([_number(m["standardized_error"]) for m in margins]),
        "standardized_margin_error": _number(summary["average_margin"]["standardized_error"]),
        "standardized_corr_error": _number(corr["standardized_error"]),
        "margin_bounds": np.array([_number(m["bound"]) for m in margins]),
        "corr_bound_in_force": _number(corr["bound"]),
        "threads_used": int(summary["threads"]),
        "elapsed": _number(summary["seconds"]),
        "summary": summary,
    }
