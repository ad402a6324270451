"""Shared fixtures: the package from this source tree and the real binary."""

import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPO = PYTHON_DIR.parent
EXAMPLES = REPO / "examples"

sys.path.insert(0, str(PYTHON_DIR))

# Every run of the tests uses the binary the build produced (or the one
# QELGEN_BIN names); worker processes inherit the variable.
os.environ.setdefault("QELGEN_BIN", str(REPO / "build" / "qelgen"))

import qelgen  # noqa: E402,F401  (the package of this tree, first)
from qelgen import files  # noqa: E402


@pytest.fixture(scope="session")
def binary():
    path = os.environ["QELGEN_BIN"]
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"no qelgen binary at {path}: build it first (cmake --build build --target qelgen)")
    return path


@pytest.fixture(scope="session")
def mixed_targets():
    """The eight margins and the correlations of examples/mixed."""
    margins = files.read_margins(str(EXAMPLES / "mixed"))
    corr = files.read_matrix(str(EXAMPLES / "mixed" / files.CORRS_FILE))
    return margins, corr


@pytest.fixture
def run_dir(tmp_path):
    """Copies an example directory into a scratch directory."""

    def copy(name):
        target = tmp_path / name
        shutil.copytree(EXAMPLES / name, target)
        return target

    return copy


def run_program(binary, directory, *args):
    import subprocess

    return subprocess.run([binary, *map(str, args)], cwd=directory, capture_output=True, text=True)


def write_targets(directory, margins_text, corr):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / files.MARGINS_FILE).write_text(margins_text)
    files.write_matrix(directory / files.CORRS_FILE, np.asarray(corr, dtype=float))
    return directory
