// A summary of the run for the programs that read it (option -j): each
// trial's iterations and errors, the final error of every margin and of the
// correlations with their bounds, the seed, the thread count and the time,
// as one JSON document.
//
// Two sets of final errors are given, and they differ: the standardized
// errors that the convergence test of the last trial's last iteration
// compared with the bounds (before the scenarios were scaled to target
// units), and the errors of the scenarios in target units that the end
// report prints ("Final error of margs" is their average over the margins).
#pragma once

#include <string>
#include <vector>

// One trial, as its run ended. Errors are in standardized units, as the
// trial's last convergence test saw them; NaN when no iteration reached it.
struct TrialSummary {
  int trial = 0;       // counted from 1
  int iterations = 0;  // the iterations that reached the convergence test
  bool converged = false;
  bool abandoned = false;  // the scenarios' correlation matrix became singular
  bool collapsed = false;  // the values of a variable could not be standardized
  double marginError = 0;  // the average over the margins
  double corrError = 0;
};

// A margin, or the correlation structure, at the end of the run.
struct FinalSummary {
  std::string type;  // the kind's typeName
  double bound = 0;  // the bound in force (a default one resolved)
  // Standardized, as the last trial's last convergence test saw it (NaN
  // when it saw none).
  double standardizedError = 0;
  // Of the scenarios in target units, as the end report prints it (NaN when
  // it could not be measured without a word or a draw).
  double targetUnitsError = 0;
};

struct RunSummary {
  int nmbScen = 0;
  int nmbVars = 0;
  unsigned int seed = 0;       // the seed the run's generator was given
  bool seedFromClock = false;  // taken from the clock, no -r given
  int threads = 0;             // the runtime's thread count for the trials
  double seconds = 0;          // elapsed time of the trials, as reported
  bool converged = false;      // the run's verdict (judgeRun): it converged
  std::vector<TrialSummary> trials;
  std::vector<FinalSummary> margins;  // one per variable
  FinalSummary correlations;
};

// The summary as a JSON document (keys in a fixed order, two blanks of
// indent per level, a newline at the end). Numbers that are not finite are
// written as null; every other double with the fewest digits that read back
// to its bits. Each final entry adds "ratio" (standardized error divided by
// bound) and "within_bound" (ratio at most 1, the convergence test's own
// comparison), and the document adds "average_margin" with both averages.
std::string summaryJson(const RunSummary& summary);
