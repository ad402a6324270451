// Fuzz target of the vector reader: any file either ends the program with an
// ERROR message and status 1, or yields a vector of the header's size with
// finite values that reads the same into storage of that size.
#include <algorithm>
#include <cmath>

#include "fuzz_support.hpp"
#include "numerics/functions.hpp"

namespace {

bool sameValues(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < static_cast<int>(a.size()); i++)
    if (a(i) != b(i)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzz::writeScratchFile("vector.txt", data, size);

  Vector read;
  const fuzz::Outcome first = fuzz::capture([&] { readFromFile(read, file.c_str()); });
  if (first.ended) {
    fuzz::expectCleanFailure(first, "vector reader");
    return 0;
  }
  fuzz::check(first.err.empty(), "reading into an empty vector printed a message");
  // Every value takes at least one character of the file.
  fuzz::check(static_cast<size_t>(read.size()) <= size, "more values than bytes");
  for (int i = 0; i < static_cast<int>(read.size()); i++)
    fuzz::check(std::isfinite(read(i)), "a value that is not finite");

  // Same size: written in place, so a view of the storage sees the values.
  Vector inPlace(read.size());
  std::fill(inPlace.data(), inPlace.data() + inPlace.numElements(), 0.0);
  const Vector view = inPlace;
  const fuzz::Outcome second = fuzz::capture([&] { readFromFile(inPlace, file.c_str()); });
  fuzz::check(!second.ended && second.err.empty(), "second read of a good file failed");
  fuzz::check(sameValues(view, read), "reading in place gave other values");

  // Another, non-empty size: a warning, then the file's size and values.
  Vector other(read.size() == 1 ? 2 : 1);
  std::fill(other.data(), other.data() + other.numElements(), 0.0);
  const fuzz::Outcome third = fuzz::capture([&] { readFromFile(other, file.c_str()); });
  fuzz::check(!third.ended, "third read of a good file failed");
  fuzz::check(third.err ==
                  "WARNING: readFromFile - the provided vector has a wrong size"
                  " -> resizing!\n",
              "resizing a non-empty vector gave no or another warning");
  fuzz::check(sameValues(other, read), "reading with a resize gave other values");
  return 0;
}
