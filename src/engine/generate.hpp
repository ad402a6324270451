// One whole run of the generator: targets, trials and the end report, from
// the options of the run to the scenarios that the output file takes.
#pragma once

#include <optional>

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "engine/run_summary.hpp"
#include "numerics/functions.hpp"
#include "numerics/output_file.hpp"

// What a run leaves for its caller to write.
struct RunOutcome {
  // Opened before the trials, so that a name that cannot be written failed
  // at once; committing it writes the file, dropping it removes its
  // temporary file.
  OutputFile output;
  // One row per scenario and one column per variable, in target units
  // (shares the storage of the scenario matrix).
  Matrix scenarios;
  // How the run ended, judged once its scenarios were in target units:
  // what the end report, the summary and the failure warning say.
  RunResult verdict;
  int trials;      // the trials that ran
  double seconds;  // elapsed time of the trials
  // What the summary file of -j holds. The final errors in target units are
  // measured only when jFile is given or the end report prints them.
  RunSummary summary;
  // The files of -b (the scenarios in .npy format) and -j (the summary),
  // opened with the output file when they are asked for.
  std::optional<OutputFile> npyOutput;
  std::optional<OutputFile> summaryOutput;
};

// One run from runOptions alone, with a generator of its own seeded with
// rSeed (from the clock when negative): reads the targets from the target
// files or, with useData, from the data file; refuses an output file that is
// one of the inputs; fits the run to the memory; opens the output files;
// runs the trials until one converges or the last one has run; scales the
// scenarios to target units and reports the end of the run (levOut above
// 0). Every fatal error is thrown as a Failure, among them scenarios that
// are not all finite numbers. Runs on different threads share nothing but
// the process.
RunOutcome generateScenarios(const RunOptions& runOptions);
