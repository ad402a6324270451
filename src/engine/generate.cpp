#include "engine/generate.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/data_targets.hpp"
#include "engine/memory_fit.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_reports.hpp"
#include "engine/run_summary.hpp"
#include "engine/start_values.hpp"
#include "engine/target_files.hpp"
#include "numerics/parallel.hpp"

namespace {

// The arrays of a margin's step, a few of the scenarios' length, are
// allocated and freed at every call. With the allocator's defaults, arrays
// above 128 KiB are mapped afresh or the heap is trimmed after each call,
// and every page of them is faulted in again; kept in the heap they are
// served again from pages at hand. Arrays above 4 MiB are still mapped, and
// the heap gives back what is free beyond 8 MiB.
void reuseStepArrays() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// Read by readTargetMargins, by a stream of its own.
const char* const marginsFileName = "tg_margins.txt";

// Rows and columns exchanged, storage shared: one row per scenario.
Matrix scenariosByRows(const Matrix& scenValues) {
  return scenValues.transpose(blitz::secondDim, blitz::firstDim);
}

bool allFinite(const Matrix& m) {
  // Rows at once on several threads; the answer is the same.
  const int rows = m.rows();
  const int columns = m.columns();
  bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) \
    num_threads(std::max(1, threadsFor(static_cast<long long>(rows) * columns)))
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < columns; j++) finite = finite && std::isfinite(m(i, j));
  return finite;
}

QEL_AlgSettings settingsOf(const RunOptions& runOptions) {
  QEL_AlgSettings settings;
  settings.nmbTrials = runOptions.trials;
  settings.maxIters = runOptions.iters;
  settings.levOut = runOptions.levOut;
  // A seed given has seeded the generator: initialize must not seed it again.
  settings.rngSeeded = runOptions.rSeed >= 0;
  settings.paramsSet = true;
  // From level 2 on the end report says whether the run converged, once it
  // has measured the scaled values.
  settings.announceConvergence = runOptions.levOut <= 1;
  return settings;
}

// What the targets' road leaves for the memory model: the observations the
// margins keep, and what a trial reads from the data as its start.
struct TargetsRead {
  double dataValues = 0;
  double startFileValues = 0;
  // Of them, the numbers as read, which the first trial keeps for the others.
  double keptStartFileValues = 0;
  // The data file's numbers, when they are the trials' starting values.
  StartFileValues startFile;
};

// The targets from the data file (useData) or from the two target files.
TargetsRead readTargets(QEL_Alg& alg, int nmbScen) {
  TargetsRead read;
  if (options::useData) {
    Matrix data;
    readFromFile(data, options::dFile);
    // The numbers as read, before the margins standardize them in place:
    // what reading the file again in the first trial would give.
    const bool dataStartsTrials = options::sFile[0] == '\0';
    if (dataStartsTrials) {
      read.startFile.values.resize(data.shape());
      read.startFile.values = data;
      read.startFile.read = true;
    }
    const int nmbVars =
        targetsFromData(alg, nmbScen, scenariosByRows(data), options::mError, options::cError);
    // The observations, and one more variable's worth that their checks and
    // correlations take on the way.
    read.dataValues = static_cast<double>(data.rows()) * (data.columns() + 1);
    if (dataStartsTrials) {
      // Every trial starts from the observations.
      options::sFile = options::dFile;
      // The data again, and a matrix of them drawn or padded to size.
      read.startFileValues = static_cast<double>(data.rows()) * data.columns();
      read.keptStartFileValues = read.startFileValues;
      if (data.rows() != nmbScen) read.startFileValues += static_cast<double>(nmbVars) * nmbScen;
    }
  } else {
    const int nmbVars = readTargetCorrs(alg, nmbScen);
    if (options::levOut > 2)
      std::cout << "QEL algorithm: generating " << nmbScen << " scenarios for " << nmbVars
                << " random variables." << std::endl;
    readTargetMargins(alg);
  }
  return read;
}

// Before anything is written: an output over an input would destroy it.
void refuseOutputOverTheInputs() {
  std::vector<std::string> inputs = filesRead();
  if (!options::useData) inputs.push_back(marginsFileName);
  inputs.push_back(options::pFile);
  inputs.push_back(options::sFile);
  refuseOutputOverInputs(options::oFile, inputs);
}

// The sum of errors in variable order divided by their count, as the
// iterations' report takes it; NaN for none.
double averageOf(const std::vector<double>& errors) {
  if (errors.empty()) return std::nan("");
  double sum = 0;
  for (const double error : errors) sum += error;
  return sum / static_cast<int>(errors.size());
}

