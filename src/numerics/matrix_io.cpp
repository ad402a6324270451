#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "numerics/functions.hpp"
#include "numerics/general_format.hpp"
#include "numerics/output_file.hpp"
#include "numerics/parallel.hpp"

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

// Length of the number at the start of text as the stream's extraction of a
// double takes it: an optional sign, digits with an optional fraction (one
// digit at least), then an optional exponent with one digit at least. 0 when
// text does not start as a number.
std::size_t numberLength(const std::string& text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) at++;
  std::size_t mantissaDigits = digits();
  if (at < text.size() && text[at] == '.') {
    at++;
    mantissaDigits += digits();
  }
  if (mantissaDigits == 0) return 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    at++;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) at++;
    if (digits() == 0) return 0;  // the stream fails on an exponent without digits
  }
  return at;
}

// Opens fileName for reading, past a byte-order mark; a directory or a file
// that cannot be opened ends the program.
void openDatafile(std::ifstream& in, const char* fileName);

[[noreturn]] void failNotANumber(const char* fileName, const std::string& entry,
                                 const std::string& token) {
  throw Failure(messageText("\nERROR while reading datafile ", fileName, " [", entry, ": '", token,
                            "' is not a number]\n"));
}

[[noreturn]] void failCannotOpen(const char* fileName) {
  throw Failure(messageText("\nERROR: Can not open datafile ", fileName, "\n\n"));
}

[[noreturn]] void failNotEnoughData(const char* fileName) {
  throw Failure(messageText("\nERROR: Not enough data in datafile ", fileName, "\n"));
}

[[noreturn]] void failBadDimensions(const char* fileName) {
  throw Failure(messageText("\nERROR: Invalid dimensions in datafile ", fileName, "\n"));
}

[[noreturn]] void failReading(const char* fileName) {
  throw Failure(messageText("\nERROR while reading datafile ", fileName, "\n"));
}

void openDatafile(std::ifstream& in, const char* fileName) {
  std::error_code error;
  if (std::filesystem::is_directory(fileName, error)) {
    throw Failure(
        messageText("\nERROR: Can not open datafile ", fileName, " - it is a directory\n\n"));
  }
  in.open(fileName);
  if (!in) failCannotOpen(fileName);
  skipByteOrderMark(in);
}

// Reads one value of a datafile; entry names it in a message.
template <typename Entry>
void readValue(std::istream& in, double& value, const char* fileName, Entry entry) {
  std::string token;
  switch (readNumber(in, value, token)) {
    case NumberToken::number:
      return;
    case NumberToken::trailing:
      failNotANumber(fileName, entry(), token);
    case NumberToken::tooLong:
      throw Failure(messageText("\nERROR while reading datafile ", fileName, " [", entry(), ": ",
                                tooLongForANumber(), "]\n"));
    case NumberToken::none:
      break;
  }
  failReading(fileName);
}

// Checks a header's element count against what the file can hold.
void checkDimensions(long long rows, long long columns, const char* fileName) {
  if (rows < 0 || columns < 0) failBadDimensions(fileName);
  if (rows * columns > maxValuesIn(fileName)) failBadDimensions(fileName);
}

// The writer formats rows in blocks of at most this many bytes, several
// blocks at once on the threads, and writes the blocks in order.
constexpr std::size_t blockBytes = std::size_t(1) << 18;
// Blocks in formatting or waiting to be written, per thread.
constexpr long long blocksPerThread = 4;
// Room for a value in the general format: a sign, 17 digits, the point and
// an exponent such as "e-308" take at most 24 characters, and formatGeneral
// may write some bytes past them.
constexpr std::size_t maxValueChars = maxGeneralRoom;
constexpr char separator[] = " \t";
constexpr std::size_t separatorChars = sizeof(separator) - 1;
// Formatting one value costs about as much as a hundred multiply-adds.
constexpr long long formatWorkPerValue = 100;
// Fewer values than this (some 15 ms of formatting on one thread) are written
// by one thread: the threads of the pipeline wait for the one that writes,
// and on a busy machine a writer that loses its core holds up all of them for
// longer than the formatting of a small output takes.
constexpr long long minThreadedValues = 1LL << 19;

// The stream's default output is the general notation with six significant
// digits; columns that need more get more (see columnPrecision).
constexpr int defaultPrecision = 6;
// Enough to tell every two doubles apart.
constexpr int maxPrecision = 17;

// As std::to_chars writes it in the general format with that precision.
char* formatValue(char* at, double value, int precision) {
  return formatGeneral(at, value, precision);
}

