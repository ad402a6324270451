/*
 * Fills a variable's scenario values, rescales them to a target mean and deviation, and measures
 * their moments. Start values are independent normal draws or a shuffled set of normal cells.
 * Scaling is linear: standardized values take the target's numbers directly, others are first
 * measured and refitted, and two flags keep a row already in target units off the direct path.
 * Moments come from power sums, weighted by the probabilities unless the scenarios are
 * equiprobable.
 */
#include "margins/margin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"
#include "numerics/power_sums.hpp"

bool hasFiniteStandardization(const MarginParam& studentized) {
  return isFiniteStandardization(studentized.mean, studentized.stDev) &&
         checkAllFinite("parameters", studentized.params()).empty();
}

Margin::Margin(int scenarioCount, double bound, bool equalProbs)
    : nmbScen(scenarioCount), equiProb(equalProbs), maxError(bound) {}

Margin::Margin(int scenarioCount, Vector row, double bound, bool equalProbs)
    : nmbScen(scenarioCount), values(row), equiProb(equalProbs), maxError(bound), hasValues(true) {}

Margin::Margin(int scenarioCount, Vector row, Vector scenarioProbs, double bound, bool equalProbs)
    : nmbScen(scenarioCount),
      values(row),
      probs(scenarioProbs),
      equiProb(equalProbs),
      maxError(bound),
      hasValues(true),
      hasProbs(true) {}

void Margin::startCells(int n) {
  std::vector<double>& cells = *startCells_;
  // The size serves as the cache key: cells already computed for n are kept, otherwise the old
  // storage is released before new ones are made.
  if (static_cast<int>(cells.size()) == n) return;
  std::vector<double>().swap(cells);
  Vector normal(n);
  discretisedNormal(normal, false);
  cells.assign(normal.data(), normal.data() + n);
}

void Margin::genStdValues(bool discrete) {
  if (!discrete) {
    for (int s = 0; s < nmbScen; s++) values(s) = normalDraw();
    return;
  }
  const int n = values.size();
  if (startOutputs_ == nullptr) {
    // discretisedNormal(values, true), with the cells computed once.
    startCells(n);
    for (int i = 0; i < n; i++) values(i) = (*startCells_)[i];
    shuffleValues(values);
    return;
  }
  // The same shuffle, of the outputs handed in.
  if (!omp_in_parallel()) startCells(n);
  // The shuffle works on a plain array, so a row whose elements are not adjacent is shuffled in a
  // buffer and copied back.
  std::vector<double> buffer;
  double* row = values.data();
  if (values.stride(0) != 1) {
    buffer.resize(n);
    row = buffer.data();
  }
  // Inside a parallel region no cells are computed, so they must already hold n entries by then.
  std::copy(startCells_->begin(), startCells_->end(), row);
  shuffleWithOutputs(row, n, startOutputs_);
  if (!buffer.empty())
    for (int i = 0; i < n; i++) values(i) = buffer[i];
}

long long Margin::discreteStartOutputs() const {
  // Two outputs per value, so 1000 values need 2000; -1 means the number is not known beforehand.
  return traits().knownStartDraws ? 2LL * values.size() : -1;
}

void Margin::genStdValuesFrom(const unsigned int* outputs) {
  // Handed in for this call only, whatever way it ends.
  struct HandedIn {
    // A reference to the member itself, so the destructor clears it even on an exception. A
    // pointer left set would send the next discrete genStdValues down the branch for outputs
    // handed in.
    const unsigned int*& outputs;
    ~HandedIn() { outputs = nullptr; }
  } handedIn{startOutputs_};
  startOutputs_ = outputs;
  genStdValues(true);
}

void Margin::initValues(bool discrete) { genStdValues(discrete); }

void Margin::scaleToTarget() { scaleToParam(false); }

void Margin::scaleToParam(bool fromStd) {
  // Must come first, as studentizing is what sets the mean and deviation passed on below.
  if (!param->studentized) param->studentize();
  scaleValues(param->mean, param->stDev, fromStd);
}

void Margin::attachProbs(Vector scenarioProbs) {
  probs.reference(scenarioProbs);
  hasProbs = true;
}

void Margin::scaleValues(double mean, double stDev, bool fromStd) {
  // Values still as an earlier scaling left them are in target units even
  // when the engine has cleared isScaled since: scaling them again from
  // standardized units would apply the target's deviation twice.
  if (fromStd && !isScaled && !unchangedSinceScaling) {
    for (int s = 0; s < nmbScen; s++) values(s) = stDev * values(s) + mean;
  } else {
    if (allValuesEqual(values)) {
      throw Failure(messageText("\nERROR: all values of variable ", varNumber,
                                " are equal - can not scale them!\n"));
    }
    const Vector raw = rawMoments(2);
    const double m = raw(0);
    const double s = std::sqrt(raw(1) - m * m);
    // Maps the sample's mean m and deviation s onto the targets. With m 2, s 4, mean 10 and stDev
    // 2, a is 0.5 and b is 9, so a value of 6 becomes 12. Equal values were refused above because
    // their s is 0.
    const double a = stDev / s;
    const double b = mean - m * a;
    for (int i = 0; i < nmbScen; i++) values(i) = a * values(i) + b;
  }
  isScaled = true;
  unchangedSinceScaling = true;
}

Vector Margin::rawMoments(int k) const {
  Vector raw(k);
  if (k <= 0) return raw;
  std::vector<double> valueBuffer;
  std::vector<double> probBuffer;
  const double* v = contiguousData(values, nmbScen, valueBuffer);
  const double* w = equiProb ? nullptr : contiguousData(probs, nmbScen, probBuffer);
  std::vector<double> sums(k);
  powerSums(v, w, nmbScen, k, sums.data());
  // Entry j holds E[X^(j+1)]. Weighted sums are not divided by anything, so the probabilities must
  // add up to 1.
  for (int j = 0; j < k; j++) raw(j) = equiProb ? sums[j] / nmbScen : sums[j];
  return raw;
}

Vector Margin::centralMoments(const Vector& raw) const {
  const int k = raw.size();
  Vector central(k);
  const double m = raw(0);
  central(0) = m;
  for (int i = 2; i <= k; i++) {
    // E[(X - m)^i] by the binomial expansion; E[X^0] = 1.
    double sum = std::pow(-m, i);
    // The term j = i is already in sum, since raw has no entry for E[X^0]. For raw moments 2 and
    // 5, i = 2 gives 4 + 5 - 8 = 1, the variance.
    for (int j = 0; j < i; j++) sum += binomialCoefficient(i, j) * std::pow(-m, j) * raw(i - j - 1);
    central(i - 1) = sum;
  }
  return central;
}

Vector Margin::moments(int k, bool standardized) const {
  Vector result = centralMoments(rawMoments(k));
  if (standardized && k > 1) {
    // Entry 1 turns from variance into deviation, and sd is kept apart because the higher moments
    // are divided by its powers.
    const double sd = std::sqrt(result(1));
    result(1) = sd;
    for (int j = 3; j <= k; j++) result(j - 1) = result(j - 1) / std::pow(sd, j);
  }
  return result;
}
