/*
 * Lets fuzz targets call readers repeatedly in one process, turning a thrown Failure into an
 * Outcome and undoing the changes made to streams and working directory. Captured text goes to
 * string buffers, except that of printf, which passes through a file in the scratch directory.
 * That directory is made on first request, and its path is shared by the capture, file and
 * directory helpers. Broken expectations end in abort, so the fuzzer sees a crash.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "numerics/functions.hpp"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

// An empty path means that no directory exists yet. scratchDir constructs this static before it
// registers the exit handler, so the string is still alive when the handler runs.
std::string& scratchPath() {
  static std::string path;
  return path;
}

void removeScratchDir() {
  std::error_code ignored;
  if (!scratchPath().empty()) fs::remove_all(scratchPath(), ignored);
}

bool isWarningLine(const std::string& line) {
  return line.empty() || line.compare(0, 7, "WARNING") == 0 || line.compare(0, 7, "Warning") == 0 ||
         line.compare(0, 2, "  ") == 0;
}

// The text from the first line that is not a warning on.
std::string afterWarnings(const std::string& text) {
  // For "WARNING: a\n  b\nERROR: c", start moves from 0 to 11 to 15, and the text from "ERROR" on
  // is returned.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!isWarningLine(text.substr(start, end - start))) break;
    start = end + 1;
  }
  // After a last line without a newline, start is one past the size, where substr would throw.
  return start < text.size() ? text.substr(start) : std::string();
}

bool startsWithError(const std::string& text) {
  const std::size_t start = text.find_first_not_of('\n');
  return start != std::string::npos && text.compare(start, 5, "ERROR") == 0;
}

[[noreturn]] void failNotClean(const Outcome& outcome, const char* what) {
  std::fprintf(stderr, "%s ended with status %d and the message:\n%s\n", what, outcome.status,
               outcome.err.c_str());
  std::abort();
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Outcome capture(const std::function<void()>& call) {
  Outcome outcome;
  std::ostringstream err;
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  try {
    call();
  } catch (const Failure& failure) {
    // Written as main writes it, after what the run wrote before.
    std::cerr << failure.text();
    outcome.ended = true;
    outcome.status = failure.status();
  }
  std::cerr.rdbuf(oldErr);
  // A stream left failed would swallow every later message.
  std::cerr.clear();
  outcome.err = err.str();
  return outcome;
}

Outcome captureAll(const std::function<void()>& call) {
  // These streams have no buffer and serve only to hold the formatting state.
  std::ios coutFormat(nullptr);
  std::ios cerrFormat(nullptr);
  coutFormat.copyfmt(std::cout);
  cerrFormat.copyfmt(std::cerr);
  std::ostringstream out;
  std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());

  const std::string printedPath = scratchDir() + "/printed.txt";
  // Text still buffered from before the call must go to the real output, not into the capture
  // file.
  std::fflush(stdout);
  const int printed = open(printedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int savedStdout = dup(STDOUT_FILENO);
  check(printed >= 0 && savedStdout >= 0 && dup2(printed, STDOUT_FILENO) >= 0,
        "cannot redirect the standard output");
  close(printed);
  struct Restore {
    int savedStdout;
    std::streambuf* oldOut;
    ~Restore() {
      // Flushed while the descriptor still points at the file; after the dup2 this text would
      // escape the capture.
      std::fflush(stdout);
      dup2(savedStdout, STDOUT_FILENO);
      close(savedStdout);
      std::cout.rdbuf(oldOut);
    }
  };
  Outcome outcome;
  {
    // The inner block ends the redirection before the file is read below, so that printf's last
    // text is in it.
    const Restore restore{savedStdout, oldOut};
    outcome = capture(call);
  }
  std::cout.clear();
  std::cout.copyfmt(coutFormat);
  std::cerr.copyfmt(cerrFormat);
  // Text of std::cout comes first, then that of printf, whatever order they were written in.
  outcome.out = out.str() + readWholeFile(printedPath);
  return outcome;
}

void expectCleanFailure(const Outcome& outcome, const char* what) {
  if (outcome.status == 1 && startsWithError(outcome.err)) return;
  failNotClean(outcome, what);
}

void expectCleanFailureAfterWarnings(const Outcome& outcome, const char* what) {
  if (outcome.status == 1 && startsWithError(afterWarnings(outcome.err))) return;
  failNotClean(outcome, what);
}

bool onlyWarnings(const std::string& text) { return afterWarnings(text).empty(); }

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", message);
  std::abort();
}

const std::string& scratchDir() {
  std::string& path = scratchPath();
  if (path.empty()) {
    std::string pattern = (fs::temp_directory_path() / "qelgen-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "cannot create the scratch directory");
    path = pattern;
    std::atexit(removeScratchDir);
  }
  return path;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  check(!out.fail(), "cannot write a scratch file");
  return path;
}

void inScratchDir(const std::function<void()>& call) {
  char buffer[PATH_MAX];
  check(getcwd(buffer, sizeof buffer) != nullptr, "cannot read the working directory");
  const std::string oldDir = buffer;
  check(chdir(scratchDir().c_str()) == 0, "cannot enter the scratch directory");
  // Holds a reference to oldDir, which is declared earlier and so outlives it.
  struct Return {
    const std::string& dir;
    ~Return() { check(chdir(dir.c_str()) == 0, "cannot return to the working directory"); }
  } back{oldDir};
  call();
}

}  // namespace fuzz