// Formats rows [first, last) into bytes, column j with precisions[j]
// significant digits; returns the number of bytes.
std::size_t formatRows(char* bytes, const Matrix& source, const std::vector<int>& precisions,
                       long long first, long long last) {
  const int columns = source.columns();
  const int rows = static_cast<int>(last - first);
  // The scenario matrix comes by columns (one variable's values adjacent):
  // the rows of the block are first gathered column by column, each column's
  // run of values read in order, rather than a value from every column for
  // each row.
  std::vector<double> gathered;
  const double* values = nullptr;
  if (columns > 1 && source.stride(1) != 1 && rows > 1) {
    gathered.resize(static_cast<std::size_t>(rows) * columns);
    for (int j = 0; j < columns; j++) {
      const double* column = &source(static_cast<int>(first), j);
      const auto step = source.stride(0);
      for (int r = 0; r < rows; r++)
        gathered[static_cast<std::size_t>(r) * columns + j] = column[r * step];
    }
    values = gathered.data();
  }
  char* at = bytes;
  for (int r = 0; r < rows; r++) {
    const int i = static_cast<int>(first) + r;
    for (int j = 0; j < columns; j++) {
      if (j > 0) at = std::copy(separator, separator + separatorChars, at);
      const double value =
          values != nullptr ? values[static_cast<std::size_t>(r) * columns + j] : source(i, j);
      at = formatValue(at, value, precisions[j]);
    }
    *at++ = '\n';
  }
  return static_cast<std::size_t>(at - bytes);
}

// Six significant digits, unless they would lose the column's spread: with
// m the largest absolute value and sd the standard deviation of the column
// (sums in row order, every row weighing alike), ceil(log10(m / sd)) + 4
// digits when that is more, at most 17. A column of equal values keeps six,
// whatever the rounding of its mean.
int columnPrecision(const Matrix& source, int j) {
  const int rows = source.rows();
  if (rows == 0) return defaultPrecision;
  const double first = source(0, j);
  double largest = 0;
  double sum = 0;
  bool allEqual = true;
  for (int s = 0; s < rows; s++) {
    const double x = source(s, j);
    largest = std::max(largest, std::fabs(x));
    sum += x;
    allEqual = allEqual && x == first;
  }
  if (allEqual) return defaultPrecision;
  const double mean = sum / rows;
  double squares = 0;
  for (int s = 0; s < rows; s++) {
    const double deviation = source(s, j) - mean;
    squares += deviation * deviation;
  }
  const double sd = std::sqrt(squares / rows);
  if (!(sd > 0) || !(largest > 0)) return defaultPrecision;
  const double digits = std::ceil(std::log10(largest / sd)) + 4;
  if (digits >= maxPrecision) return maxPrecision;
  return digits > defaultPrecision ? static_cast<int>(digits) : defaultPrecision;
}

std::vector<int> columnPrecisions(const Matrix& source) {
  const int columns = source.columns();
  std::vector<int> precisions(static_cast<std::size_t>(columns));
  // Columns are independent; each one's sums keep their order.
  parallelFor(columns, 3LL * source.rows() * columns,
              [&](int j) { precisions[j] = columnPrecision(source, j); });
  return precisions;
}

// Starts the disk writes of a regular file's dirty pages every few megabytes
// as its blocks are written, so that they go on while later blocks are
// formatted and the file's closing sync finds little left to write. A hint
// only: the sync that makes the file durable stays with the caller.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {
    struct stat status;
    regular_ = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  }
  void written(std::size_t count) {
    if (!regular_) return;
    pending_ += count;
    if (pending_ < hintBytes) return;
    pending_ = 0;
#ifdef __linux__
    // Every dirty page of the file, without waiting for any of them.
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

 private:
  static constexpr std::size_t hintBytes = std::size_t(8) << 20;
  int fd_;
  bool regular_ = false;
  std::size_t pending_ = 0;
};

// Blocks formatted on several threads and written in order: each thread
// takes the next block, formats it into the ring slot of that block, and then
// writes the blocks that are ready in order unless another thread is at it.
// A slot is reused only once its block is written, so no thread waits for
// another unless the writes fall a whole ring behind.
class BlockPipeline {
 public:
  BlockPipeline(int fd, long long blocks, long long slots, std::size_t bytesPerBlock)
      : fd_(fd), blocks_(blocks), slots_(static_cast<std::size_t>(slots)), writeBehind_(fd) {
    for (Slot& slot : slots_) slot.bytes.reset(new char[bytesPerBlock]);
  }

