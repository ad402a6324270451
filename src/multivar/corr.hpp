// Correlation structure: a target correlation matrix, reached by a
// Cholesky-based correction of the standardised scenario values.
#pragma once

#include <string>

#include "multivar/multivar.hpp"

class MultivarParam_Corr : public MultivarParam {
 public:
  MultivarParam_Corr() = default;
  // corrs shares the storage of targetCorrs.
  explicit MultivarParam_Corr(Matrix targetCorrs) : corrs(targetCorrs) {}

  // corrs becomes the correlation matrix of the rows of data, equal weights,
  // in a newly allocated matrix; a view of the old corrs keeps the old values.
  void setFromData(const Matrix& data) override;

  Matrix corrs;  // N by N, expected symmetric with a unit diagonal
};

class Multivar_Corr : public Multivar {
 public:
  // A bound below 0 (or nan) selects the default bound 0.001. Factorises the
  // target at once; a target that is not positive definite fails.
  Multivar_Corr(int varCount, int scenCount, Matrix scenarios, double bound, bool equalProbs,
                const MultivarParam_Corr& target);

  // Standardise, then map through tgChol * inverse(cholesky(R)). False,
  // with the values left standardised, when R (the correlation matrix of the
  // scenarios) is singular: not positive definite to within 1e-16.
  bool transform() override;
  // Root mean square difference to the target over the N (N - 1) / 2 pairs;
  // 0 with fewer than two variables.
  double error() override;
  std::string typeName() const override { return "Correlations"; }
  std::string description() const override {
    return "Correcting correlations via Cholesky decomposition.";
  }

  // Every row to mean 0 and standard deviation 1 under the weights; a row
  // whose values all coincide fails with an error naming it.
  void standardise();
  // The correlation matrix of the values, newly allocated; with standardised
  // true the rows are taken as standardised already and no means or
  // deviations are computed.
  Matrix corrMatrix(bool standardised) const;
  // As corrMatrix(false), from the deviations from the means.
  Matrix centredCorrMatrix() const;

  MultivarParam_Corr param;
  Matrix tgChol;
};
