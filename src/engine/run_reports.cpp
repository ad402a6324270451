#include "engine/run_reports.hpp"

#include <iostream>

double averageMarginError(QEL_Alg& alg) {
  double sum = 0;
  for (int j = 0; j < alg.nmbVars(); j++) {
    sum += alg.margin(j).error();
    // What the margin measured is of no use to a report; one at a time holds it.
    alg.margin(j).forgetKeptResults();
  }
  return sum / alg.nmbVars();
}

void reportTrialStart(QEL_Alg& alg, int trial, int levOut) {
  std::cout << std::endl << "Trial " << trial << ":" << std::endl;
  if (levOut > 4) {
    // The initial values are shown in the targets' units, and the scaling is
    // not undone: at these levels the trial starts from values in target
    // units, so its results differ from a run at a lower level.
    for (int j = 0; j < alg.nmbVars(); j++) alg.margin(j).scaleToTarget();
    std::cout << "Initial values are: ";
    printMatrix(std::cout, alg.scenValues()) << std::endl;
    std::cout << "with probabilities: ";
    printVector(std::cout, alg.probs()) << std::endl;
  }
  std::cout << "Initial error of margs = " << averageMarginError(alg) << std::endl;
  std::cout << "Initial multivar error = " << alg.multivar().error() << std::endl;
  std::cout << std::endl;
}

void reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, int rc, double seconds, int levOut) {
  if (rc < 0)
    std::cerr << std::endl
              << "Warning: failed to generate scenarios within given "
              << "error bounds!" << std::endl;
  if (levOut > 1) {
    std::cout << std::endl << "Final error of margs = " << averageMarginError(alg) << std::endl;
    std::cout << "Final multivar error = " << alg.multivar().error() << std::endl;
    std::cout << std::endl;
    if (levOut > 6) {
      std::cout << std::endl << "SCENARIOS:" << std::endl;
      printMatrix(std::cout, scenarios) << std::endl;
    }
  }
  std::cout << std::endl
            << "Generated " << alg.nmbScen() << " scenarios for " << alg.nmbVars()
            << " random variables in " << seconds << " seconds." << std::endl;
}