// Trials until one converges or the last one has run; returns the last
// run's result, sets trial to the trials run and adds each trial's ending
// to summaries. The starting-values file is read once, into startFile,
// unless that holds its numbers already.
int runTrials(QEL_Alg& alg, StartFileValues& startFile, int& trial,
              std::vector<TrialSummary>& summaries) {
  trial = 0;
  int rc = 0;
  do {
    trial++;
    if (trial == 1) readProbabilities(alg);
    alg.clearValuesSet();
    readStartValues(alg, startFile);
    // The first half of the trials (rounded up) starts from the discretised
    // normal; in long long, so that the largest trial count does not overflow.
    const bool useDiscrStart = trial <= (static_cast<long long>(options::trials) + 1) / 2;
    initUnsetValues(alg, useDiscrStart);
    if (options::levOut > 2) reportTrialStart(alg, trial, options::levOut);
    rc = alg.run();
    const IterationErrors& last = alg.lastErrors();
    summaries.push_back(TrialSummary{trial, last.iteration, rc > 0, rc == QEL_Alg::runAbandoned,
                                     averageOf(last.marginErrors), last.multivarError});
    if (rc == QEL_Alg::runAbandoned) {
      // The last trial ends the run as a failed factorisation would.
      if (trial >= options::trials) failNotPositiveDefinite();
      if (options::levOut > 0)
        std::cerr << std::endl
                  << "WARNING: the correlation matrix of the scenarios is singular - trial "
                  << trial << " abandoned!" << std::endl;
    }
  } while (trial < options::trials && rc < 0);
  return rc;
}

// The rest of the summary once the run has ended: the seed, the final
// errors and their bounds.
void fillSummary(RunSummary& summary, const QEL_Alg& alg, const FinalErrors& final, bool converged,
                 double seconds) {
  summary.nmbScen = alg.nmbScen();
  summary.nmbVars = alg.nmbVars();
  const SeedInForce seed = seedInForce();
  summary.seed = seed.seed;
  summary.seedFromClock = seed.fromClock;
  summary.seconds = seconds;
  summary.converged = converged;
  const IterationErrors& last = alg.lastErrors();
  const auto known = [](const std::vector<double>& errors, int j) {
    return j < static_cast<int>(errors.size()) ? errors[j] : std::nan("");
  };
  for (int j = 0; j < alg.nmbVars(); j++) {
    const Margin& margin = alg.margin(j);
    summary.margins.push_back(FinalSummary{margin.typeName(), margin.maxError,
                                           known(last.marginErrors, j), known(final.margins, j)});
  }
  const Multivar& multivar = alg.multivar();
  summary.correlations =
      FinalSummary{multivar.typeName(), multivar.maxError, last.multivarError, final.multivar};
}

}  // namespace

RunOutcome generateScenarios(const RunOptions& runOptions) {
  reuseStepArrays();
  options::current = runOptions;
  // The same state parseOptions left for the same seed: nothing has drawn
  // since.
  if (options::rSeed >= 0) seedRandom(options::rSeed);
  const MemoryBudget budget = measureMemoryBudget();
  limitSetupThreads(budget);
  QEL_Alg alg(true);
  alg.setSettings(settingsOf(options::current));
  // A mistyped scenario count is refused before its storage is touched.
  const bool discreteStart = !options::useData && options::sFile[0] == '\0';
  alg.setStorageCheck([&budget, discreteStart](int nmbVars, int nmbScen) {
    refuseSizesBeyondMemory(nmbVars, nmbScen, discreteStart, budget);
  });

  TargetsRead read = readTargets(alg, options::current.nmbScen);
  refuseOutputOverTheInputs();
  fitRunToMemory(runShape(alg, options::current, read.dataValues, read.startFileValues,
                          read.keptStartFileValues),
                 budget);
  // Before the trials, so that a name that cannot be written fails at once.
  OutputFile output = openOutputFile(options::oFile);

  // The thread count of the trials: the memory's limits are applied by now.
  RunSummary summary;
  summary.threads = omp_get_max_threads();
  // Elapsed time, not processor time: with several threads the processor
  // clock adds up the time of all of them.
  const auto startClock = std::chrono::steady_clock::now();
  int trials = 0;
  const int rc = runTrials(alg, read.startFile, trials, summary.trials);
  const auto endClock = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(endClock - startClock).count();

  const bool convergencePending = rc > 0 && !alg.settings().announceConvergence;
  try {
    scaleMarginsToTarget(alg);
    if (!allFinite(alg.scenValues())) {
      // A file of such values would pass for scenarios; the run has failed.
      throw Failure(std::string(
          "\nERROR: The generated scenarios hold values that are not finite numbers - no "
          "output file written!\n"));
    }
  } catch (const Failure&) {
    // The line the run would have printed before it ended.
    if (convergencePending) printConvergence(rc);
    throw;
  }
  const Matrix scenarios = scenariosByRows(alg.scenValues());
  FinalErrors final;
  bool converged = rc > 0;
  if (options::levOut > 0)
    converged = reportRunEnd(alg, scenarios, rc, seconds, options::levOut, &final);
  if (options::levOut <= 1) {
    // The report measured nothing: measured now, after every report, and
    // only what can be measured without a word or a draw; the summary's
    // verdict follows what it finds, as the report's would.
    if (options::jFile[0] != '\0') final = measureFinalErrorsQuietly(alg);
    converged = converged && finalErrorsWithinBounds(alg, final);
  }
  fillSummary(summary, alg, final, converged, seconds);
  // A run whose scaled values left their bounds ends as one that did not
  // converge.
  const int outcomeRc = rc > 0 && !converged ? -rc : rc;
  return RunOutcome{std::move(output), scenarios, outcomeRc, trials, seconds, std::move(summary)};
}
