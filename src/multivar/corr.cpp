#include "multivar/corr.hpp"

#include <cmath>
#include <iostream>

namespace {

// Division by the spread of a row whose values all coincide would give
// nothing meaningful, so such a row ends the program. Values are compared
// rather than the spread itself, which rounding can leave tiny but non-zero;
// a nan is not equal to itself and so never counts as coinciding.
void requireSpread(const Matrix& values, int row) {
  if (!allValuesEqual(values(row, blitz::Range::all()))) return;
  std::cerr << std::endl
            << "ERROR: all values of variable " << row + 1
            << " are equal - can not standardise them!" << std::endl;
  endProgram(1);
}

// Mean and standard deviation of one row: weight 1/S each, or probs[s].
void rowMoments(const Matrix& values, int row, int nmbScen, bool equiProb, const Vector& probs,
                double& mean, double& stDev) {
  double sum = 0;
  double sumSq = 0;
  if (equiProb) {
    for (int s = 0; s < nmbScen; s++) sum += values(row, s);
    for (int s = 0; s < nmbScen; s++) sumSq += values(row, s) * values(row, s);
    mean = sum / nmbScen;
    stDev = std::sqrt(sumSq / nmbScen - mean * mean);
  } else {
    for (int s = 0; s < nmbScen; s++) sum += probs(s) * values(row, s);
    for (int s = 0; s < nmbScen; s++) sumSq += probs(s) * (values(row, s) * values(row, s));
    mean = sum;
    stDev = std::sqrt(sumSq - mean * mean);
  }
}

}  // namespace

void MultivarParam_Corr::setFromData(const Matrix& data) {
  // The temporary factorises the current corrs; on a fresh object that is
  // the empty matrix, whose factor is empty too.
  Multivar_Corr estimator(data.rows(), data.columns(), data, 0.001, true, *this);
  // New storage: whoever shared the old corrs keeps it.
  corrs.reference(estimator.corrMatrix(false));
}

Multivar_Corr::Multivar_Corr(int nmbVars, int nmbScen, Matrix values, double maxError,
                             bool equiProb, const MultivarParam_Corr& target)
    : Multivar(nmbVars, nmbScen, values, maxError >= 0 ? maxError : 0.001, equiProb),
      param(target),
      tgChol(cholesky(param.corrs, 1e-16)) {}

void Multivar_Corr::standardise() {
  Vector mean(nmbVars);
  Vector stDev(nmbVars);
  // All statistics are fixed before any row changes.
  for (int i = 0; i < nmbVars; i++) {
    requireSpread(values, i);
    rowMoments(values, i, nmbScen, equiProb, probs, mean(i), stDev(i));
  }
  for (int i = 0; i < nmbVars; i++) {
    for (int s = 0; s < nmbScen; s++) values(i, s) = (values(i, s) - mean(i)) / stDev(i);
  }
}

Matrix Multivar_Corr::corrMatrix(bool standardised) const {
  Matrix corr(nmbVars, nmbVars);
  if (standardised) {
    for (int i = 0; i < nmbVars; i++) {
      for (int j = 0; j < i; j++) {
        double sum = 0;
        if (equiProb) {
          for (int s = 0; s < nmbScen; s++) sum += values(i, s) * values(j, s);
          sum = sum / nmbScen;
        } else {
          for (int s = 0; s < nmbScen; s++) sum += probs(s) * values(i, s) * values(j, s);
        }
        corr(i, j) = sum;
        corr(j, i) = sum;
      }
      corr(i, i) = 1;
    }
    return corr;
  }

  Vector mean(nmbVars);
  Vector stDev(nmbVars);
  for (int i = 0; i < nmbVars; i++) {
    // A single variable forms no pair and is never divided by its spread.
    if (nmbVars > 1) requireSpread(values, i);
    rowMoments(values, i, nmbScen, equiProb, probs, mean(i), stDev(i));
    for (int j = 0; j < i; j++) {
      double sum = 0;
      double c;
      if (equiProb) {
        for (int s = 0; s < nmbScen; s++) sum += values(i, s) * values(j, s);
        c = (sum / nmbScen - mean(i) * mean(j)) / (stDev(i) * stDev(j));
      } else {
        for (int s = 0; s < nmbScen; s++) sum += probs(s) * values(i, s) * values(j, s);
        c = (sum - mean(i) * mean(j)) / (stDev(i) * stDev(j));
      }
      corr(i, j) = c;
      corr(j, i) = c;
    }
    corr(i, i) = 1;
  }
  return corr;
}

double Multivar_Corr::error() {
  // No pairs: nothing to measure, and the dependence counts as met.
  if (nmbVars < 2) return 0;
  Matrix corr = corrMatrix(false);
  double sum = 0;
  for (int i = 1; i < nmbVars; i++) {
    for (int j = 0; j < i; j++) {
      double diff = corr(i, j) - param.corrs(i, j);
      sum += diff * diff;
    }
  }
  const double nmbPairs = nmbVars * (nmbVars - 1) / 2;
  return std::sqrt(sum / nmbPairs);
}

bool Multivar_Corr::transform() {
  standardise();
  Matrix corr = corrMatrix(true);
  Matrix chol;
  if (!tryCholesky(corr, 1e-16, chol)) return false;
  Matrix cholInv = invertLowerTriangular(chol);
  // Takes values with correlation corr to values with the target correlation.
  Matrix map = multLowerTriangular(tgChol, cholInv);
  Matrix corrected = multLowerTriangular(map, values);
  // Element-wise, into the storage shared with the scenario matrix.
  values = corrected;
  return true;
}
