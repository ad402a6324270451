// The cdf and quantiles taken along the rank order of the values: the data
// margin's walk along its sorted sample and the beta margin's one evaluation
// per run of equal values must give the bits of the element-wise formulas,
// whatever the sample, the values and the order handed in. So must the beta
// margin's cdf values kept from one error() for its next transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/normal.hpp"
#include "support/exact.hpp"
#include "support/vectors.hpp"

namespace {

// A few orders of the elements of x: its rank order, that order backwards,
// and a fixed shuffle, so that the walk also meets values out of order.
std::vector<std::vector<int>> ordersOf(Margin_CDF& margin) {
  const std::vector<int> ranked = margin.rankOrder();
  std::vector<int> backwards(ranked.rbegin(), ranked.rend());
  std::vector<int> shuffled = ranked;
  for (size_t i = shuffled.size(); i > 1; i--) std::swap(shuffled[i - 1], shuffled[(i * 7919) % i]);
  return {ranked, backwards, shuffled};
}

// Samples that a walk could get wrong: runs of equal points (at the ends
// too), a sample of two points, points of both signs with wide gaps.
std::vector<std::vector<double>> trickySamples() {
  std::vector<std::vector<double>> samples = {{1, 2},
                                              {3, 3, 3, 7},
                                              {1, 1, 2, 2, 2, 5, 9, 9},
                                              {-4, 0, 0, 0, 0, 0.5, 1e-3, 8, 8, 8},
                                              {0.1, 0.2, 0.3, 0.3, 0.3, 0.3, 0.4, 100}};
  for (const int n : {3, 17, 64, 1000}) {
    std::vector<double> s(n);
    // Rounded to thirds, so that many points repeat.
    for (int i = 0; i < n; i++) s[i] = std::round(3 * 2.7 * std::sin(1.7 * i + 0.4)) / 3;
    samples.push_back(s);
  }
  return samples;
}

// Values against a sorted sample: every point itself (repeated), points
// nudged by one unit in the last place either way, middles of gaps, values
// beyond both ends, infinities, zeros of both signs and a nan.
Vector valuesAgainst(const Vector& sorted) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v;
  const int n = sorted.size();
  for (int i = 0; i < n; i++) {
    const double x = sorted(i);
    v.push_back(x);
    v.push_back(x);
    v.push_back(std::nextafter(x, -inf));
    v.push_back(std::nextafter(x, inf));
    if (i + 1 < n) v.push_back(0.5 * (x + sorted(i + 1)));
  }
  for (const double x : {sorted(0) - 0.3, sorted(0) - 5.0, sorted(n - 1) + 0.2, sorted(n - 1) + 7.0,
                         inf, -inf, 0.0, -0.0, std::numeric_limits<double>::quiet_NaN()})
    v.push_back(x);
  return vec(v);
}

void expectSameBits(const Vector& actual, const std::vector<double>& expected,
                    const std::string& what) {
  const int n = static_cast<int>(expected.size());
  ASSERT_EQ(static_cast<int>(actual.size()), n) << what;
  for (int s = 0; s < n; s++)
    EXPECT_EQ(bitsOf(actual(s)), bitsOf(expected[s])) << what << ", element " << s;
}

}  // namespace

TEST(CdfInOrder, DataWalkGivesTheBisectionsBits) {
  for (const std::vector<double>& sample : trickySamples()) {
    MarginParam_CDF_data param(vec(sample));
    param.studentize();
    Vector probe(1);
    Margin_CDF_data sorter(1, probe, param, -1, true, false);
    Vector values = valuesAgainst(sorter.sortedData);
    const int n = values.size();
    Margin_CDF_data margin(n, values, param, -1, true, false);
    for (const bool scaled : {false, true}) {
      margin.isScaled = scaled;
      std::vector<double> expected(n);
      for (int s = 0; s < n; s++) expected[s] = margin.dataCDF(margin.inStandardUnits(values(s)));
      const std::string what =
          "sample of " + std::to_string(sample.size()) + (scaled ? ", scaled" : "");
      expectSameBits(margin.cdf(values), expected, what + ", cdf");
      int o = 0;
      for (const std::vector<int>& order : ordersOf(margin)) {
        for (const Kernels* build : runnableKernels())
          expectSameBits(margin.cdfInOrder(values, order, *build), expected,
                         what + ", order " + std::to_string(o) + ", " + build->name);
        o++;
      }
      // An order that is not one of all the elements: the plain cdf.
      expectSameBits(margin.cdfInOrder(values, std::vector<int>(n, 0)), expected,
                     what + ", not an order");
    }
  }
}

