// Fuzz target of the "tg_margins.txt" reader: any file either ends the
// program with an ERROR message and status 1, or registers one margin per
// variable whose target is a finite distribution with a positive standard
// deviation, and whose error on start values is a number.
//
// The reader runs in the scratch directory, which also holds the sample files
// that h entries may name. Names with a slash are skipped: they could reach
// devices or files outside the scratch directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "engine/target_files.hpp"
#include "fuzz_support.hpp"

namespace {

const int nmbScen = 8;
const int maxVars = 16;

void writeSample(const char* name, const char* content) {
  fuzz::writeScratchFile(name, reinterpret_cast<const uint8_t*>(content), std::strlen(content));
}

void prepareScratchDir() {
  static bool done = false;
  if (done) return;
  done = true;
  // Nothing read from the standard input may wait for a terminal.
  const int devNull = open("/dev/null", O_RDONLY);
  fuzz::check(devNull >= 0 && dup2(devNull, STDIN_FILENO) >= 0, "cannot redirect stdin");
  close(devNull);
  writeSample("sample.txt", "6\n1.5 -2 0.25 3 7 1e-3\n");
  writeSample("pair.txt", "2 1 2\n");
  writeSample("one.txt", "1 5\n");
  writeSample("same.txt", "3 2 2 2\n");
  writeSample("huge.txt", "2 -1e308 1e308\n");
  writeSample("short.txt", "4 1 2\n");
  writeSample("empty.txt", "");
  fuzz::check(mkdir((fuzz::scratchDir() + "/folder").c_str(), 0755) == 0, "cannot make a folder");
}

// The number of variables the file asks for, when it is a sensible one; any
// other file is read against two variables (the wrong-dimension error).
int variablesOf(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  int count = 0;
  if (in >> count && count >= 1 && count <= maxVars) return count;
  return 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (std::memchr(data, '/', size) != nullptr) return 0;
  prepareScratchDir();
  fuzz::writeScratchFile("tg_margins.txt", data, size);

  const RunOptions runOptions;
  seedRandom(1);
  QEL_Alg alg(true);
  QEL_AlgSettings settings;
  settings.rngSeeded = true;
  alg.setSettings(settings);
  alg.initialize(variablesOf(data, size), nmbScen);

  const fuzz::Outcome outcome =
      fuzz::capture([&] { fuzz::inScratchDir([&] { readTargetMargins(alg, runOptions); }); });
  if (outcome.ended) {
    fuzz::expectCleanFailure(outcome, "margins reader");
    return 0;
  }

  for (int i = 0; i < alg.nmbVars(); i++) {
    fuzz::check(alg.marginSet()[i], "a margin was not registered");
    Margin& margin = alg.margin(i);
    const MarginParam& param = *margin.param;
    fuzz::check(param.studentized, "a target was not studentized");
    fuzz::check(std::isfinite(param.mean) && std::isfinite(param.stDev),
                "a target mean or standard deviation is not finite");
    const Vector params = param.params();
    for (int k = 0; k < static_cast<int>(params.size()); k++)
      fuzz::check(std::isfinite(params(k)), "a studentized parameter is not finite");

    // The moments targets are taken as read; every distribution must have a
    // spread to standardize by.
    const bool moments = margin.typeName() == "moments";
    if (!moments) fuzz::check(param.stDev > 0, "a distribution without spread was accepted");

    const fuzz::Outcome start = fuzz::capture([&] {
      margin.initValues(true);
      fuzz::check(!std::isnan(margin.error()), "the error on start values is not a number");
    });
    if (start.ended) fuzz::expectCleanFailure(start, "start values of a margin");
  }
  return 0;
}
