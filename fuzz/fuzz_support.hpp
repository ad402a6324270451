// Shared pieces of the fuzz targets: ending the program by an exception
// instead of an exit, capturing the error stream, and a scratch directory for
// the files the readers open by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// What became of one call of a reader.
struct Outcome {
  bool ended = false;  // the reader ended the program
  int status = 0;      // its exit status, when ended
  std::string err;     // everything written to the error stream
};

// Runs call with the error stream captured and with endProgram turned into
// an exception that is caught here, so the process goes on to the next input.
Outcome capture(const std::function<void()>& call);

// A reader that ended the program must have said why: exit status 1 and a
// message starting "ERROR" (after any empty lines). Aborts otherwise.
void expectCleanFailure(const Outcome& outcome, const char* what);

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