TEST(CdfInOrder, DataErrorAndTransformKeepTheirBits) {
  // The framework hands its rank order to the walk; a twin margin whose cdf
  // is the element-wise formula must give the same errors and values.
  class PlainData : public Margin_CDF_data {
   public:
    using Margin_CDF_data::Margin_CDF_data;
    Vector cdfInOrder(const Vector& x, const std::vector<int>&) override { return cdf(x); }
  };
  const std::vector<double> sample = trickySamples()[6];  // 17 points, repeats
  MarginParam_CDF_data param(vec(sample));
  param.studentize();
  const int n = 40;
  Vector a(n);
  Vector b(n);
  for (int s = 0; s < n; s++) a(s) = b(s) = std::round(6 * std::cos(0.9 * s)) / 4;
  Margin_CDF_data walked(n, a, param, -1, true, false);
  PlainData plain(n, b, param, -1, true, false);
  for (const double ratio : {2.0, 0.5, 0.5, 3.0}) {
    EXPECT_EQ(bitsOf(walked.error()), bitsOf(plain.error()));
    walked.transform(ratio);
    plain.transform(ratio);
    for (int s = 0; s < n; s++) ASSERT_EQ(bitsOf(a(s)), bitsOf(b(s))) << ratio << " " << s;
  }
}

TEST(CdfInOrder, BetaEvaluatesEachRunOfEqualValuesOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MarginParam_CDF_beta param(2.5, 1.7);
  param.studentize();
  // Repeats of every value, the support's ends and beyond them, and a nan.
  const double lo = param.min;
  const double hi = param.max;
  const std::vector<double> x = {0.3, lo,  -0.1, 0.3, 0.3,  hi,  hi + 1, 1.2,   -0.1,
                                 lo,  0.3, nan,  1.2, -0.0, 0.0, nan,    lo - 2};
  const int n = static_cast<int>(x.size());
  Vector values = vec(x);
  Margin_CDF_beta margin(n, values, param, -1, true);
  std::vector<double> expectedCdf(n);
  for (int s = 0; s < n; s++) expectedCdf[s] = margin.cdfValue(x[s]);
  const std::vector<int> order = margin.rankOrder();
  const long long before = margin.cdfEvaluations;
  expectSameBits(margin.cdfInOrder(values, order), expectedCdf, "cdf in rank order");
  // Distinct bits: 0.3, lo, -0.1, hi, hi + 1, 1.2, nan, -0, +0, lo - 2.
  EXPECT_EQ(margin.cdfEvaluations - before, 10);
  // Out of order, equal values apart: more evaluations, the same bits.
  std::vector<int> shuffled(n);
  for (int s = 0; s < n; s++) shuffled[s] = s;
  expectSameBits(margin.cdfInOrder(values, shuffled), expectedCdf, "cdf in scenario order");

  const std::vector<double> p = {0.5, 0,   1,   0.5, 0.25, 0.25, 1,   0.999, 0.5,
                                 0,   0.5, nan, 0.3, 0.3,  0.5,  0.5, 0.001};
  Vector probs = vec(p);
  std::vector<double> expectedQuantile(n);
  for (int s = 0; s < n; s++) expectedQuantile[s] = margin.invCdfValue(p[s]);
  // Ascending, the nan last.
  std::vector<int> byProb(n);
  for (int s = 0; s < n; s++) byProb[s] = s;
  std::stable_sort(byProb.begin(), byProb.end(), [&](int a, int b) {
    return std::isnan(p[b]) ? !std::isnan(p[a]) : p[a] < p[b];
  });
  const long long quantilesBefore = margin.quantileEvaluations;
  expectSameBits(margin.invCdfInOrder(probs, byProb), expectedQuantile, "quantile in order");
  // Distinct: 0, 0.001, 0.25, 0.3, 0.5, 0.999, 1 and the nan.
  EXPECT_EQ(margin.quantileEvaluations - quantilesBefore, 8);
  expectSameBits(margin.invCdfInOrder(probs, shuffled), expectedQuantile, "quantile unordered");
  expectSameBits(margin.invCdf(probs), expectedQuantile, "quantile");
}

