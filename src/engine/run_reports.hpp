// The reports of a run beyond those of the iterations: the start of each
// trial (output level above 2) and the end of the run (above 0).
#pragma once

#include <limits>
#include <vector>

#include "engine/qel_alg.hpp"

// The errors of the scenarios in target units that the end report prints
// from level 2 on ("Final error of margs", "Final multivar error"), with
// each margin's error that the average sums, and each margin's error in the
// units of its bound, which judges the run. NaN where not measured.
struct FinalErrors {
  std::vector<double> margins;
  std::vector<double> againstBound;
  double marginAverage = std::numeric_limits<double>::quiet_NaN();
  double multivar = std::numeric_limits<double>::quiet_NaN();
};

// The sum of the margins' errors divided by the number of variables; with
// each given, every margin's error as the sum took it.
double averageMarginError(QEL_Alg& alg, std::vector<double>* each = nullptr);

// An empty line and "Trial " trial ":"; from level 5 on the margins are
// first scaled to target units and the initial values and probabilities
// shown; then the initial errors and an empty line.
void reportTrialStart(QEL_Alg& alg, int trial, int levOut);

// The final errors of the scenarios in target units, for the end report
// from level 2 on: every margin's, then the structure's. The margins whose
// error is quiet may be measured at once on several threads, each with its
// own sums in their order, when every margin's is. A measurement that fails
// first writes what the report would have written before it (the failure
// warning, or the convergence line of iterations that converged, and the
// start of the error lines), then goes on failing.
FinalErrors measureReportedErrors(QEL_Alg& alg, const RunResult& iterations);

// The final errors as the end report would print them, measured without a
// word and without a draw: the errors of every margin whose error is quiet
// (MarginTraits::quietError), at once on several threads when there is work
// enough, NaN for the others, and the average only when every margin's is
// known; the structure's error, NaN when measuring it fails.
FinalErrors measureFinalErrorsQuietly(QEL_Alg& alg);

// The verdict of a run whose scenarios are in target units: the ending of
// its last iterations, except that iterations that converged have left
// their bounds when a final error measured misses its bound in the bound's
// own units (a margin's againstBound, the structure's error). An error not
// measured (NaN) is not above its bound.
RunResult judgeRun(const QEL_Alg& alg, const RunResult& iterations, const FinalErrors& final);

// The end report from the verdict: the failure warning (standard error
// stream) for a run that did not converge; the convergence line of one
// that converged in its iterations; from level 2 on the final errors, from
// level 7 on the scenarios as well; then the line "Generated ... seconds.".
void reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, const RunResult& verdict,
                  const FinalErrors& final, double seconds, int levOut);
