#include "engine/generate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/data_targets.hpp"
#include "engine/memory_fit.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_plan.hpp"
#include "engine/run_reports.hpp"
#include "engine/run_summary.hpp"
#include "engine/start_values.hpp"
#include "engine/target_files.hpp"
#include "numerics/parallel.hpp"

namespace {

// Rows and columns exchanged, storage shared: one row per scenario.
Matrix scenariosByRows(const Matrix& scenValues) {
  return scenValues.transpose(blitz::secondDim, blitz::firstDim);
}

bool allFinite(const Matrix& m) {
  // Rows at once on several threads; the answer is the same.
  const int rows = m.rows();
  const int columns = m.columns();
  bool finite = true;
  // A reduction over the rows, not independent elements: OpenMP's own.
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
  // The run has seeded its generator: initialize must not seed it again.
  settings.rngSeeded = true;
  settings.paramsSet = true;
  // The end report says whether the run converged, once the run has been
  // judged on its scaled values.
  settings.announceConvergence = false;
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
  // The sample files the margins file named.
  std::vector<std::string> sampleFiles;
};

// The targets from the data file (useData) or from the two target files.
TargetsRead readTargets(QEL_Alg& alg, const RunOptions& runOptions, const RunPlan& plan) {
  TargetsRead read;
  const int nmbScen = runOptions.nmbScen;
  if (runOptions.useData) {
    Matrix data;
    readFromFile(data, runOptions.dFile);
    // The numbers as read, before the margins standardize them in place:
    // what reading the file again in the first trial would give.
    const bool dataStartsTrials = plan.dataStartsTrials;
    if (dataStartsTrials) {
      read.startFile.values.resize(data.shape());
      read.startFile.values = data;
      read.startFile.read = true;
    }
    const int nmbVars = targetsFromData(alg, scenariosByRows(data), runOptions);
    // The observations, and one more variable's worth that their checks and
    // correlations take on the way.
    read.dataValues = static_cast<double>(data.rows()) * (data.columns() + 1);
    if (dataStartsTrials) {
      // Every trial starts from the observations (the plan's start file): the
      // data again, and a matrix of them drawn or padded to size.
      read.startFileValues = static_cast<double>(data.rows()) * data.columns();
      read.keptStartFileValues = read.startFileValues;
      if (data.rows() != nmbScen) read.startFileValues += static_cast<double>(nmbVars) * nmbScen;
    }
  } else {
    const int nmbVars = readTargetCorrs(alg, runOptions);
    if (runOptions.levOut > 2)
      std::cout << "QEL algorithm: generating " << nmbScen << " scenarios for " << nmbVars
                << " random variables." << std::endl;
    read.sampleFiles = readTargetMargins(alg, runOptions);
  }
  return read;
}

// Before anything is written: an output over an input would destroy it, and
// two outputs on one file would leave only the last one written.
void refuseOutputOverTheInputs(const RunOptions& runOptions, const RunPlan& plan,
                               const std::vector<std::string>& sampleFiles) {
  const std::vector<std::string> inputs = plan.inputs(sampleFiles);
  for (const char* output : {runOptions.oFile, runOptions.bFile, runOptions.jFile})
    if (output[0] != '\0') refuseOutputOverInputs(output, inputs);
  refuseOutputsOnOneFile({runOptions.oFile, runOptions.bFile, runOptions.jFile});
}

// Opens an output file, and says so when that completed the rewrite of a
// run that ended within it.
OutputFile openReportedOutputFile(const char* fileName, int levOut) {
  OutputFile output = openOutputFile(fileName);
  if (output.rewriteCompleted() && levOut > 0)
    std::cerr << std::endl
              << "Warning: completed the rewrite of " << fileName
              << " that an interrupted run had left unfinished!" << std::endl;
  return output;
}

std::optional<OutputFile> openOptionalOutputFile(const char* fileName, int levOut) {
  if (fileName[0] == '\0') return std::nullopt;
  return openReportedOutputFile(fileName, levOut);
}

// The sum of errors in variable order divided by their count, as the
// iterations' report takes it; NaN for none.
double averageOf(const std::vector<double>& errors) {
  if (errors.empty()) return std::nan("");
  double sum = 0;
  for (const double error : errors) sum += error;
  return sum / static_cast<int>(errors.size());
}

// What the trials of one run read and share: its options, its plan, its
// generator and its algorithm object.
struct Run {
  const RunOptions& options;
  const RunPlan& plan;
  Generator& generator;
  QEL_Alg& alg;
};

// A trial's start: every row set anew, from the starting-values file (read
// once, into startFile, unless that holds its numbers already) or by its
// margin. With reports, the trial's header and initial errors (above level
// 2); without, only what that report does to the values (above level 4 it
// brings them to target units).
void startTrial(const Run& run, StartFileValues& startFile, int trial, bool reports) {
  QEL_Alg& alg = run.alg;
  const int levOut = run.options.levOut;
  alg.clearValuesSet();
  readStartValues(alg, run.plan.startFile, startFile);
  // The first half of the trials (rounded up) starts from the discretised
  // normal; in long long, so that the largest trial count does not overflow.
  const bool useDiscrStart = trial <= (static_cast<long long>(run.options.trials) + 1) / 2;
  initUnsetValues(alg, useDiscrStart);
  if (reports) {
    if (levOut > 2) reportTrialStart(alg, trial, levOut);
  } else if (levOut > 4) {
    for (int j = 0; j < alg.nmbVars(); j++) alg.margin(j).scaleToTarget();
  }
}

// Trial number trial once more, from the generator's state at its start: the
// same draws and the same steps give the same values, bit for bit. Nothing
// is reported, and what a margin would write goes nowhere.
RunResult runTrialAgain(const Run& run, StartFileValues& startFile, int trial,
                        const Generator::State& start) {
  QEL_Alg& alg = run.alg;
  run.generator.setState(start);
  const QEL_AlgSettings settings = alg.settings();
  QEL_AlgSettings quiet = settings;
  quiet.levOut = 0;
  alg.setSettings(quiet);
  std::streambuf* const errors = std::cerr.rdbuf(nullptr);
  const auto restore = [&]() {
    std::cerr.rdbuf(errors);
    std::cerr.clear();
    alg.setSettings(settings);
  };
  RunResult rc;
  try {
    startTrial(run, startFile, trial, false);
    rc = alg.run();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return rc;
}

// Where a trial that did not converge started: what it needs to run again.
struct TrialStart {
  int trial = 0;
  Generator::State state;
};

// "WARNING: the values of variable k are all equal - trial t given up!", or
// "... are not all finite numbers ...", on the standard error stream.
void warnCollapse(const QEL_Alg& alg, int trial, int levOut) {
  if (levOut <= 0) return;
  const Collapse what = alg.collapse();
  std::cerr << std::endl
            << "WARNING: the values of variable " << what.variable
            << (what.notFinite ? " are not all finite numbers" : " are all equal") << " - trial "
            << trial << " given up!" << std::endl;
}

// Trials until one converges or the last one has run; returns the last
// run's result, sets trial to the trials run and adds each trial's ending
// to summaries. A trial whose values collapsed is given up as one that did
// not converge. Where each trial that did not converge started goes to
// notConverged, the latest last.
RunResult runTrials(const Run& run, StartFileValues& startFile, int& trial,
                    std::vector<TrialSummary>& summaries, std::vector<TrialStart>& notConverged) {
  QEL_Alg& alg = run.alg;
  const int levOut = run.options.levOut;
  const int trials = run.options.trials;
  trial = 0;
  RunResult rc;
  bool another = false;
  do {
    trial++;
    if (trial == 1) readProbabilities(alg, run.options);
    const Generator::State start = run.generator.getState();
    startTrial(run, startFile, trial, true);
    rc = alg.run();
    const IterationErrors& last = alg.lastErrors();
    const bool abandoned = rc.end == RunEnd::abandoned;
    const bool collapsed = rc.end == RunEnd::collapsed;
    summaries.push_back(TrialSummary{trial, last.iteration, rc.converged(), abandoned, collapsed,
                                     averageOf(last.marginErrors), last.multivarError});
    if (abandoned) {
      // The last trial ends the run as a failed factorisation would.
      if (trial >= trials) failNotPositiveDefinite();
      if (levOut > 0)
        std::cerr << std::endl
                  << "WARNING: the correlation matrix of the scenarios is singular - trial "
                  << trial << " abandoned!" << std::endl;
    }
    if (collapsed) warnCollapse(alg, trial, levOut);
    if (rc.end == RunEnd::notConverged) notConverged.push_back(TrialStart{trial, start});
    another = abandoned || collapsed || rc.end == RunEnd::notConverged;
  } while (trial < trials && another);
  return rc;
}

// The values of the trial that ends the run, brought to the targets' units.
// Values that the scaling takes beyond finite numbers collapsed as well. In
// place of a trial that collapsed, the latest trial that did not converge
// runs again, until one leaves values that can be written; when none does,
// the run fails. Returns the result of the trial whose values are there;
// ending is the number of the trial that ended the run, and the time of the
// trials run again is added to seconds.
RunResult scaleTheValuesLeft(const Run& run, StartFileValues& startFile, RunResult rc, int ending,
                             std::vector<TrialStart>& notConverged,
                             std::vector<TrialSummary>& summaries, double& seconds) {
  QEL_Alg& alg = run.alg;
  const int levOut = run.options.levOut;
  for (;;) {
    if (rc.end != RunEnd::collapsed) {
      try {
        scaleMarginsToTarget(alg);
      } catch (const Failure&) {
        // The line the run would have printed before it ended.
        if (levOut > 0) printConvergence(rc);
        throw;
      }
      if (allFinite(alg.scenValues())) return rc;
      TrialSummary& summary = summaries[ending - 1];
      summary.converged = false;
      summary.collapsed = true;
      warnCollapse(alg, ending, levOut);
    }
    // Not the trial whose values just collapsed.
    while (!notConverged.empty() && notConverged.back().trial >= ending) notConverged.pop_back();
    if (notConverged.empty()) {
      int collapsed = 0;
      for (const TrialSummary& summary : summaries) collapsed += summary.collapsed ? 1 : 0;
      throw Failure(messageText("\nERROR: no trial left values that can be written: ", collapsed,
                                " of ", summaries.size(),
                                " trials collapsed - no output file written!\n"));
    }
    const TrialStart again = notConverged.back();
    notConverged.pop_back();
    const auto startClock = std::chrono::steady_clock::now();
    rc = runTrialAgain(run, startFile, again.trial, again.state);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - startClock).count();
    ending = again.trial;
  }
}

// The rest of the summary once the run has ended: the seed, the final
// errors and their bounds.
void fillSummary(RunSummary& summary, const QEL_Alg& alg, const Generator& generator,
                 const FinalErrors& final, const RunResult& verdict, double seconds) {
  summary.nmbScen = alg.nmbScen();
  summary.nmbVars = alg.nmbVars();
  const SeedInForce seed = generator.seedInForce();
  summary.seed = seed.seed;
  summary.seedFromClock = seed.fromClock;
  summary.seconds = seconds;
  summary.converged = verdict.converged();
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
  const RunPlan plan = planRun(runOptions);
  // The run's own generator: every draw of the run, on this thread, comes
  // from it.
  Generator generator;
  const DrawsFrom drawsFromRun(generator);
  generator.seed(runOptions.rSeed);
  const MemoryBudget budget = measureMemoryBudget();
  limitSetupThreads(budget);
  QEL_Alg alg(true);
  alg.setSettings(settingsOf(runOptions));
  const Run run{runOptions, plan, generator, alg};
  // A mistyped scenario count is refused before its storage is touched.
  const bool discreteStart = plan.discreteStart;
  alg.setStorageCheck([&budget, discreteStart](int nmbVars, int nmbScen) {
    refuseSizesBeyondMemory(nmbVars, nmbScen, discreteStart, budget);
  });

  TargetsRead read = readTargets(alg, runOptions, plan);
  refuseOutputOverTheInputs(runOptions, plan, read.sampleFiles);
  fitRunToMemory(
      runShape(alg, runOptions, read.dataValues, read.startFileValues, read.keptStartFileValues),
      budget);
  // Before the trials, so that a name that cannot be written fails at once.
  const int levOut = runOptions.levOut;
  OutputFile output = openReportedOutputFile(runOptions.oFile, levOut);
  std::optional<OutputFile> npyOutput = openOptionalOutputFile(runOptions.bFile, levOut);
  std::optional<OutputFile> summaryOutput = openOptionalOutputFile(runOptions.jFile, levOut);

  // The thread count of the trials: the memory's limits are applied by now.
  RunSummary summary;
  summary.threads = omp_get_max_threads();
  // Elapsed time, not processor time: with several threads the processor
  // clock adds up the time of all of them.
  const auto startClock = std::chrono::steady_clock::now();
  int trials = 0;
  std::vector<TrialStart> notConverged;
  RunResult iterations = runTrials(run, read.startFile, trials, summary.trials, notConverged);
  const auto endClock = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(endClock - startClock).count();
  iterations = scaleTheValuesLeft(run, read.startFile, iterations, trials, notConverged,
                                  summary.trials, seconds);
  const Matrix scenarios = scenariosByRows(alg.scenValues());
  // The final errors: those the end report prints, or, below level 2, what
  // can be measured without a word or a draw, where the summary or the
  // convergence line reads them. Nothing reads the verdict of a run at
  // level 0 without a summary.
  FinalErrors final;
  if (levOut > 1)
    final = measureReportedErrors(alg, iterations);
  else if (runOptions.jFile[0] != '\0' || (levOut > 0 && iterations.converged()))
    final = measureFinalErrorsQuietly(alg);
  const RunResult verdict = judgeRun(alg, iterations, final);
  if (levOut > 0) reportRunEnd(alg, scenarios, verdict, final, seconds, levOut);
  fillSummary(summary, alg, generator, final, verdict, seconds);
  return RunOutcome{std::move(output),
                    scenarios,
                    verdict,
                    trials,
                    seconds,
                    std::move(summary),
                    std::move(npyOutput),
                    std::move(summaryOutput)};
}
