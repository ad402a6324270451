#include "driver/program.hpp"

#include <cmath>
#include <csignal>
#include <ctime>
#include <iostream>

#include "driver/options.hpp"
#include "engine/data_targets.hpp"
#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "engine/start_values.hpp"
#include "engine/target_files.hpp"
#include "numerics/output_file.hpp"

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
  for (int i = 0; i < m.rows(); i++)
    for (int j = 0; j < m.columns(); j++)
      if (!std::isfinite(m(i, j))) return false;
  return true;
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
  if (options::useData) {
    Matrix data;
    if (readFromFile(data, options::dFile) > 0) {
      std::cerr << "ERROR while reading distribution from file " << options::dFile << "!"
                << std::endl;
      endProgram(1);
    }
    nmbVars =
        targetsFromData(alg, nmbScen, scenariosByRows(data), options::mError, options::cError);
    if (options::sFile[0] == '\0') options::sFile = options::dFile;
  } else {
    nmbVars = readTargetCorrs(alg, nmbScen);
    if (options::levOut > 2)
      std::cout << "QEL algorithm: generating " << nmbScen << " scenarios for " << nmbVars
                << " random variables." << std::endl;
    readTargetMargins(alg);
  }

  // Before the trials, so that a name that cannot be written fails at once.
  OutputFile output = openOutputFile(options::oFile);

  const std::clock_t startClock = std::clock();
  int trial = 0;
  int rc = 0;
  do {
    trial++;
    if (trial == 1) readProbabilities(alg);
    alg.valuesSet.assign(nmbVars, false);
    readStartValues(alg);
    const bool useDiscrStart = trial <= (options::trials + 1) / 2;
    for (int j = 0; j < nmbVars; j++) {
      if (!alg.valuesSet[j]) {
        alg.margins[j]->initValues(useDiscrStart);
        alg.valuesSet[j] = true;
      }
    }
    if (options::levOut > 2) reportTrialStart(alg, trial);
    rc = alg.run();
  } while (trial < options::trials && rc < 0);
  const std::clock_t endClock = std::clock();

  for (int j = 0; j < nmbVars; j++) alg.margins[j]->scaleToTarget();
  if (!allFinite(alg.scenValues)) {
    // A file of such values would pass for scenarios; the run has failed.
    std::cerr << std::endl
              << "ERROR: The generated scenarios hold values that are not finite numbers"
              << " - no output file written!" << std::endl;
    endProgram(1);
  }
  const Matrix scenarios = scenariosByRows(alg.scenValues);
  if (options::levOut > 0)
    reportEnd(alg, scenarios, rc, static_cast<double>(endClock - startClock) / CLOCKS_PER_SEC);
  output.commit(scenarios, true, false);
  return 0;
}
