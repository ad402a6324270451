#include "engine/run_reports.hpp"

#include <cmath>
#include <iostream>

#include "numerics/failure.hpp"

double averageMarginError(QEL_Alg& alg, std::vector<double>* each) {
  if (each != nullptr) each->clear();
  double sum = 0;
  for (int j = 0; j < alg.nmbVars(); j++) {
    const double error = alg.margin(j).error();
    sum += error;
    if (each != nullptr) each->push_back(error);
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

namespace {

void warnOutOfBounds() {
  std::cerr << std::endl
            << "Warning: failed to generate scenarios within given "
            << "error bounds!" << std::endl;
}

}  // namespace

bool finalErrorsWithinBounds(QEL_Alg& alg, const FinalErrors& final) {
  for (int j = 0; j < static_cast<int>(final.margins.size()) && j < alg.nmbVars(); j++)
    if (final.margins[j] / alg.margin(j).maxError > 1) return false;
  return !(final.multivar / alg.multivar().maxError > 1);
}

bool reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, int rc, double seconds, int levOut,
                  FinalErrors* printed) {
  bool converged = rc > 0;
  if (rc < 0) warnOutOfBounds();
  if (levOut > 1) {
    FinalErrors final;
    // The texts of a chain of << that would have gone out before a
    // measurement that fails go out before its failure.
    int measured = 0;
    try {
      final.marginAverage = averageMarginError(alg, &final.margins);
      measured = 1;
      final.multivar = alg.multivar().error();
    } catch (const Failure&) {
      if (converged) printConvergence(rc);
      std::cout << std::endl << "Final error of margs = ";
      if (measured == 1) {
        std::cout << final.marginAverage << std::endl;
        std::cout << "Final multivar error = ";
      }
      throw;
    }
    if (converged) {
      converged = finalErrorsWithinBounds(alg, final);
      if (converged) {
        printConvergence(rc);
      } else {
        std::cout << "Algorithm did not reach convergence in " << rc << " iteration"
                  << (rc == 1 ? "" : "s")
                  << ": the final errors in target units are above their bounds!" << std::endl;
        warnOutOfBounds();
      }
    }
    std::cout << std::endl << "Final error of margs = " << final.marginAverage << std::endl;
    std::cout << "Final multivar error = " << final.multivar << std::endl;
    std::cout << std::endl;
    if (printed != nullptr) *printed = final;
    if (levOut > 6) {
      std::cout << std::endl << "SCENARIOS:" << std::endl;
      printMatrix(std::cout, scenarios) << std::endl;
    }
  }
  std::cout << std::endl
            << "Generated " << alg.nmbScen() << " scenarios for " << alg.nmbVars()
            << " random variables in " << seconds << " seconds." << std::endl;
  return converged;
}

FinalErrors measureFinalErrorsQuietly(QEL_Alg& alg) {
  FinalErrors final;
  const int nmbVars = alg.nmbVars();
  double sum = 0;
  for (int j = 0; j < nmbVars; j++) {
    Margin& margin = alg.margin(j);
    double error = std::nan("");
    if (margin.errorIsQuiet()) {
      error = margin.error();
      margin.forgetKeptResults();
    }
    final.margins.push_back(error);
    sum += error;
  }
  // A margin not measured leaves the sum NaN, as the average it stands for.
  final.marginAverage = sum / nmbVars;
  try {
    final.multivar = alg.multivar().error();
  } catch (const Failure&) {
    // Rows whose values all coincide: the error is not known.
  }
  return final;
}
