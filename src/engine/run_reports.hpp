// The reports of a run beyond those of the iterations: the start of each
// trial (output level above 2) and the end of the run (above 0).
#pragma once

#include <limits>
#include <vector>

#include "engine/qel_alg.hpp"

// The errors of the scenarios in target units that the end report prints
// from level 2 on ("Final error of margs", "Final multivar error"), with
// each margin's error that the average sums. NaN where not measured.
struct FinalErrors {
  std::vector<double> margins;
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

// Whether no final error is above its bound (the margins' -m, the
// structure's -c); an error not measured (NaN) is not above it.
bool finalErrorsWithinBounds(QEL_Alg& alg, const FinalErrors& final);

// The failure warning when rc < 0 (standard error stream); from level 2 on
// the final errors, from level 7 on the scenarios as well; then the line
// "Generated ... seconds.". With printed given, the final errors it printed
// are kept there (left as they are below level 2).
//
// From level 2 on, a converged run (rc > 0) has left its convergence line to
// this report: the final errors are measured first, and the line is printed
// only when every one is within its bound. Scaling to the targets refits the
// values and measures them in target units, which can take an error above
// its bound; then the line says the run did not reach convergence, the
// failure warning follows, and the result is false. Standard output holds
// the same text either way, also when a measurement fails.
bool reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, int rc, double seconds, int levOut,
                  FinalErrors* printed = nullptr);

// The final errors as the end report would print them, measured without a
// word and without a draw: the error of every margin whose error is quiet
// (Margin::errorIsQuiet), NaN for the others, and the average only when
// every margin's is known; the structure's error, NaN when measuring it
// fails.
FinalErrors measureFinalErrorsQuietly(QEL_Alg& alg);
