#include "margins/margin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "margins/element_blocks.hpp"
#include "numerics/checks.hpp"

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

namespace {
// The discretised N(0,1) of the last size asked for, before its shuffle:
// every margin of a trial starts from a permutation of the same cells, which
// take a quantile and two densities each. Let go by forgetKeptResults.
std::vector<double> discretisedStart;
}  // namespace

void Margin::startCells(int n) {
  if (static_cast<int>(discretisedStart.size()) == n) return;
  std::vector<double>().swap(discretisedStart);
  Vector cells(n);
  discretisedNormal(cells, false);
  discretisedStart.assign(cells.data(), cells.data() + n);
}

void Margin::genStdValues(bool discrete) {
  if (discrete) {
    // discretisedNormal(values, true), with the cells computed once.
    const int n = values.size();
    startCells(n);
    for (int i = 0; i < n; i++) values(i) = discretisedStart[i];
    shuffleValues(values);
  } else {
    for (int s = 0; s < nmbScen; s++) values(s) = normalDraw();
  }
}

long long Margin::discreteStartOutputs() const { return 2LL * values.size(); }

void Margin::genStdValuesFrom(const unsigned int* outputs) {
  const int n = values.size();
  if (!omp_in_parallel()) startCells(n);
  std::vector<double> buffer;
  double* row = values.data();
  if (values.stride(0) != 1) {
    buffer.resize(n);
    row = buffer.data();
  }
  std::copy(discretisedStart.begin(), discretisedStart.end(), row);
  shuffleWithOutputs(row, n, outputs);
  if (!buffer.empty())
    for (int i = 0; i < n; i++) values(i) = buffer[i];
}

void Margin::initValues(bool discrete) { genStdValues(discrete); }

void Margin::forgetKeptResults() { std::vector<double>().swap(discretisedStart); }

void Margin::scaleToTarget() { scaleToParam(false); }

void Margin::scaleToParam(bool fromStd) {
  if (!param->studentized) param->studentize();
  scaleValues(param->mean, param->stDev, fromStd);
}

void Margin::attachProbs(Vector scenarioProbs) {
  probs.reference(scenarioProbs);
  hasProbs = true;
}

void Margin::scaleValues(double mean, double stDev, bool fromStd) {
  if (fromStd && !isScaled) {
    for (int s = 0; s < nmbScen; s++) values(s) = stDev * values(s) + mean;
  } else {
    if (allValuesEqual(values)) {
      std::cerr << std::endl
                << "ERROR: all values of variable " << varNumber
                << " are equal - can not scale them!" << std::endl;
      endProgram(1);
    }
    const Vector raw = rawMoments(2);
    const double m = raw(0);
    const double s = std::sqrt(raw(1) - m * m);
    const double a = stDev / s;
    const double b = mean - m * a;
    for (int i = 0; i < nmbScen; i++) values(i) = a * values(i) + b;
  }
  isScaled = true;
}

