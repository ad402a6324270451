/*
 * Lays out a matrix as one header and then its rows, each gathered in a reused buffer; the first
 * short write ends the loop and the callback returns false to writeFileReplacing.
 */
#include "numerics/npy_file.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "numerics/file_replace.hpp"

std::string npyHeader(int rows, int columns) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                     ", " + std::to_string(columns) + "), }";
  // magic (6) + version (2) + length (2) + dictionary + newline
  const std::size_t unpadded = 10 + dict.size() + 1;
  // A 3 x 2 matrix has a 59-character dictionary: unpadded is 70, so 58 blanks bring the header to
  // 128. The outer remainder adds none when unpadded is already a multiple.
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string header = "\x93NUMPY";
  header += '\x01';
  // Appended as a char, since a zero inside a string literal would end it.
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

}  // namespace

void writeNpyFile(const std::string& name, const Matrix& source) {
  writeFileReplacing(name, [&source](std::FILE* file) {
    const int rows = source.rows();
    const int columns = source.columns();
    const std::string header = npyHeader(rows, columns);
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    std::vector<char> buffer;
    buffer.reserve(static_cast<std::size_t>(columns) * 8);
    for (int i = 0; ok && i < rows; i++) {
      buffer.clear();
      for (int j = 0; j < columns; j++) appendLittleEndian(buffer, source(i, j));
      // With no columns, 0 bytes are asked for and written, so ok stays true.
      ok = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
    }
    return ok;
  });
}