  // Runs on every thread; format(block, bytes) fills bytes and returns the
  // length.
  template <typename Format>
  void work(Format format) {
    for (;;) {
      const long long block = nextBlock_.fetch_add(1);
      if (block >= blocks_ || failed_.load()) return;
      Slot& slot = slotOf(block);
      while (written_.load() <= block - static_cast<long long>(slots_.size())) {
        if (failed_.load()) return;
        std::this_thread::yield();
      }
      slot.length = format(block, slot.bytes.get());
      slot.ready.store(block);
      writeReady();
    }
  }

  bool failed() const { return failed_.load(); }
  // The errno of the write that failed (set on the thread that wrote).
  int error() const { return error_.load(); }

 private:
  struct Slot {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
    std::atomic<long long> ready{-1};  // the block the slot holds, once formatted
  };

  Slot& slotOf(long long block) { return slots_[static_cast<std::size_t>(block) % slots_.size()]; }

  // Whoever finds no other thread writing writes every block that is ready,
  // in order. A thread that finds a writer busy leaves its block to it: the
  // writer looks again for a ready block after it has stopped.
  void writeReady() {
    while (!writerBusy_.exchange(true)) {
      long long next = written_.load();
      while (next < blocks_ && !failed_.load() && slotOf(next).ready.load() == next) {
        const Slot& slot = slotOf(next);
        if (!writeAllBytes(fd_, slot.bytes.get(), slot.length)) {
          error_.store(errno);
          failed_.store(true);
        }
        writeBehind_.written(slot.length);
        written_.store(++next);
      }
      writerBusy_.store(false);
      if (next >= blocks_ || failed_.load() || slotOf(next).ready.load() != next) return;
    }
  }

  const int fd_;
  const long long blocks_;
  std::vector<Slot> slots_;
  std::atomic<long long> nextBlock_{0};
  std::atomic<long long> written_{0};  // blocks written, all in order
  std::atomic<bool> failed_{false};
  std::atomic<int> error_{0};
  std::atomic<bool> writerBusy_{false};
  WriteBehind writeBehind_;  // used by the thread that writes
};

// The rows of source in blocks of rowsPerBlock rows, each block held in at
// most bytesPerBlock bytes.
bool writeRows(int fd, const Matrix& source, long long rowsPerBlock, std::size_t bytesPerBlock) {
  const long long rows = source.rows();
  const long long blocks = (rows + rowsPerBlock - 1) / rowsPerBlock;
  const std::vector<int> precisions = columnPrecisions(source);
  auto format = [&](long long block, char* bytes) {
    return formatRows(bytes, source, precisions, block * rowsPerBlock,
                      std::min(rows, (block + 1) * rowsPerBlock));
  };

  const long long values = rows * source.columns();
  if (values < minThreadedValues || !worthThreads(values * formatWorkPerValue)) {
    std::unique_ptr<char[]> bytes(new char[bytesPerBlock]);
    WriteBehind writeBehind(fd);
    for (long long block = 0; block < blocks; block++) {
      const std::size_t length = format(block, bytes.get());
      if (!writeAllBytes(fd, bytes.get(), length)) return false;
      writeBehind.written(length);
    }
    return true;
  }
  BlockPipeline pipeline(fd, blocks, blocksPerThread * omp_get_max_threads(), bytesPerBlock);
  // Not a loop over independent elements: the threads take blocks from one
  // pipeline that writes them in order as they come.
#pragma omp parallel
  pipeline.work(format);
  if (!pipeline.failed()) return true;
  errno = pipeline.error();
  return false;
}

}  // namespace

bool writeMatrixLayout(int fd, const Matrix& source, bool writeRowCount, bool writeColumnCount) {
  std::string head;
  if (writeRowCount) head += std::to_string(source.rows()) + '\n';
  if (writeColumnCount) head += std::to_string(source.columns()) + '\n';
  if (!writeAllBytes(fd, head.data(), head.size())) return false;
  if (source.rows() == 0) return true;

  const std::size_t rowBound =
      static_cast<std::size_t>(source.columns()) * (maxValueChars + separatorChars) + 1;
  // Blocks small enough that every thread gets several, none above blockBytes.
  const long long rows = source.rows();
  const long long parts = blocksPerThread * omp_get_max_threads();
  const long long rowsPerBlock = std::max(
      1LL, std::min(static_cast<long long>(blockBytes / rowBound), (rows + parts - 1) / parts));
  return writeRows(fd, source, rowsPerBlock, static_cast<std::size_t>(rowsPerBlock) * rowBound);
}