TEST(CdfInOrder, BetaKeepsItsCdfValuesForItsNextTransformOnly) {
  // Two beta margins on rows of their own and a twin of the first: the
  // first keeps its measurement across the second one's turn.
  MarginParam_CDF_beta param(3.1, 4.6);
  param.studentize();
  const int n = 50;
  Vector kept(n);
  Vector twin(n);
  Vector other(n);
  for (int s = 0; s < n; s++) {
    kept(s) = twin(s) = 1.6 * std::sin(1.3 * s + 0.2);
    other(s) = 1.1 * std::cos(0.7 * s);
  }
  Margin_CDF_beta keeper(n, kept, param, -1, true);
  Margin_CDF_beta plain(n, twin, param, -1, true);
  Margin_CDF_beta between(n, other, param, -1, true);
  StepCache cache;
  for (int round = 0; round < 3; round++) {
    const double plainError = plain.error();
    EXPECT_EQ(bitsOf(keeper.error(cache)), bitsOf(plainError));
    EXPECT_EQ(cache.keepCdfValues(2 * n), 2 * n);
    between.error();
    const long long evaluations = keeper.cdfEvaluations;
    keeper.transform(0.5, cache);
    plain.transform(0.5);
    EXPECT_EQ(keeper.cdfEvaluations, evaluations) << round;
    EXPECT_EQ(keeper.cdfEvaluations + n, plain.cdfEvaluations) << round;
    for (int s = 0; s < n; s++) ASSERT_EQ(bitsOf(kept(s)), bitsOf(twin(s))) << round << " " << s;
    cache.clear();
    // Evened out for the next round.
    plain.cdfEvaluations = keeper.cdfEvaluations;
  }

  // Too little room, or values changed after the measurement: measured anew.
  keeper.error(cache);
  EXPECT_EQ(cache.keepCdfValues(2 * n - 1), 0);
  EXPECT_EQ(cache.last, nullptr);
  EXPECT_EQ(cache.forTransform, nullptr);
  long long evaluations = keeper.cdfEvaluations;
  keeper.transform(0.5, cache);
  plain.transform(0.5);
  EXPECT_EQ(keeper.cdfEvaluations, evaluations + n);
  plain.error();
  cache.clear();
  keeper.error(cache);
  EXPECT_EQ(cache.keepCdfValues(2 * n), 2 * n);
  kept(7) = twin(7) = 0.25;
  evaluations = keeper.cdfEvaluations;
  keeper.transform(2, cache);
  plain.transform(2);
  EXPECT_EQ(keeper.cdfEvaluations, evaluations + n);
  for (int s = 0; s < n; s++) ASSERT_EQ(bitsOf(kept(s)), bitsOf(twin(s))) << s;

  // Only the kinds whose cdf is costly ask for it.
  MarginParam_CDF_normal normalParam(0, 1);
  normalParam.studentize();
  Margin_CDF_normal normal(n, other, normalParam, -1, true);
  EXPECT_TRUE(keeper.traits().costlyCdf);
  EXPECT_FALSE(normal.traits().costlyCdf);
}

TEST(CdfInOrder, LongVectorsOnSeveralThreadsGiveTheSameBits) {
  // Long enough that the walk and the runs are split between threads.
  const int n = 300000;
  Vector values(n);
  for (int s = 0; s < n; s++) values(s) = std::round(40 * std::sin(0.37 * s)) / 16;
  const std::vector<double> sample = trickySamples().back();  // 1000 points, repeats
  MarginParam_CDF_data dataParam(vec(sample));
  dataParam.studentize();
  Margin_CDF_data data(n, values, dataParam, -1, true, false);
  const Vector walked = data.cdfInOrder(values, data.rankOrder());
  for (int s = 0; s < n; s++) ASSERT_EQ(bitsOf(walked(s)), bitsOf(data.dataCDF(values(s)))) << s;

  const int m = 2000;
  Vector betaValues(m);
  // Each value about twice: runs enough for the threads.
  for (int s = 0; s < m; s++) betaValues(s) = std::round(500 * std::sin(0.91 * s)) / 200;
  MarginParam_CDF_beta betaParam(2.2, 3.4);
  betaParam.studentize();
  Margin_CDF_beta beta(m, betaValues, betaParam, -1, true);
  const Vector once = beta.cdfInOrder(betaValues, beta.rankOrder());
  EXPECT_GT(beta.cdfEvaluations, 500);
  EXPECT_LT(beta.cdfEvaluations, 1100);
  for (int s = 0; s < m; s++) ASSERT_EQ(bitsOf(once(s)), bitsOf(beta.cdfValue(betaValues(s)))) << s;
}