namespace {

// Sums over the scenarios, in order and from +0, of w[s] * v[s]^j for
// j = 1 .. K (w null: of v[s]^j), into sums[0 .. K-1]; K a multiple of 4. The
// powers are the running products v, v*v, (v*v)*v, ... of each value. Four
// scenarios at a time run their power chains side by side in vector lanes;
// the lanes are then exchanged so that each accumulator, four orders side by
// side, takes the scenarios one after the other.
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Index4 __attribute__((vector_size(32)));

// Lanes i0 .. i3 of the eight lanes of a followed by b.
#if defined(__clang__)
#define LANES(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define LANES(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, Index4{i0, i1, i2, i3})
#endif

template <int K>
inline __attribute__((always_inline)) void powerSums(const double* v, const double* w, int n,
                                                     double* sums) {
  static_assert(K % 4 == 0, "orders in groups of four");
  Double4 acc[K / 4] = {};
  int s = 0;
  for (; s + 4 <= n; s += 4) {
    Double4 x;
    std::memcpy(&x, v + s, sizeof x);
    Double4 power[K];
    power[0] = x;
    for (int j = 1; j < K; j++) power[j] = power[j - 1] * x;
    if (w != nullptr) {
      Double4 weight;
      std::memcpy(&weight, w + s, sizeof weight);
      for (int j = 0; j < K; j++) power[j] = weight * power[j];
    }
    for (int g = 0; g < K / 4; g++) {
      // Rows: orders 4g .. 4g+3; lanes: scenarios s .. s+3. Transposed, row l
      // holds the four orders of scenario s + l.
      const Double4 a = power[4 * g], b = power[4 * g + 1];
      const Double4 c = power[4 * g + 2], d = power[4 * g + 3];
      const Double4 ab02 = LANES(a, b, 0, 4, 2, 6);
      const Double4 ab13 = LANES(a, b, 1, 5, 3, 7);
      const Double4 cd02 = LANES(c, d, 0, 4, 2, 6);
      const Double4 cd13 = LANES(c, d, 1, 5, 3, 7);
      acc[g] += LANES(ab02, cd02, 0, 1, 4, 5);
      acc[g] += LANES(ab13, cd13, 0, 1, 4, 5);
      acc[g] += LANES(ab02, cd02, 2, 3, 6, 7);
      acc[g] += LANES(ab13, cd13, 2, 3, 6, 7);
    }
  }
  double total[K];
  for (int j = 0; j < K; j++) total[j] = acc[j / 4][j % 4];
  for (; s < n; s++) {
    double p = v[s];
    for (int j = 0; j < K; j++) {
      if (j > 0) p *= v[s];
      total[j] += w != nullptr ? w[s] * p : p;
    }
  }
  for (int j = 0; j < K; j++) sums[j] = total[j];
}

// The kernels in use, each built for AVX2 and for any x86-64.
QELGEN_VECTOR_CLONES void powerSums4(const double* v, const double* w, int n, double* sums) {
  powerSums<4>(v, w, n, sums);
}
QELGEN_VECTOR_CLONES void powerSums12(const double* v, const double* w, int n, double* sums) {
  powerSums<12>(v, w, n, sums);
}

// The same for any k, in groups of at most four orders (each group runs its
// own power chain up to its highest order).
void powerSumsAnyOrder(const double* v, const double* w, int n, int k, double* sums) {
  for (int first = 0; first < k; first += 4) {
    const int count = std::min(4, k - first);
    for (int j = 0; j < count; j++) sums[first + j] = 0;
    for (int s = 0; s < n; s++) {
      double p = v[s];
      for (int j = 1; j <= first; j++) p *= v[s];
      for (int j = 0; j < count; j++) {
        if (j > 0) p *= v[s];
        sums[first + j] += w != nullptr ? w[s] * p : p;
      }
    }
  }
}

}  // namespace

Vector Margin::rawMoments(int k) const {
  Vector raw(k);
  if (k <= 0) return raw;
  std::vector<double> valueBuffer;
  std::vector<double> probBuffer;
  const double* v = contiguousData(values, nmbScen, valueBuffer);
  const double* w = equiProb ? nullptr : contiguousData(probs, nmbScen, probBuffer);
  std::vector<double> sums(k);
  switch (k) {
    case 4:
      powerSums4(v, w, nmbScen, sums.data());
      break;
    case 12:
      powerSums12(v, w, nmbScen, sums.data());
      break;
    default:
      powerSumsAnyOrder(v, w, nmbScen, k, sums.data());
  }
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
    for (int j = 0; j < i; j++) sum += binomialCoefficient(i, j) * std::pow(-m, j) * raw(i - j - 1);
    central(i - 1) = sum;
  }
  return central;
}

Vector Margin::moments(int k, bool standardized) const {
  Vector result = centralMoments(rawMoments(k));
  if (standardized && k > 1) {
    const double sd = std::sqrt(result(1));
    result(1) = sd;
    for (int j = 3; j <= k; j++) result(j - 1) = result(j - 1) / std::pow(sd, j);
  }
  return result;
}
