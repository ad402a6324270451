"""One version everywhere: the project() line of CMakeLists.txt, the program's
usage banner, the manual page and the package's __version__."""

import re
import subprocess
from pathlib import Path

import pytest

import qelgen
from qelgen import _version

from conftest import REPO


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(qelgen VERSION ([0-9.]+)", text, re.MULTILINE).group(1)


def test_package_version_is_the_projects():
    assert qelgen.__version__ == project_version()


@pytest.mark.parametrize("text, expected", [
    ("project(qelgen VERSION 0.2 LANGUAGES CXX)\n", "0.2"),
    ("cmake_minimum_required(VERSION 3.18)\nproject(qelgen\n  VERSION 1.10.3\n  LANGUAGES CXX)\n", "1.10.3"),
    ("cmake_minimum_required(VERSION 3.18)\nproject(qelgen LANGUAGES CXX)\n", "0+unknown"),
])
def test_version_read_from_cmake_lists(tmp_path, text, expected):
    # The minimum CMake version is not the project's.
    (tmp_path / "CMakeLists.txt").write_text(text)
    assert _version._project_version(tmp_path / "CMakeLists.txt") == expected


def test_version_without_cmake_lists(tmp_path):
    assert _version._project_version(tmp_path / "CMakeLists.txt") == "0+unknown"


def test_usage_banner_carries_the_version(binary, tmp_path):
    run = subprocess.run([binary], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 1
    banner = run.stdout.splitlines()[1]
    assert banner == f"qelgen {project_version()} - scenario generation by the QEL moment-matching heuristic"


def test_manual_page_carries_the_version(binary):
    # The page CMake configured next to the program.
    page = Path(binary).parent / "man" / "qelgen.1"
    if not page.is_file():
        pytest.skip(f"no configured manual page at {page}")
    header = next(line for line in page.read_text().splitlines() if line.startswith(".TH "))
    assert f'"qelgen {project_version()}"' in header
