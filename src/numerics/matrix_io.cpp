#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "numerics/functions.hpp"

namespace {

// Upper bound on the number of values a file can hold: every value takes at
// least one character. Special files (pipes, devices) have no size; they get
// a generous fixed bound so that a bogus header never allocates absurd storage.
long long maxValuesIn(const char* fileName) {
  std::error_code error;
  const std::filesystem::path path(fileName);
  if (std::filesystem::is_regular_file(path, error)) {
    const auto size = std::filesystem::file_size(path, error);
    if (!error) return static_cast<long long>(size);
  }
  return 1LL << 27;
}

[[noreturn]] void failCannotOpen(const char* fileName) {
  std::cerr << std::endl << "ERROR: Can not open datafile " << fileName << std::endl << std::endl;
  endProgram(1);
}

[[noreturn]] void failNotEnoughData(const char* fileName) {
  std::cerr << std::endl << "ERROR: Not enough data in datafile " << fileName << std::endl;
  endProgram(1);
}

[[noreturn]] void failBadDimensions(const char* fileName) {
  std::cerr << std::endl << "ERROR: Invalid dimensions in datafile " << fileName << std::endl;
  endProgram(1);
}

[[noreturn]] void failReading(const char* fileName) {
  std::cerr << std::endl << "ERROR while reading datafile " << fileName << std::endl;
  endProgram(1);
}

// Checks a header's element count against what the file can hold.
void checkDimensions(long long rows, long long columns, const char* fileName) {
  if (rows < 0 || columns < 0) failBadDimensions(fileName);
  if (rows * columns > maxValuesIn(fileName)) failBadDimensions(fileName);
}

}  // namespace

int readFromFile(Matrix& target, const char* fileName) {
  std::ifstream in(fileName);
  if (!in) failCannotOpen(fileName);
  int rows = 0;
  int columns = 0;
  if (!(in >> rows) || !(in >> columns)) failNotEnoughData(fileName);
  checkDimensions(rows, columns, fileName);

  if (target.rows() != rows || target.columns() != columns) {
    if (target.rows() * target.columns() != 0)
      std::cerr << "WARNING: readFromFile - the provided matrix has a wrong shape"
                << " -> resizing!" << std::endl;
    target.resize(rows, columns);
  }
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < columns; j++) {
      in >> target(i, j);
      if (in.fail()) failReading(fileName);
    }
  }
  return 0;
}

int readFromFile(Vector& target, const char* fileName) {
  std::ifstream in(fileName);
  if (!in) failCannotOpen(fileName);
  int size = 0;
  if (!(in >> size)) failNotEnoughData(fileName);
  checkDimensions(size, 1, fileName);

  if (static_cast<int>(target.size()) != size) {
    if (target.size() != 0)
      std::cerr << "WARNING: readFromFile - the provided vector has a wrong size"
                << " -> resizing!" << std::endl;
    target.resize(size);
  }
  for (int i = 0; i < size; i++) {
    in >> target(i);
    if (in.fail()) failReading(fileName);
  }
  return 0;
}

int writeToFile(const Matrix& source, const char* fileName, bool writeRowCount,
                bool writeColumnCount) {
  std::ofstream out(fileName);
  if (!out) {
    std::cerr << std::endl << "ERROR: Can not open output file " << fileName << std::endl;
    endProgram(1);
  }
  if (writeRowCount) out << source.rows() << std::endl;
  if (writeColumnCount) out << source.columns() << std::endl;
  for (int i = 0; i < source.rows(); i++) {
    for (int j = 0; j < source.columns(); j++) {
      if (j > 0) out << " \t";
      out << source(i, j);
    }
    out << std::endl;
  }
  out.close();
  if (out.fail()) {
    std::cerr << std::endl << "ERROR while writing output file " << fileName << std::endl;
    // A half-written file must not pass for a complete one; special files
    // such as devices are left alone.
    std::error_code error;
    if (std::filesystem::is_regular_file(fileName, error)) std::remove(fileName);
    endProgram(1);
  }
  return 0;
}

std::ostream& printMatrix(std::ostream& os, const Matrix& m) { return os << m; }

std::ostream& printVector(std::ostream& os, const Vector& v) { return os << v; }
