// Fuzz target of the matrix reader: any file either ends the program with an
// ERROR message and status 1, or yields a matrix of the header's shape with
// finite values that reads the same into storage of that shape.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "fuzz_support.hpp"
#include "numerics/functions.hpp"

namespace {

bool sameValues(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
  for (int i = 0; i < a.rows(); i++)
    for (int j = 0; j < a.columns(); j++)
      if (a(i, j) != b(i, j)) return false;
  return true;
}

// Fills the matrix's own storage (plain loops: g++ misreads Blitz++'s
// expression assignment on a fresh array as an overflow).
void fill(Matrix& m, double value) { std::fill(m.data(), m.data() + m.numElements(), value); }

// A header such as 2000000000 0 is a valid, empty matrix; the reader's loop
// over its rows vanishes in an optimized build but costs seconds under the
// fuzzer's instrumentation, so such inputs are skipped.
bool emptyButHuge(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  int rows = 0;
  int columns = 0;
  if (!(in >> rows >> columns)) return false;
  return (rows == 0 || columns == 0) && std::max(rows, columns) > 65536;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (emptyButHuge(data, size)) return 0;
  const std::string file = fuzz::writeScratchFile("matrix.txt", data, size);

  Matrix read;
  const fuzz::Outcome first = fuzz::capture([&] { readFromFile(read, file.c_str()); });
  if (first.ended) {
    fuzz::expectCleanFailure(first, "matrix reader");
    return 0;
  }
  fuzz::check(first.err.empty(), "reading into an empty matrix printed a message");
  fuzz::check(read.rows() >= 0 && read.columns() >= 0, "negative shape");
  // Every value takes at least one character of the file.
  fuzz::check(static_cast<size_t>(read.rows()) * read.columns() <= size, "more values than bytes");
  for (int i = 0; i < read.rows(); i++)
    for (int j = 0; j < read.columns(); j++)
      fuzz::check(std::isfinite(read(i, j)), "a value that is not finite");

  // Same shape: written in place, so a view of the storage sees the values.
  Matrix inPlace(read.rows(), read.columns());
  fill(inPlace, 0);
  const Matrix view = inPlace;
  const fuzz::Outcome second = fuzz::capture([&] { readFromFile(inPlace, file.c_str()); });
  fuzz::check(!second.ended && second.err.empty(), "second read of a good file failed");
  fuzz::check(sameValues(view, read), "reading in place gave other values");

  // Another, non-empty shape: a warning, then the file's shape and values.
  // (Small: a header such as 100000000 0 is a valid, empty matrix.)
  const bool oneByOne = read.rows() == 1 && read.columns() == 1;
  Matrix other(oneByOne ? 2 : 1, 1);
  fill(other, 0);
  const fuzz::Outcome third = fuzz::capture([&] { readFromFile(other, file.c_str()); });
  fuzz::check(!third.ended, "third read of a good file failed");
  fuzz::check(third.err ==
                  "WARNING: readFromFile - the provided matrix has a wrong shape"
                  " -> resizing!\n",
              "resizing a non-empty matrix gave no or another warning");
  fuzz::check(sameValues(other, read), "reading with a resize gave other values");
  return 0;
}