namespace {

// The quantile as the data margin's formula states it, a branch per case.
double statedQuantile(const Vector& x, double p) {
  const int n = x.size();
  if (p < 0) return x(0);
  if (p > 1) return x(n - 1);
  if (std::isnan(p)) return p;
  double c;
  if (p == 1) {
    c = (n - 1 - 0.5) / n;
  } else {
    const int d = static_cast<int>(p * n);
    const double f = (p - static_cast<double>(d) / n) * n;
    if ((f < 0.5 && d > 0) || d == n - 1)
      c = (d - 0.5) / n;
    else
      c = (d + 0.5) / n;
  }
  const int k = static_cast<int>(c * n);
  const int kNext = static_cast<int>((c + 1.0 / n) * n);
  return x(k) + (p - c) / ((c + 1.0 / n) - c) * (x(kNext) - x(k));
}

// Probabilities a vector build could get wrong: both ends and zeros of
// both signs, the nodes and the segment ends and their neighbours, values
// outside [0, 1] and a nan among ordinary ones (so that a group of four
// holds both), in a count that leaves a remainder after the groups.
std::vector<double> awkwardProbabilities(int points) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> p = {0.0, -0.0, 1.0, std::nextafter(1.0, 0.0), std::nextafter(0.0, 1.0)};
  for (int i = 0; i <= points; i++) {
    for (const double q : {(i + 0.5) / points, static_cast<double>(i) / points}) {
      p.push_back(q);
      p.push_back(std::nextafter(q, -inf));
      p.push_back(std::nextafter(q, inf));
    }
  }
  for (int i = 0; i < 97; i++) p.push_back(std::fmod(0.6180339887 * (i + 1), 1.0));
  for (const double q : {-0.25, 1.5, std::numeric_limits<double>::quiet_NaN(), -inf, inf})
    p.insert(p.begin() + p.size() / 2, q);
  p.push_back(0.3);
  return p;
}

}  // namespace

TEST(DataQuantiles, EveryBuildGivesTheStatedFormulasBits) {
  std::vector<std::vector<double>> samples = trickySamples();
  samples.push_back({5});
  for (const std::vector<double>& sample : samples) {
    std::vector<double> sorted = sample;
    std::sort(sorted.begin(), sorted.end());
    const Vector x = vec(sorted);
    const int n = x.size();
    const std::vector<double> p = awkwardProbabilities(n);
    const int count = p.size();
    std::vector<double> expected(count);
    for (int i = 0; i < count; i++) expected[i] = statedQuantile(x, p[i]);
    for (const Kernels* build : runnableKernels()) {
      std::vector<double> out(count);
      build->dataQuantiles(sorted.data(), n, p.data(), out.data(), count);
      for (int i = 0; i < count; i++)
        ASSERT_EQ(bitsOf(out[i]), bitsOf(expected[i]))
            << "sample of " << n << ", " << build->name << ", p = " << p[i];
    }
  }
}

TEST(CdfInOrder, AnOrderHoldsEveryIndexOnce) {
  struct Case {
    std::vector<int> order;
    int n;
    bool isOrder;
  };
  std::vector<int> long130(130);
  for (int i = 0; i < 130; i++) long130[i] = 129 - i;
  std::vector<int> twice64 = long130;
  twice64[3] = 64;  // 64 twice, 126 missing: in the second word of the table
  std::vector<int> twice63 = long130;
  twice63[0] = 63;  // 63 twice, 129 missing
  const std::vector<Case> cases = {
      {{}, 0, true},         {{0}, 1, true},         {{2, 0, 1}, 3, true},  {{2, 0, 1}, 4, false},
      {{0, 0, 1}, 3, false}, {{0, -1, 1}, 3, false}, {{0, 3, 1}, 3, false}, {long130, 130, true},
      {twice64, 130, false}, {twice63, 130, false}};
  for (const Case& c : cases)
    EXPECT_EQ(Margin_CDF::isOrderOf(c.order, c.n), c.isOrder)
        << c.order.size() << " indices for " << c.n;
}
