"""Runs of the qelgen program, by their former home: the names of the
modules that now hold them (options, program, run_files, result, errors,
generation, pool), importable from here as before."""

from .errors import BinaryNotFoundError, ConvergenceWarning, NotPositiveDefinite, QelgenError, RunTimeout
from .generation import generate, replicate
from .options import MAX_SEED, RootSeed, RunOptions, SeedLike, available_cores, program_seed, root_seed
from .pool import JobError, JobOutcome, JobsFailed, generate_many, pool_threads
from .program import ENV_BINARY, INSTALLED_BINARY, SOURCE_TREE_BINARY, find_binary, quiet_runs
from .result import Result, TrialSummary, default_names
from .run_files import DATA_FILE, NPY_FILE, PROBS_FILE, START_FILE, SUMMARY_FILE

__all__ = [
    "BinaryNotFoundError",
    "ConvergenceWarning",
    "DATA_FILE",
    "ENV_BINARY",
    "INSTALLED_BINARY",
    "JobError",
    "JobOutcome",
    "JobsFailed",
    "MAX_SEED",
    "NPY_FILE",
    "NotPositiveDefinite",
    "PROBS_FILE",
    "QelgenError",
    "Result",
    "RootSeed",
    "RunOptions",
    "RunTimeout",
    "SOURCE_TREE_BINARY",
    "START_FILE",
    "SUMMARY_FILE",
    "SeedLike",
    "TrialSummary",
    "available_cores",
    "default_names",
    "find_binary",
    "generate",
    "generate_many",
    "pool_threads",
    "program_seed",
    "quiet_runs",
    "replicate",
    "root_seed",
]
