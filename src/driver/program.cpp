#include "driver/program.hpp"

#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "driver/memory_limit.hpp"
#include "driver/memory_model.hpp"
#include "driver/options.hpp"
#include "engine/data_targets.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "engine/start_values.hpp"
#include "engine/target_files.hpp"
#include "margins/cdf.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "numerics/npy_file.hpp"
#include "numerics/output_file.hpp"
#include "numerics/parallel.hpp"

namespace {

// Read by readTargetMargins, by a stream of its own.
const char* const marginsFileName = "tg_margins.txt";

double averageMarginError(const QEL_Alg& alg) {
  double sum = 0;
  for (int j = 0; j < alg.nmbVars; j++) {
    sum += alg.margins[j]->error();
    // What the margin measured is of no use to a report; one at a time holds it.
    alg.margins[j]->forgetKeptResults();
  }
  return sum / alg.nmbVars;
}

// Rows and columns exchanged, storage shared: one row per scenario.
Matrix scenariosByRows(const Matrix& scenValues) {
  return scenValues.transpose(blitz::secondDim, blitz::firstDim);
}

void reportTrialStart(QEL_Alg& alg, int trial) {
  std::cout << std::endl << "Trial " << trial << ":" << std::endl;
  if (options::levOut > 4) {
    // The initial values are shown in the targets' units, and the scaling is
    // not undone: at these levels the trial starts from values in target
    // units, so its results differ from a run at a lower level.
    for (int j = 0; j < alg.nmbVars; j++) alg.margins[j]->scaleToTarget();
    std::cout << "Initial values are: ";
    printMatrix(std::cout, alg.scenValues) << std::endl;
    std::cout << "with probabilities: ";
    printVector(std::cout, alg.probs) << std::endl;
  }
  std::cout << "Initial error of margs = " << averageMarginError(alg) << std::endl;
  std::cout << "Initial multivar error = " << alg.multivar->error() << std::endl;
  std::cout << std::endl;
}

void reportEnd(const QEL_Alg& alg, const Matrix& scenarios, int rc, double seconds) {
  if (rc < 0)
    std::cerr << std::endl
              << "Warning: failed to generate scenarios within given "
              << "error bounds!" << std::endl;
  if (options::levOut > 1) {
    std::cout << std::endl << "Final error of margs = " << averageMarginError(alg) << std::endl;
    std::cout << "Final multivar error = " << alg.multivar->error() << std::endl;
    std::cout << std::endl;
    if (options::levOut > 6) {
      std::cout << std::endl << "SCENARIOS:" << std::endl;
      printMatrix(std::cout, scenarios) << std::endl;
    }
  }
  std::cout << std::endl
            << "Generated " << alg.nmbScen << " scenarios for " << alg.nmbVars
            << " random variables in " << seconds << " seconds." << std::endl;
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

// The run's sizes, as the memory model takes them. startFileValues: what
// a trial reads from the data as its start (data road), else 0.
RunShape runShape(const QEL_Alg& alg, double dataValues, double startFileValues) {
  RunShape shape;
  shape.nmbVars = alg.nmbVars;
  shape.nmbScen = alg.nmbScen;
  shape.trials = options::trials;
  shape.threads = omp_get_max_threads();
  shape.dataValues = dataValues;
  shape.startFileValues = startFileValues;
  shape.probabilityFile = options::pFile[0] != '\0';
  for (const auto& margin : alg.margins) {
    shape.marginStepValues =
        std::max(shape.marginStepValues, marginStepValues(*margin, alg.nmbVars));
    // On the data road a sample is a view of the observations.
    if (const auto* data = dynamic_cast<const Margin_CDF_data*>(margin.get()))
      shape.tableValues +=
          data->sortedData.size() + (options::useData ? 0 : data->tgParam.data.size());
    if (const auto* disc = dynamic_cast<const Margin_CDF_disc*>(margin.get()))
      shape.tableValues += disc->tgParam.discValues.size() + disc->tgParam.discProbs.size() +
                           disc->sortedValues.size() + disc->cumProbs.size();
  }
  const char* startFile = options::sFile;
  if (startFile[0] != '\0' && startFileValues == 0) {
    // The file's header gives its size; it is read again in every trial.
    std::ifstream in(startFile);
    double rows = 0;
    double columns = 0;
    if (in >> rows >> columns && rows >= 0 && columns >= 0) {
      shape.startFileValues = rows * columns;
      if (rows != shape.nmbScen || columns != shape.nmbVars)
        shape.startFileValues += shape.nmbVars * shape.nmbScen;
      shape.discreteStart = columns < shape.nmbVars;
    }
  } else if (startFileValues > 0) {
    shape.discreteStart = false;
  }
  return shape;
}

[[noreturn]] void failNotEnoughMemory() {
  throw Failure(std::string("\nERROR: not enough memory!\n"));
}

// A run beyond the memory would be ended by the kernel, without a message,
// once its values are filled in (the storage itself is only reserved so
// far); a thread the address space has no room for ends it in the
// run-time. The run takes as many threads as fit, or ends here.
void fitRunToMemory(const RunShape& shape, const MemoryBudget& budget) {
  const int threads = threadsWithinMemory(shape, budget);
  if (threads == 0) failNotEnoughMemory();
  if (threads < omp_get_max_threads()) omp_set_num_threads(threads);
}

}  // namespace

int runProgram(int argc, char* argv[]) {
  // A closed standard output (a pager or head that has quit) must not end
  // the run: the reports then fail silently and the scenario file is still
  // written. The output file's own writes report their failure.
  std::signal(SIGPIPE, SIG_IGN);
  MemoryBudget budget{residentLimitBytes(), addressSpaceLimitBytes(), addressSpaceInUseBytes(),
                      threadStackBytes()};
  // Under a limit on the address space, every thread's own heap would
  // reserve 64 MB of it; the threads share the one heap instead. Steps of
  // the set-up may already run on threads, so their stacks must leave room
  // for the run.
  if (std::isfinite(budget.addressSpaceBytes)) mallopt(M_ARENA_MAX, 1);
  const int setupThreads =
      threadsForAddressSpace(omp_get_max_threads(), budget, budget.addressSpaceAtStart);
  if (setupThreads < omp_get_max_threads()) omp_set_num_threads(setupThreads);
  QEL_Alg alg(true);
  const int nmbScen = parseOptions(argc, argv);
  alg.nmbTrials = options::trials;
  alg.maxIters = options::iters;
  alg.levOut = options::levOut;
  alg.rngSeeded = options::rSeed >= 0;
  alg.paramsSet = true;

  int nmbVars = 0;
  double dataValues = 0;       // the observations the margins keep
  double startFileValues = 0;  // what a trial reads from the data as its start
  if (options::useData) {
    Matrix data;
    readFromFile(data, options::dFile);
    nmbVars =
        targetsFromData(alg, nmbScen, scenariosByRows(data), options::mError, options::cError);
    // The observations, and one more variable's worth that their checks and
    // correlations take on the way.
    dataValues = static_cast<double>(data.rows()) * (data.columns() + 1);
    if (options::sFile[0] == '\0') {
      options::sFile = options::dFile;
      // The data again, and a matrix of them drawn or padded to size.
      startFileValues = static_cast<double>(data.rows()) * data.columns();
      if (data.rows() != nmbScen) startFileValues += static_cast<double>(nmbVars) * nmbScen;
    }
  } else {
    nmbVars = readTargetCorrs(alg, nmbScen);
    if (options::levOut > 2)
      std::cout << "QEL algorithm: generating " << nmbScen << " scenarios for " << nmbVars
                << " random variables." << std::endl;
    readTargetMargins(alg);
  }
  // Before anything is written: an output over an input would destroy it.
  std::vector<std::string> inputs = filesRead();
  if (!options::useData) inputs.push_back(marginsFileName);
  inputs.push_back(options::pFile);
  inputs.push_back(options::sFile);
  refuseOutputOverInputs(options::oFile, inputs);
  fitRunToMemory(runShape(alg, dataValues, startFileValues), budget);

  // Before the trials, so that a name that cannot be written fails at once.
  OutputFile output = openOutputFile(options::oFile);

  // Elapsed time, not processor time: with several threads the processor
  // clock adds up the time of all of them.
  const auto startClock = std::chrono::steady_clock::now();
  int trial = 0;
  int rc = 0;
  do {
    trial++;
    if (trial == 1) readProbabilities(alg);
    alg.valuesSet.assign(nmbVars, false);
    readStartValues(alg);
    // The first half of the trials (rounded up) starts from the discretised
    // normal; in long long, so that the largest trial count does not overflow.
    const bool useDiscrStart = trial <= (static_cast<long long>(options::trials) + 1) / 2;
    initUnsetValues(alg, useDiscrStart);
    if (options::levOut > 2) reportTrialStart(alg, trial);
    rc = alg.run();
    if (rc == QEL_Alg::runAbandoned) {
      // The last trial ends the run as a failed factorisation would.
      if (trial >= options::trials) failNotPositiveDefinite();
      if (options::levOut > 0)
        std::cerr << std::endl
                  << "WARNING: the correlation matrix of the scenarios is singular - trial "
                  << trial << " abandoned!" << std::endl;
    }
  } while (trial < options::trials && rc < 0);
  const auto endClock = std::chrono::steady_clock::now();

  scaleMarginsToTarget(alg);
  if (!allFinite(alg.scenValues)) {
    // A file of such values would pass for scenarios; the run has failed.
    throw Failure(
        std::string("\nERROR: The generated scenarios hold values that are not finite numbers - no "
                    "output file written!\n"));
  }
  const Matrix scenarios = scenariosByRows(alg.scenValues);
  if (options::levOut > 0)
    reportEnd(alg, scenarios, rc, std::chrono::duration<double>(endClock - startClock).count());
  if (options::bFile[0] != '\0') writeNpyFile(options::bFile, scenarios);
  output.commit(scenarios, true, false);
  return 0;
}
