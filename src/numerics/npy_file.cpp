#include "numerics/npy_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

std::string npyHeader(int rows, int columns) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                     ", " + std::to_string(columns) + "), }";
  // magic (6) + version (2) + length (2) + dictionary + newline
  const std::size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string header = "\x93NUMPY";
  header += '\x01';
  header += '\x00';
  header += static_cast<char>(dict.size() & 0xff);
  header += static_cast<char>((dict.size() >> 8) & 0xff);
  return header + dict;
}

namespace {

[[noreturn]] void failWriting(const std::string& name, const std::string& temporary) {
  if (!temporary.empty()) std::remove(temporary.c_str());
  throw Failure(messageText("\nERROR while writing output file ", name, "\n"));
}

// The 8 bytes of value, least significant first, whatever the host's order.
void appendLittleEndian(std::vector<char>& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int k = 0; k < 8; k++) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
}

}  // namespace

void writeNpyFile(const std::string& name, const Matrix& source) {
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string temporary = directory + "." + base + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) failWriting(name, "");
  // The mode a file created plainly gets, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    failWriting(name, temporary);
  }
  const int rows = source.rows();
  const int columns = source.columns();
  const std::string header = npyHeader(rows, columns);
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  std::vector<char> buffer;
  buffer.reserve(static_cast<std::size_t>(columns) * 8);
  for (int i = 0; ok && i < rows; i++) {
    buffer.clear();
    for (int j = 0; j < columns; j++) appendLittleEndian(buffer, source(i, j));
    ok = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
  }
  ok = std::fclose(file) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), name.c_str()) != 0) failWriting(name, temporary);
}
