/*
 * Serializes a matrix into one byte buffer that starts with the header, then holds the values row
 * by row, and is written out whenever a block fills. The first failed write ends the work with
 * errno still set.
 */
#include "numerics/npy_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

std::string npyHeader(int rows, int columns) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                     ", " + std::to_string(columns) + "), }";
  // magic (6) + version (2) + length (2) + dictionary + newline
  const std::size_t unpadded = 10 + dict.size() + 1;
  // For 3 x 2 the dictionary has 59 characters, so unpadded is 70, 58 blanks follow and the header
  // totals 128 bytes; the outer remainder adds none at an exact multiple.
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string header = "\x93NUMPY";
  header += '\x01';
  // Appended as a char, since a string literal would end at its zero byte and add nothing.
  header += '\x00';
  header += static_cast<char>(dict.size() & 0xff);
  header += static_cast<char>((dict.size() >> 8) & 0xff);
  return header + dict;
}

namespace {

// The 8 bytes of value, least significant first, whatever the host's order.
void appendLittleEndian(std::vector<char>& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int k = 0; k < 8; k++) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
}

// Writes all of the bytes; false when a write fails.
bool writeAll(int fd, const std::vector<char>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t done = write(fd, bytes.data() + written, bytes.size() - written);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the next one resumes after them.
    written += static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

bool writeNpyLayout(int fd, const Matrix& source) {
  const int rows = source.rows();
  const int columns = source.columns();
  const std::string header = npyHeader(rows, columns);
  std::vector<char> buffer(header.begin(), header.end());
  // Rows gathered into blocks of about a megabyte.
  const std::size_t blockBytes = std::size_t(1) << 20;
  // Checked only between rows, the buffer can pass blockBytes by up to one row.
  buffer.reserve(std::max(blockBytes, buffer.size()) + static_cast<std::size_t>(columns) * 8);
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < columns; j++) appendLittleEndian(buffer, source(i, j));
    if (buffer.size() >= blockBytes) {
      if (!writeAll(fd, buffer)) return false;
      buffer.clear();
    }
  }
  // The remainder, or the header alone when there are no rows.
  return writeAll(fd, buffer);
}
