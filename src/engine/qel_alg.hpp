// The algorithm object: the scenario matrix, the probabilities, one margin
// per variable, the multivariate structure and the QEL iterations.
#pragma once

#include <limits>
#include <memory>
#include <vector>

#include "margins/margin.hpp"
#include "multivar/corr.hpp"
#include "numerics/functions.hpp"

class QEL_Alg {
 public:
  explicit QEL_Alg(bool equalProbs);
  ~QEL_Alg();
  QEL_Alg(const QEL_Alg&) = delete;
  QEL_Alg& operator=(const QEL_Alg&) = delete;

  // Sizes, storage and equal probabilities (when both sizes are positive);
  // seeds the shared generator from the clock unless rngSeeded.
  void initialize(int varCount, int scenCount);
  // Creates and registers the margin of variable index from the first
  // character of code; param must be of the class the code names. A
  // negative maxError selects the margin's default bound.
  void initMargin(int index, const char* code, const MarginParam& param, double maxError);
  // Creates and registers the correlation structure (code c or C).
  void initMultivar(const char* code, const MultivarParam_Corr& param, double maxError);
  // Copies values (nmbVars by nmbScen) into scenValues; marks every row set.
  void setStartValues(const Matrix& values);
  // One run of at most maxIters iterations: k > 0 converged after k, -k not
  // converged, 0 not ready or maxIters <= 0, runAbandoned when the
  // scenarios' correlation matrix became singular (nothing more is reported).
  int run();
  // Below every -k: a caller that only asks for a negative result takes an
  // abandoned run for one that did not converge.
  static constexpr int runAbandoned = std::numeric_limits<int>::min();

  int nmbVars = 0;
  int nmbScen = 0;
  Matrix scenValues;  // nmbVars by nmbScen
  Vector probs;       // nmbScen
  bool equiProb;
  int nmbTrials = 0;
  int maxIters = 0;
  int levOut = 0;
  std::vector<std::unique_ptr<Margin>> margins;
  std::unique_ptr<Multivar> multivar;
  bool algInitialized = false;
  std::vector<bool> marginSet;
  std::vector<bool> valuesSet;
  bool multivarSet = false;
  bool paramsSet = false;
  bool rngSeeded = false;
};

// Every margin's scaleToTarget, as a loop over the margins in index order
// does it. The margins scale their own rows, each in its own order, so they
// may do it at once on several threads; when some margin could fail (values
// all equal, parameters not yet studentized), they go one by one, and the
// first failure is the one reported.
void scaleMarginsToTarget(QEL_Alg& alg);
