"""The version of qelgen, read from the project() line of the source tree's
CMakeLists.txt. An installed package carries a _version.py of its own, which
CMake writes with the version and the installed program's place.
"""

import os
import re
from pathlib import Path

CMAKE_LISTS = Path(__file__).resolve().parent.parent.parent / "CMakeLists.txt"

# In the source tree the program is found in build/ instead (program.py).
INSTALLED_BINARY = None


def _project_version(cmake_lists: "str | os.PathLike[str]" = CMAKE_LISTS) -> str:
    try:
        text = Path(cmake_lists).read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    match = re.search(r"^\s*project\s*\(\s*qelgen\b[^)]*?\bVERSION\s+([0-9][0-9.]*)", text,
                      re.MULTILINE | re.IGNORECASE)
    return match.group(1) if match else "0+unknown"


__version__ = _project_version()
