#include "multivar/corr.hpp"

#include <cmath>
#include <iostream>
#include <vector>

#include "numerics/checks.hpp"
#include "numerics/kernels.hpp"

namespace {

// Division by the spread of a row whose values all coincide would give
// nothing meaningful, so such a row fails. Values are compared
// rather than the spread itself, which rounding can leave tiny but non-zero;
// a nan is not equal to itself and so never counts as coinciding.
void requireSpread(const Matrix& values, int row) {
  if (!allValuesEqual(values(row, blitz::Range::all()))) return;
  throw Failure(messageText("\nERROR: all values of variable ", row + 1,
                            " are equal - can not standardise them!\n"));
}

// Means and standard deviations of the rows from their moment sums: weight
// 1/S each, or probs[s].
void rowMoments(const Vector& sum, const Vector& sumSq, int nmbScen, bool equiProb, Vector& mean,
                Vector& stDev) {
  for (int i = 0; i < sum.rows(); i++) {
    if (equiProb) {
      mean(i) = sum(i) / nmbScen;
      stDev(i) = std::sqrt(sumSq(i) / nmbScen - mean(i) * mean(i));
    } else {
      mean(i) = sum(i);
      stDev(i) = std::sqrt(sumSq(i) - mean(i) * mean(i));
    }
  }
}

// Whether the moments about 0 resolve every row's variance: the variance is
// the mean square less the squared mean, and once it falls below 2^-26 of
// the mean square (a deviation below about 1e-4 of the mean) the rounding
// of the two is a sizeable part of it, or all of it, with a negative
// variance and a deviation that is not a number. Values that are not
// finite numbers have no spread to resolve: their nan goes on as it is.
bool momentsResolveSpread(const Vector& sumSq, int nmbScen, bool equiProb, const Vector& stDev) {
  for (int i = 0; i < sumSq.rows(); i++) {
    const double meanSquare = equiProb ? sumSq(i) / nmbScen : sumSq(i);
    if (std::isfinite(meanSquare) && !(stDev(i) * stDev(i) > meanSquare * 0x1p-26)) return false;
  }
  return true;
}

}  // namespace

void MultivarParam_Corr::setFromData(const Matrix& data) {
  // The temporary factorises the current corrs; on a fresh object that is
  // the empty matrix, whose factor is empty too.
  Multivar_Corr estimator(data.rows(), data.columns(), data, 0.001, true, *this);
  // A new matrix: a view of the old corrs keeps the old values.
  corrs.reference(estimator.corrMatrix(false));
}

Multivar_Corr::Multivar_Corr(int varCount, int scenCount, Matrix scenarios, double bound,
                             bool equalProbs, const MultivarParam_Corr& target)
    : Multivar(varCount, scenCount, scenarios, boundOrDefault(bound, 0.001), equalProbs),
      param(target),
      tgChol(cholesky(param.corrs, 1e-16)) {}

void Multivar_Corr::standardise() {
  // Every check comes first, in row order; the sums between them would have
  // had no effect of their own.
  for (int i = 0; i < nmbVars; i++) requireSpread(values, i);
  Vector sum, sumSq;
  rowMomentSums(values, nmbVars, nmbScen, equiProb ? nullptr : &probs, sum, sumSq);
  Vector mean(nmbVars);
  Vector stDev(nmbVars);
  rowMoments(sum, sumSq, nmbScen, equiProb, mean, stDev);
  // All statistics are fixed before any row changes.
  standardiseRows(values, nmbVars, nmbScen, mean, stDev);
}

Matrix Multivar_Corr::corrMatrix(bool standardised) const {
  Matrix corr(nmbVars, nmbVars);
  const Vector* weights = equiProb ? nullptr : &probs;
  if (standardised) {
    rowProductSums(values, nmbVars, nmbScen, weights, corr);
    for (int i = 0; i < nmbVars; i++) {
      for (int j = 0; j < i; j++) {
        const double c = equiProb ? corr(i, j) / nmbScen : corr(i, j);
        corr(i, j) = c;
        corr(j, i) = c;
      }
      corr(i, i) = 1;
    }
    return corr;
  }

  // A single variable forms no pair and is never divided by its spread.
  // Every check comes first, in row order: sums have no effect of their own,
  // so the first row without spread ends the program just as when each row
  // was checked right before its pairs.
  if (nmbVars > 1) {
    for (int i = 0; i < nmbVars; i++) requireSpread(values, i);
  }
  Vector sum, sumSq;
  rowProductSums(values, nmbVars, nmbScen, weights, corr, &sum, &sumSq);
  Vector mean(nmbVars);
  Vector stDev(nmbVars);
  rowMoments(sum, sumSq, nmbScen, equiProb, mean, stDev);
  if (!momentsResolveSpread(sumSq, nmbScen, equiProb, stDev)) return centredCorrMatrix();
  for (int i = 0; i < nmbVars; i++) {
    for (int j = 0; j < i; j++) {
      double c;
      if (equiProb) {
        c = (corr(i, j) / nmbScen - mean(i) * mean(j)) / (stDev(i) * stDev(j));
      } else {
        c = (corr(i, j) - mean(i) * mean(j)) / (stDev(i) * stDev(j));
      }
      corr(i, j) = c;
      corr(j, i) = c;
    }
    corr(i, i) = 1;
  }
  return corr;
}

// Means first, then the sums of the deviations from them: what the moments
// about 0 give, without their cancellation, for values whose spread is small
// against their mean.
Matrix Multivar_Corr::centredCorrMatrix() const {
  const auto weight = [this](int s) { return equiProb ? 1.0 / nmbScen : probs(s); };
  std::vector<double> mean(nmbVars, 0.0);
  for (int i = 0; i < nmbVars; i++)
    for (int s = 0; s < nmbScen; s++) mean[i] += weight(s) * values(i, s);
  Matrix cov(nmbVars, nmbVars);
  for (int i = 0; i < nmbVars; i++)
    for (int j = 0; j <= i; j++) {
      double sum = 0;
      for (int s = 0; s < nmbScen; s++)
        sum += weight(s) * (values(i, s) - mean[i]) * (values(j, s) - mean[j]);
      cov(i, j) = sum;
    }
  Matrix corr(nmbVars, nmbVars);
  for (int i = 0; i < nmbVars; i++) {
    // Values that differ only where their weight is 0 have no spread.
    if (cov(i, i) == 0) {
      throw Failure(messageText("\nERROR: all values of variable ", i + 1,
                                " are equal - can not standardise them!\n"));
    }
    for (int j = 0; j < i; j++) {
      const double c = cov(i, j) / std::sqrt(cov(i, i) * cov(j, j));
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
  // n (n - 1) is even, so the integer division is exact.
  const double nmbPairs = nmbVars * (nmbVars - 1) / 2;  // NOLINT(bugprone-integer-division)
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
  // In place, in the storage shared with the scenario matrix: no second N
  // by S matrix to fill and copy back.
  multLowerTriangularInPlace(map, values);
  return true;
}
