"""The failures and warnings of runs of the qelgen program."""

from __future__ import annotations

from typing import Any, List, Optional


class QelgenError(RuntimeError):
    """The program ended with a failure; ``message`` is its own message."""

    def __init__(self, message: str, returncode: Optional[int] = 1, command: Optional[List[str]] = None,
                 stdout: str = "", stderr: str = ""):
        super().__init__(message)
        self.message = message
        self.returncode = returncode
        self.command = command
        self.stdout = stdout
        self.stderr = stderr

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.returncode, self.command, self.stdout, self.stderr))

    @property
    def log(self) -> str:
        """The program's whole output of the run: its standard output, then
        its standard error."""
        return "".join(text if text.endswith("\n") else text + "\n" for text in (self.stdout, self.stderr) if text)


class NotPositiveDefinite(QelgenError):
    """The target correlation matrix is not positive definite: the
    program's Cholesky factorization would fail, so it is not run.
    ``check_report`` is the CheckReport of ``qelgen.check`` on the targets
    (``check_report.nearest`` the nearest correlation matrix)."""

    def __init__(self, message: str, check_report: Any = None):
        super().__init__(message, returncode=None)
        self.check_report = check_report

    def __reduce__(self) -> Any:
        return (type(self), (self.message, self.check_report))


class BinaryNotFoundError(FileNotFoundError):
    """No qelgen program was found; the message says where we looked."""


class ConvergenceWarning(UserWarning):
    """No trial of a run met the error bounds."""


class RunTimeout(QelgenError):
    """The program's run took longer than its ``timeout`` and was ended."""
