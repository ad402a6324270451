// The multivariate structure of the scenario values, seen by the engine
// through error and transform, and its target parameters.
#pragma once

#include <string>

#include "numerics/functions.hpp"

class Multivar {
 public:
  // values becomes a view of scenarios, the scenario matrix (one row per
  // variable); probs stays empty until attachProbs.
  Multivar(int varCount, int scenCount, Matrix scenarios, double bound, bool equalProbs);
  virtual ~Multivar() = default;

  // Corrects the values in place. False when the scenarios' own structure
  // admits no correction (the values may then be changed, but not corrected).
  virtual bool transform() = 0;
  virtual double error() = 0;
  virtual std::string typeName() const = 0;
  virtual std::string description() const = 0;

  void attachProbs(Vector scenarioProbs);

  int nmbVars;
  int nmbScen;
  Matrix values;
  double maxError;
  Vector probs;
  bool equiProb;
};

class MultivarParam {
 public:
  virtual ~MultivarParam() = default;
  // data: one row per variable, one column per observation.
  virtual void setFromData(const Matrix& data) = 0;
};
