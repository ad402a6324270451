#include "driver/program.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <limits>

#include "driver/options.hpp"
#include "engine/data_targets.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "engine/start_values.hpp"
#include "engine/target_files.hpp"
#include "margins/cdf.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "numerics/output_file.hpp"
#include "numerics/parallel.hpp"

namespace {

double averageMarginError(const QEL_Alg& alg) {
  double sum = 0;
  for (int j = 0; j < alg.nmbVars; j++) sum += alg.margins[j]->error();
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

// The bytes a run holds at its peak, as measured on both roads and every
// margin kind: the scenario matrix and the probabilities, the tables the
// margins keep (a sample and its sorted copy; the points of a discrete
// distribution), and on top the largest passing need: the corrected copy of
// the matrix in a correlation step, a CDF margin's ranks and probabilities
// (about three values per scenario), the discretised normal of a start (two),
// or the values reread every trial from the starting-values file.
double peakMemoryBytes(const QEL_Alg& alg, double startFileValues) {
  const double nmbVars = alg.nmbVars;
  const double nmbScen = alg.nmbScen;
  double tables = 0;
  bool anyCdf = false;
  for (const auto& margin : alg.margins) {
    if (const auto* data = dynamic_cast<const Margin_CDF_data*>(margin.get()))
      tables += data->tgParam.data.size() + data->sortedData.size();
    if (const auto* disc = dynamic_cast<const Margin_CDF_disc*>(margin.get()))
      tables += disc->tgParam.discValues.size() + disc->tgParam.discProbs.size() +
                disc->sortedValues.size() + disc->cumProbs.size();
    if (dynamic_cast<const Margin_CDF*>(margin.get()) != nullptr) anyCdf = true;
  }
  const double passing = std::max({nmbVars * nmbScen, (anyCdf ? 3 : 2) * nmbScen, startFileValues});
  return (nmbVars * nmbScen + nmbScen + tables + passing) * sizeof(double);
}

// The physical memory, or the limit of the process's control group when that
// is lower; infinite when neither is known.
double memoryLimitBytes() {
  double limit = std::numeric_limits<double>::infinity();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) limit = static_cast<double>(pages) * pageSize;
  // Holds "max" when there is no limit.
  std::ifstream groupLimit("/sys/fs/cgroup/memory.max");
  double bytes = 0;
  if (groupLimit >> bytes && bytes > 0) limit = std::min(limit, bytes);
  return limit;
}

// A run beyond the memory would be ended by the kernel, without a message,
// once its values are filled in; the storage itself is only reserved so far.
void requireMemory(const QEL_Alg& alg, double startFileValues) {
  if (peakMemoryBytes(alg, startFileValues) > memoryLimitBytes()) {
    std::cerr << std::endl << "ERROR: not enough memory!" << std::endl;
    endProgram(1);
  }
}

}  // namespace

int runProgram(int argc, char* argv[]) {
  // A closed standard output (a pager or head that has quit) must not end
  // the run: the reports then fail silently and the scenario file is still
  // written. The output file's own writes report their failure.
  std::signal(SIGPIPE, SIG_IGN);
  QEL_Alg alg(true);
  const int nmbScen = parseOptions(argc, argv);
  alg.nmbTrials = options::trials;
  alg.maxIters = options::iters;
  alg.levOut = options::levOut;
  alg.rngSeeded = options::rSeed >= 0;
  alg.paramsSet = true;

  int nmbVars = 0;
  double startFileValues = 0;  // what a trial reads from the data as its start
  if (options::useData) {
    Matrix data;
    if (readFromFile(data, options::dFile) > 0) {
      std::cerr << "ERROR while reading distribution from file " << options::dFile << "!"
                << std::endl;
      endProgram(1);
    }
    nmbVars =
        targetsFromData(alg, nmbScen, scenariosByRows(data), options::mError, options::cError);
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
  requireMemory(alg, startFileValues);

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
    std::cerr << std::endl
              << "ERROR: The generated scenarios hold values that are not finite numbers"
              << " - no output file written!" << std::endl;
    endProgram(1);
  }
  const Matrix scenarios = scenariosByRows(alg.scenValues);
  if (options::levOut > 0)
    reportEnd(alg, scenarios, rc, std::chrono::duration<double>(endClock - startClock).count());
  output.commit(scenarios, true, false);
  return 0;
}
