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

// Writes source (one row per scenario) to a new temporary file in the
// directory of name and renames it over name once it is complete, so that a
// reader of the name sees the whole file or none. A failure ends the program
// with "ERROR while writing output file " and the name; the temporary file is
// removed and an existing file of the name is left untouched.
void writeNpyFile(const std::string& name, const Matrix& source);
