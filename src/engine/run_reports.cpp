#include "engine/run_reports.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "engine/margin_step.hpp"
#include "engine/memory_model.hpp"
#include "numerics/failure.hpp"
#include "numerics/parallel.hpp"

double averageMarginError(QEL_Alg& alg, std::vector<double>* each) {
  if (each != nullptr) each->clear();
  // Every start is drawn by now.
  alg.forgetStartCells();
  double sum = 0;
  for (int j = 0; j < alg.nmbVars(); j++) {
    // What the margin measures is let go at once: one at a time holds it.
    const double error = alg.margin(j).error();
    sum += error;
    if (each != nullptr) each->push_back(error);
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

bool failedInTheIterations(const RunResult& result) {
  return result.end == RunEnd::notConverged || result.end == RunEnd::abandoned;
}

// The threads on which the margins measured are measured at once. Each
// measurement takes what a margin's step takes beside the scenario matrix
// (a copy of the values at least): together no more than the memory model
// counts for the margins' steps, or for the output that follows them.
int finalMeasureThreads(const QEL_Alg& alg, bool quietOnly) {
  const int nmbVars = alg.nmbVars();
  double stepValues = 0;
  for (int j = 0; j < nmbVars; j++) {
    const Margin& margin = alg.margin(j);
    if (!margin.traits().quietError) {
      if (!quietOnly) return 1;
      continue;
    }
    stepValues = std::max(stepValues, marginStepValues(margin, nmbVars));
  }
  // Per scenario: a CDF margin's sorts and cdf values, or four moments.
  const long long perScenario = stepValues > 0 ? 250 : 20;
  int threads = std::min(nmbVars, threadsFor(perScenario * nmbVars * alg.nmbScen()));
  const double room = std::max(alg.marginStepThreads() * stepValues, 0.25 * nmbVars);
  threads = std::min(threads, static_cast<int>(room / std::max(stepValues, 1.0)));
  return std::max(1, threads);
}

// Every margin's final errors (with quietOnly those of the quiet ones, NaN
// for the others) and their average, the sum in variable order divided by
// the number of variables. A failure is the first in margin order, as a
// loop over the margins meets it.
void measureMargins(QEL_Alg& alg, bool quietOnly, FinalErrors& final) {
  const int nmbVars = alg.nmbVars();
  final.margins.assign(nmbVars, std::nan(""));
  final.againstBound.assign(nmbVars, std::nan(""));
  const auto measure = [&](int j) {
    Margin& margin = alg.margin(j);
    if (quietOnly && !margin.traits().quietError) return;
    const FinalMarginError error = finalMarginError(margin);
    final.margins[j] = error.targetUnits;
    final.againstBound[j] = error.againstBound;
  };
  const int threads = finalMeasureThreads(alg, quietOnly);
  // The memory model sets the count of threads.
  parallelForThreads(nmbVars, threads, measure);
  // A margin not measured leaves the sum NaN, as the average it stands for.
  double sum = 0;
  for (int j = 0; j < nmbVars; j++) sum += final.margins[j];
  final.marginAverage = sum / nmbVars;
}

}  // namespace

FinalErrors measureReportedErrors(QEL_Alg& alg, const RunResult& iterations) {
  FinalErrors final;
  // The texts of a chain of << that would have gone out before a
  // measurement that fails go out before its failure.
  int measured = 0;
  try {
    measureMargins(alg, false, final);
    measured = 1;
    final.multivar = alg.multivar().error();
  } catch (const Failure&) {
    if (failedInTheIterations(iterations)) warnOutOfBounds();
    printConvergence(iterations);
    std::cout << std::endl << "Final error of margs = ";
    if (measured == 1) {
      std::cout << final.marginAverage << std::endl;
      std::cout << "Final multivar error = ";
    }
    throw;
  }
  return final;
}

FinalErrors measureFinalErrorsQuietly(QEL_Alg& alg) {
  FinalErrors final;
  measureMargins(alg, true, final);
  try {
    final.multivar = alg.multivar().error();
  } catch (const Failure&) {
    // Rows whose values all coincide: the error is not known.
  }
  return final;
}

RunResult judgeRun(const QEL_Alg& alg, const RunResult& iterations, const FinalErrors& final) {
  if (iterations.end != RunEnd::converged) return iterations;
  bool within = !(final.multivar / alg.multivar().maxError > 1);
  const int measured = std::min(static_cast<int>(final.againstBound.size()), alg.nmbVars());
  for (int j = 0; j < measured && within; j++)
    within = !(final.againstBound[j] / alg.margin(j).maxError > 1);
  return within ? iterations : RunResult{RunEnd::leftBounds, iterations.iterations};
}

void reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, const RunResult& verdict,
                  const FinalErrors& final, double seconds, int levOut) {
  if (failedInTheIterations(verdict)) warnOutOfBounds();
  printConvergence(verdict);
  if (verdict.end == RunEnd::leftBounds) warnOutOfBounds();
  if (levOut > 1) {
    std::cout << std::endl << "Final error of margs = " << final.marginAverage << std::endl;
    std::cout << "Final multivar error = " << final.multivar << std::endl;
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
