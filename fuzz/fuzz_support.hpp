// Shared pieces of the fuzz targets: ending the program by an exception
// instead of an exit, capturing the output streams, and a scratch directory
// for the files the readers open by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// What became of one call of a reader.
struct Outcome {
  bool ended = false;  // the reader failed
  int status = 0;      // the failure's exit status, when ended
  std::string err;     // everything written to the error stream
  std::string out;     // everything written to the standard output (captureAll only)
};

// Runs call with the error stream captured; a Failure it throws is caught
// here and its text appended, so the process goes on to the next input.
Outcome capture(const std::function<void()>& call);

// As capture, and the standard output is captured too: std::cout, and what
// printf writes (the usage and help texts) through the descriptor. The
// formatting state of std::cout and std::cerr is restored afterwards, so
// that nothing one call sets reaches the next.
Outcome captureAll(const std::function<void()>& call);

// A reader that ended the program must have said why: exit status 1 and a
// message starting "ERROR" (after any empty lines). Aborts otherwise.
void expectCleanFailure(const Outcome& outcome, const char* what);

// As expectCleanFailure, but warnings may come before the ERROR: lines
// beginning "WARNING" or "Warning", with their continuation lines indented
// by blanks, and empty lines.
void expectCleanFailureAfterWarnings(const Outcome& outcome, const char* what);

// Whether every line of text is empty, a warning or a warning's continuation.
bool onlyWarnings(const std::string& text);

// Aborts with the message when condition is false (a finding of the fuzzer).
void check(bool condition, const char* message);

// The process's scratch directory (created at first use, removed at exit).
const std::string& scratchDir();
// Writes data to a file of that name in the scratch directory; returns its
// full path.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Runs call with the scratch directory as the working directory, and returns
// to the previous one afterwards (also when call throws).
void inScratchDir(const std::function<void()>& call);

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
