#include "fuzz_support.hpp"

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

// Thrown in place of the exit; only capture() catches it.
struct ProgramEnded {
  int status;
};

[[noreturn]] void throwInsteadOfExit(int status) { throw ProgramEnded{status}; }

std::string& scratchPath() {
  static std::string path;
  return path;
}

void removeScratchDir() {
  std::error_code ignored;
  if (!scratchPath().empty()) fs::remove_all(scratchPath(), ignored);
}

}  // namespace

Outcome capture(const std::function<void()>& call) {
  Outcome outcome;
  std::ostringstream err;
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  const EndProgramHook oldHook = setEndProgramHook(throwInsteadOfExit);
  try {
    call();
  } catch (const ProgramEnded& end) {
    outcome.ended = true;
    outcome.status = end.status;
  }
  setEndProgramHook(oldHook);
  std::cerr.rdbuf(oldErr);
  // A stream left failed would swallow every later message.
  std::cerr.clear();
  outcome.err = err.str();
  return outcome;
}

void expectCleanFailure(const Outcome& outcome, const char* what) {
  const std::size_t start = outcome.err.find_first_not_of('\n');
  const bool saysError = start != std::string::npos && outcome.err.compare(start, 5, "ERROR") == 0;
  if (outcome.status == 1 && saysError) return;
  std::fprintf(stderr, "%s ended with status %d and the message:\n%s\n", what, outcome.status,
               outcome.err.c_str());
  std::abort();
}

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
  const std::string path = scratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  check(!out.fail(), "cannot write a scratch file");
  return path;
}

void inScratchDir(const std::function<void()>& call) {
  char buffer[PATH_MAX];
  check(getcwd(buffer, sizeof buffer) != nullptr, "cannot read the working directory");
  const std::string oldDir = buffer;
  check(chdir(scratchDir().c_str()) == 0, "cannot enter the scratch directory");
  struct Return {
    const std::string& dir;
    ~Return() { check(chdir(dir.c_str()) == 0, "cannot return to the working directory"); }
  } back{oldDir};
  call();
}

}  // namespace fuzz
