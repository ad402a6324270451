// The scenario matrix in NumPy's .npy format (version 1.0): float64 in
// little-endian byte order, shape scenarios x variables, by rows, every bit of
// the values.
#pragma once

#include <string>

#include "numerics/functions.hpp"

// The file's header: the magic string, the version, the header length and the
// dictionary of the array's type and shape, padded with blanks to a multiple
// of 64 bytes and ended by a newline.
std::string npyHeader(int rows, int columns);

// Writes source (one row per scenario) to fd as a .npy file; false when a
// write fails (errno tells why).
bool writeNpyLayout(int fd, const Matrix& source);
