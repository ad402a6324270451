"""Reading the program's files as the program reads them."""

import numpy as np
import pytest

from qelgen import files


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2 3\n1 2 3\n4 5 6\n7 8\n", [[1, 2, 3], [4, 5, 6]]),  # the rest is never read
        ("2\n2\n1 0.5\n0.5 1 notes after the data", [[1, 0.5], [0.5, 1]]),
        ("1 2 -1.5e-3 +.25", [[-0.0015, 0.25]]),
    ],
)
def test_matrix_layout(tmp_path, text, expected):
    (tmp_path / "m.txt").write_text(text)
    assert np.array_equal(files.read_matrix(str(tmp_path / "m.txt")), expected)


@pytest.mark.parametrize(
    "text, match",
    [
        ("2.0 2 1 0 0 1", "counts are missing"),  # the count ends at the point
        ("2 2 1 2 3", "value 4 of 4"),
        ("2", "counts are missing"),
        ("2 2 1 x 0 1", "value 2 of 4"),
    ],
)
def test_matrix_layout_failures(tmp_path, text, match):
    (tmp_path / "m.txt").write_text(text)
    with pytest.raises(files.FormatError, match=match):
        files.read_matrix(str(tmp_path / "m.txt"))


def test_output_file_with_any_digits(tmp_path):
    # Six significant digits as a rule, more in places; nan and inf as the
    # stream writes them.
    (tmp_path / "out.txt").write_text("3\n0.5 \t1e-07\n0.333333 \t12.3456789012\n-nan \tinf\n")
    values = files.read_output(str(tmp_path / "out.txt"), 2)
    assert values.shape == (3, 2) and values.dtype == np.float64
    assert values[1, 1] == 12.3456789012 and np.isnan(values[2, 0]) and np.isinf(values[2, 1])


def test_output_file_that_is_cut_short(tmp_path):
    (tmp_path / "out.txt").write_text("3\n1 2\n3 4\n")
    with pytest.raises(files.FormatError, match="3 scenarios announced, 2 found"):
        files.read_output(str(tmp_path / "out.txt"))


def test_written_numbers_read_back_exactly(tmp_path):
    matrix = np.array([[1.0, 1 / 3], [1 / 3, 1.0]]) * np.pi
    files.write_matrix(tmp_path / "m.txt", matrix)
    assert np.array_equal(files.read_matrix(str(tmp_path / "m.txt")), matrix)