TokenRead readToken(std::istream& in, std::string& token, std::size_t maxLength) {
  token.clear();
  const std::istream::sentry blanksSkipped(in);
  if (!blanksSkipped) return TokenRead::none;
  std::streambuf* buffer = in.rdbuf();
  const std::ctype<char>& kinds = std::use_facet<std::ctype<char>>(in.getloc());
  for (;;) {
    const int c = buffer->sgetc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    if (kinds.is(std::ctype_base::space, static_cast<char>(c))) break;
    if (token.size() > maxLength) return TokenRead::tooLong;
    token.push_back(static_cast<char>(c));
    buffer->sbumpc();
  }
  if (token.empty()) {
    in.setstate(std::ios::failbit);
    return TokenRead::none;
  }
  return token.size() > maxLength ? TokenRead::tooLong : TokenRead::word;
}

bool readCount(std::istream& in, int& value) {
  // More digits than this are beyond an int whatever they are, but for
  // leading zeros, which no count needs.
  constexpr int maxDigits = 18;
  const std::istream::sentry blanksSkipped(in);
  if (!blanksSkipped) return false;
  std::streambuf* buffer = in.rdbuf();
  const int eof = std::char_traits<char>::eof();
  bool negative = false;
  int c = buffer->sgetc();
  if (c == '+' || c == '-') {
    negative = c == '-';
    buffer->sbumpc();
    c = buffer->sgetc();
  }
  long long number = 0;
  int digits = 0;
  for (; c >= '0' && c <= '9'; c = buffer->sgetc()) {
    if (++digits > maxDigits) break;
    number = number * 10 + (c - '0');
    buffer->sbumpc();
  }
  if (c == eof) in.setstate(std::ios::eofbit);
  if (negative) number = -number;
  if (digits == 0 || digits > maxDigits || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    in.setstate(std::ios::failbit);
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

std::string tooLongForANumber() {
  return "a word of more than " + std::to_string(maxNumberLength) + " characters is not a number";
}

NumberToken readNumber(std::istream& in, double& value, std::string& token) {
  switch (readToken(in, token, maxNumberLength)) {
    case TokenRead::word:
      break;
    case TokenRead::none:
      return NumberToken::none;
    case TokenRead::tooLong:
      return NumberToken::tooLong;
  }
  const std::size_t length = numberLength(token);
  if (length == 0) return NumberToken::none;
  // The text is a number as far as it goes, so strtod reads just that far.
  const double x = length == token.size() ? std::strtod(token.c_str(), nullptr)
                                          : std::strtod(token.substr(0, length).c_str(), nullptr);
  if (std::isinf(x)) return NumberToken::none;  // beyond the doubles, as the stream fails
  if (length != token.size()) return NumberToken::trailing;
  value = x;
  return NumberToken::number;
}

void skipByteOrderMark(std::istream& in) {
  static const char mark[] = "\xEF\xBB\xBF";
  for (int k = 0; k < 3; k++) {
    if (in.peek() != static_cast<unsigned char>(mark[k])) {
      // Only a whole mark is skipped; a part of one is given back.
      for (int j = k - 1; j >= 0; j--) in.putback(mark[j]);
      return;
    }
    in.get();
  }
}

int readFromFile(Matrix& target, const char* fileName) {
  std::ifstream in;
  openDatafile(in, fileName);
  int rows = 0;
  int columns = 0;
  if (!readCount(in, rows) || !readCount(in, columns)) failNotEnoughData(fileName);
  checkDimensions(rows, columns, fileName);

  if (target.rows() != rows || target.columns() != columns) {
    if (target.rows() * target.columns() != 0)
      std::cerr << "WARNING: readFromFile - the provided matrix has a wrong shape"
                << " -> resizing!" << std::endl;
    target.resize(rows, columns);
  }
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < columns; j++) {
      readValue(in, target(i, j), fileName, [i, j] {
        return "row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1);
      });
    }
  }
  return 0;
}

int readFromFile(Vector& target, const char* fileName) {
  std::ifstream in;
  openDatafile(in, fileName);
  int size = 0;
  if (!readCount(in, size)) failNotEnoughData(fileName);
  checkDimensions(size, 1, fileName);

  if (static_cast<int>(target.size()) != size) {
    if (target.size() != 0)
      std::cerr << "WARNING: readFromFile - the provided vector has a wrong size"
                << " -> resizing!" << std::endl;
    target.resize(size);
  }
  for (int i = 0; i < size; i++)
    readValue(in, target(i), fileName, [i] { return "value " + std::to_string(i + 1); });
  return 0;
}

int writeToFile(const Matrix& source, const char* fileName, bool writeRowCount,
                bool writeColumnCount) {
  openOutputFile(fileName).commit(source, writeRowCount, writeColumnCount);
  return 0;
}

std::ostream& printMatrix(std::ostream& os, const Matrix& m) { return os << m; }

std::ostream& printVector(std::ostream& os, const Vector& v) { return os << v; }
