// The quick paths of the margins against plain reference loops written here,
// bit for bit, on one thread and on several: the moments of the values in one
// pass, the ranks from the radix sort, the rank probabilities and cdf values
// kept from one call for the next, the cdf and quantiles computed in blocks,
// the discretised normal start values, and the failures and messages that
// the blocked loops report.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/exact.hpp"
#include "support/thread_count.hpp"
#include "support/vectors.hpp"

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> toStd(const Vector& v) {
  std::vector<double> x(v.size());
  for (int i = 0; i < static_cast<int>(v.size()); i++) x[i] = v(i);
  return x;
}

// Element by element, the same bits (so also the same not-a-number).
void expectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                    const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); i++)
    ASSERT_EQ(bitsOf(actual[i]), bitsOf(expected[i]))
        << what << ", element " << i << ": " << actual[i] << " instead of " << expected[i];
}

std::vector<double> normalSample(int n, unsigned seed, double scale = 1) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist(0, scale);
  std::vector<double> x(n);
  for (double& v : x) v = dist(gen);
  return x;
}

// Every case at one thread and at a few; the thread count is put back after.
using ThreadCounts = test_support::ThreadCountTest;

std::string threadName(const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param) + "threads";
}

// ---------------------------------------------------------------------------
// Moments in one pass

class PlainMargin : public Margin {
 public:
  PlainMargin(int n, Vector row, Vector scenarioProbs, bool equalProbs)
      : Margin(n, row, scenarioProbs, 0.001, equalProbs) {}
  void transform(double, StepCache&) override {}
  double error(StepCache&) override { return 0; }
  std::string typeName() const override { return "plain"; }
  std::string description() const override { return "test margin"; }
};

// E[X^j] for j = 1 .. k, one pass per order, each power by repeated products.
std::vector<double> referenceRawMoments(const std::vector<double>& v, const std::vector<double>& w,
                                        bool equiProb, int k) {
  const int n = v.size();
  std::vector<double> raw(k);
  for (int j = 1; j <= k; j++) {
    double sum = 0;
    for (int s = 0; s < n; s++) {
      double power = v[s];
      for (int p = 1; p < j; p++) power *= v[s];
      if (equiProb)
        sum += power;
      else
        sum += w[s] * power;
    }
    raw[j - 1] = equiProb ? sum / n : sum;
  }
  return raw;
}

TEST(OnePassMoments, SameBitsAsOnePassPerOrder) {
  for (const int n : {1, 2, 3, 4, 5, 7, 8, 9, 1001}) {
    std::vector<double> x = normalSample(n, 100 + n, 3);
    if (n > 4) {
      x[1] = 1e30;  // powers overflow to inf
      x[2] = -1e-200;
      x[3] = -0.0;
    }
    std::vector<double> w = normalSample(n, 200 + n);
    for (double& p : w) p = std::fabs(p) / n;
    // Contiguous rows, and columns of a matrix (strided views).
    Matrix rows(2, n);
    Matrix columns(n, 2);
    for (int s = 0; s < n; s++) {
      rows(0, s) = x[s];
      rows(1, s) = w[s];
      columns(s, 0) = x[s];
      columns(s, 1) = w[s];
    }
    const Vector rowValues = rows(0, blitz::Range::all());
    const Vector rowProbs = rows(1, blitz::Range::all());
    const Vector columnValues = columns(blitz::Range::all(), 0);
    const Vector columnProbs = columns(blitz::Range::all(), 1);
    for (const bool equiProb : {true, false}) {
      for (int k = 1; k <= 13; k++) {
        const std::vector<double> expected = referenceRawMoments(x, w, equiProb, k);
        const std::string what = "n " + std::to_string(n) + ", k " + std::to_string(k) +
                                 (equiProb ? ", equal" : ", weighted");
        expectSameBits(toStd(PlainMargin(n, rowValues, rowProbs, equiProb).rawMoments(k)), expected,
                       what + ", row");
        expectSameBits(toStd(PlainMargin(n, columnValues, columnProbs, equiProb).rawMoments(k)),
                       expected, what + ", column");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Ranks

// A kind whose cdf and quantile are the identity on [0, 1], counting its
// cdf calls; it carries a normal parameter object so that parameters can be
// changed.
class CountingMargin : public Margin_CDF {
 public:
  CountingMargin(Vector row, bool extremes)
      : Margin_CDF(row.size(), row, -1, true, extremes), own(0, 1) {
    own.studentize();
    param = &own;
  }
  std::string typeName() const override { return "counting"; }
  std::string description() const override { return "identity on [0, 1]"; }
  Vector cdf(const Vector& x) override {
    cdfCalls++;
    Vector f(x.size());
    for (int i = 0; i < static_cast<int>(x.size()); i++)
      f(i) = x(i) < 0 ? 0 : (x(i) > 1 ? 1 : x(i));
    return f;
  }
  Vector invCdf(const Vector& p) override { return p.copy(); }
  MarginParam_CDF_normal own;
  int cdfCalls = 0;
};

// Ranks by a stable comparison sort of value and index pairs, values that are
// not numbers last.
std::vector<double> referenceRankProbs(const std::vector<double>& v, bool useExtremes) {
  const int n = v.size();
  std::vector<std::pair<double, int>> order(n);
  for (int s = 0; s < n; s++) order[s] = std::make_pair(v[s], s);
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                     return a.first < b.first || (std::isnan(b.first) && !std::isnan(a.first));
                   });
  std::vector<double> p(n);
  for (int r = 0; r < n; r++) {
    double prob;
    if (useExtremes)
      prob = n > 1 ? static_cast<double>(r) / (n - 1) : 0.5;
    else
      prob = (r + 0.5) / n;
    p[order[r].second] = prob;
  }
  return p;
}

// Value sets that a sort can get wrong.
std::vector<std::pair<std::string, std::vector<double>>> awkwardValues(int n) {
  std::mt19937_64 gen(n);
  std::vector<std::pair<std::string, std::vector<double>>> cases;
  cases.push_back({"normal", normalSample(n, n)});

  // Few distinct values, -0 and +0 among them: the index decides.
  const double few[] = {-1, 0.0, -0.0, 1, 2, 0.0};
  std::vector<double> ties(n);
  for (double& v : ties) v = few[gen() % 6];
  cases.push_back({"ties", ties});

  // Everything special: not-a-numbers of both signs and other payloads,
  // infinities, zeros, subnormals, the extreme finite values.
  const double special[] = {kNan,
                            -kNan,
                            fromBits(0x7ff0000000000001ULL),
                            fromBits(0xfff8000000000abcULL),
                            kInf,
                            -kInf,
                            0.0,
                            -0.0,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(),
                            DBL_MIN,
                            -DBL_MIN,
                            DBL_MIN / 3,
                            -DBL_MIN / 7,
                            DBL_MAX,
                            -DBL_MAX,
                            1,
                            -1};
  std::vector<double> mixed = normalSample(n, 7 * n);
  for (double& v : mixed)
    if (gen() % 2 == 0) v = special[gen() % (sizeof special / sizeof special[0])];
  cases.push_back({"special", mixed});

  // Neighbouring doubles: only the lowest bits differ, the high digits are
  // all the same.
  std::vector<double> neighbours(n);
  for (int s = 0; s < n; s++) neighbours[s] = fromBits(bitsOf(1.5) + gen() % 5000);
  cases.push_back({"neighbours", neighbours});

  std::vector<double> equal(n, 0.25);
  cases.push_back({"equal", equal});

  std::vector<double> descending(n);
  for (int s = 0; s < n; s++) descending[s] = n - s;
  cases.push_back({"descending", descending});
  return cases;
}

class RankProbs : public ThreadCounts {};

TEST_P(RankProbs, SameAsTheStableComparisonSort) {
  for (const int n : {1, 2, 3, 17, 255, 256, 257, 4099, 16385, 70001}) {
    for (const auto& c : awkwardValues(n)) {
      for (const bool extremes : {false, true}) {
        CountingMargin margin(vec(c.second), extremes);
        expectSameBits(toStd(margin.rankProbs()), referenceRankProbs(c.second, extremes),
                       c.first + ", n " + std::to_string(n) + (extremes ? ", extremes" : ""));
      }
    }
  }
}

TEST_P(RankProbs, StridedValuesRankAsTheirCopy) {
  const int n = 3001;
  const std::vector<double> x = awkwardValues(n)[2].second;
  Matrix columns(n, 3);
  for (int s = 0; s < n; s++) columns(s, 1) = x[s];
  CountingMargin margin(columns(blitz::Range::all(), 1), false);
  expectSameBits(toStd(margin.rankProbs()), referenceRankProbs(x, false), "column");
}

INSTANTIATE_TEST_SUITE_P(Threads, RankProbs, ::testing::Values(1, 2, 5, 16), threadName);

// ---------------------------------------------------------------------------
// Rank probabilities and cdf values kept from the last error()

TEST(MeasuredValues, TransformAfterErrorUsesWhatErrorComputed) {
  Vector v(vec(normalSample(500, 3)));
  CountingMargin margin(v, false);
  StepCache cache;
  const double e = margin.error(cache);
  EXPECT_EQ(margin.cdfCalls, 1);
  EXPECT_EQ(margin.error(cache), e);  // unchanged values: measured once
  EXPECT_EQ(margin.cdfCalls, 1);
  margin.transform(2, cache);
  EXPECT_EQ(margin.cdfCalls, 1);
  // The values moved: the next error measures again.
  margin.error(cache);
  EXPECT_EQ(margin.cdfCalls, 2);
  // Without a cache of the caller's, each call measures afresh.
  margin.error();
  margin.error();
  EXPECT_EQ(margin.cdfCalls, 4);
}

TEST(MeasuredValues, AnyChangeOfWhatTheResultsDependOnMeasuresAgain) {
  struct Change {
    const char* name;
    void (*apply)(CountingMargin&);
  };
  const Change changes[] = {
      {"one value", [](CountingMargin& m) { m.values(7) = m.values(7) + 1e-12; }},
      {"+0 to -0", [](CountingMargin& m) { m.values(3) = -0.0; }},
      {"isScaled", [](CountingMargin& m) { m.isScaled = !m.isScaled; }},
      {"useExtremes", [](CountingMargin& m) { m.useExtremes = !m.useExtremes; }},
      {"parameter", [](CountingMargin& m) { m.own.mu = 0.5; }},
      {"mean", [](CountingMargin& m) { m.own.mean = 2; }},
      {"stDev", [](CountingMargin& m) { m.own.stDev = 3; }},
      {"studentized", [](CountingMargin& m) { m.own.studentized = false; }},
  };
  for (const Change& change : changes) {
    std::vector<double> x = normalSample(300, 5);
    x[3] = 0.0;
    Vector v(vec(x));
    CountingMargin margin(v, false);
    StepCache cache;
    margin.error(cache);
    change.apply(margin);
    margin.error(cache);
    EXPECT_EQ(margin.cdfCalls, 2) << change.name;
    margin.transform(0.5, cache);
    EXPECT_EQ(margin.cdfCalls, 2) << change.name;
  }
}

TEST(MeasuredValues, ACacheServesItsOwnMarginUntilItIsCleared) {
  Vector a(vec(normalSample(100, 1)));
  Vector b(vec(normalSample(100, 2)));
  CountingMargin first(a, false);
  CountingMargin second(b, false);
  StepCache firstCache;
  StepCache secondCache;
  first.error(firstCache);
  second.error(secondCache);
  first.error(firstCache);  // its own results, whatever the other margin measured
  EXPECT_EQ(first.cdfCalls, 1);
  firstCache.clear();
  first.error(firstCache);  // measures again
  EXPECT_EQ(first.cdfCalls, 2);
  second.transform(2, secondCache);
  EXPECT_EQ(second.cdfCalls, 1);
  // A cache handed to another margin, even one of the same values, serves
  // it nothing of the first one's.
  Vector c(vec(normalSample(100, 3)));
  Vector d(vec(normalSample(100, 3)));
  CountingMargin third(c, false);
  CountingMargin fourth(d, false);
  StepCache shared;
  third.error(shared);
  fourth.transform(2, shared);
  EXPECT_EQ(fourth.cdfCalls, 1);
}

// After a transformation the margin keeps the ranks of its new values
// (found from the old order where the quantiles keep it): the error and rank
// probabilities of the new values are those of a fresh margin over a copy.
TEST(MeasuredValues, ErrorAfterTransformIsTheErrorOfTheNewValuesForEveryKind) {
  const int n = 3000;
  MarginParam_CDF_normal normal(0, 1);
  normal.studentize();
  MarginParam_CDF_lognormal lognormal(0, 0.8);
  lognormal.studentize();
  MarginParam_CDF_triang triang(0, 4, 1);
  triang.studentize();
  MarginParam_CDF_beta beta(0.5, 3);
  beta.studentize();
  MarginParam_CDF_data data(vec(normalSample(30, 4)));
  data.studentize();
  MarginParam_CDF_disc disc = MarginParam_CDF_disc::builtIn();
  disc.studentize();
  const auto make = [&](int kind, Vector v) -> Margin_CDF* {
    switch (kind) {
      case 0:
        return new Margin_CDF_normal(n, v, normal, -1, true);
      case 1:
        return new Margin_CDF_lognormal(n, v, lognormal, -1, true);
      case 2:
        return new Margin_CDF_triang(n, v, triang, -1, true, true);
      case 3:
        return new Margin_CDF_beta(n, v, beta, -1, true);
      case 4:
        return new Margin_CDF_data(n, v, data, -1, true, kind % 2 == 0);
      default:
        return new Margin_CDF_disc(n, v, disc, -1, true);
    }
  };
  for (int kind = 0; kind < 6; kind++) {
    for (const bool withSpecial : {false, true}) {
      std::vector<double> x = normalSample(n, 21 + kind);
      if (withSpecial) {
        // Ties, a value that is not a number and infinities.
        for (int s = 0; s < n; s += 7) x[s] = 0.25;
        x[5] = kNan;
        x[6] = kInf;
        x[8] = -kInf;
        x[9] = -0.0;
      }
      Vector v(vec(x));
      std::unique_ptr<Margin_CDF> margin(make(kind, v));
      const double ratios[] = {2, 0.5, 0.5, 2};
      StepCache cache;
      for (int step = 0; step < 4; step++) {
        margin->error(cache);
        margin->transform(ratios[step], cache);
        const double e = margin->error(cache);
        Vector copy(margin->values.copy());
        std::unique_ptr<Margin_CDF> fresh(make(kind, copy));
        const std::string what = margin->typeName() + (withSpecial ? ", special" : "") + ", step " +
                                 std::to_string(step);
        const double expected = fresh->error();
        EXPECT_EQ(bitsOf(e), bitsOf(expected)) << what;
      }
    }
  }
}

// A sample of few distinct points puts most quantiles on them, in long runs
// of equal values (and a few runs of other lengths, zeros of both signs and
// values that are not numbers among them): the ranks kept for the next
// transform put each run in scenario order, as a fresh sort does, so the next
// transform gives every scenario the values of a transform after a fresh sort.
TEST(MeasuredValues, LongRunsOfEqualNewValuesAreRankedAsAFreshSortRanksThem) {
  const int n = 2500;
  std::vector<double> sample;
  for (int i = 0; i < 400; i++) sample.push_back(i % 7 == 0 ? 0.5 * (i % 5) : 1.0 * (i % 4));
  sample.push_back(2.75);
  MarginParam_CDF_data data(vec(sample));
  data.studentize();
  for (const int variant : {0, 1}) {
    std::vector<double> x = normalSample(n, 60 + variant);
    if (variant == 1) {
      for (int s = 0; s < n; s += 3) x[s] = 0.0;
      for (int s = 1; s < n; s += 9) x[s] = -0.0;
      x[4] = kNan;
      x[n - 2] = kNan;
    }
    Vector kept(vec(x));
    Vector fresh(vec(x));
    Margin_CDF_data walked(n, kept, data, -1, true, variant == 1);
    Margin_CDF_data again(n, fresh, data, -1, true, variant == 1);
    const double ratios[] = {2, 0.5, 2, 0.5};
    StepCache walkedCache;
    for (int step = 0; step < 4; step++) {
      walked.transform(ratios[step], walkedCache);
      again.transform(ratios[step]);  // ranked afresh
      for (int s = 0; s < n; s++)
        ASSERT_EQ(bitsOf(kept(s)), bitsOf(fresh(s)))
            << "variant " << variant << ", step " << step << ", scenario " << s;
    }
  }
}

// A kind whose quantiles reverse the order and fold values onto each other:
// the new values are out of the old order, and their ranks need a sort.
class FoldingMargin : public CountingMargin {
 public:
  explicit FoldingMargin(Vector row) : CountingMargin(row, false) {}
  Vector invCdf(const Vector& p) override {
    Vector x(p.size());
    for (int i = 0; i < static_cast<int>(p.size()); i++) x(i) = std::fabs(0.5 - p(i));
    return x;
  }
};

TEST(MeasuredValues, NewValuesOutOfTheOldOrderAreRankedAfresh) {
  Vector v(vec(normalSample(1000, 8)));
  FoldingMargin margin(v);
  StepCache cache;
  for (int step = 0; step < 3; step++) {
    margin.error(cache);
    margin.transform(0.5, cache);
    const double e = margin.error(cache);
    Vector copy(margin.values.copy());
    CountingMargin fresh(copy, false);
    EXPECT_EQ(bitsOf(e), bitsOf(fresh.error())) << "step " << step;
  }
}

// Enough scenarios for the walk along the old order to go to several
// threads: new values in the old order with and without ties and values
// that are not numbers, and new values out of it.
class MeasuredOnThreads : public ThreadCounts {};

TEST_P(MeasuredOnThreads, ErrorAfterTransformIsTheErrorOfTheNewValues) {
  const int n = 110000;
  MarginParam_CDF_normal normal(0, 1);
  normal.studentize();
  for (int variant = 0; variant < 3; variant++) {
    std::vector<double> x = normalSample(n, 40 + variant);
    if (variant == 1) {
      for (int s = 0; s < n; s += 5) x[s] = 0.25;
      for (int s = 3; s < n; s += 11) x[s] = -1.5;
      x[7] = kNan;
      x[n - 3] = kNan;
    }
    Vector v(vec(x));
    std::unique_ptr<Margin_CDF> margin;
    if (variant == 2)
      margin.reset(new FoldingMargin(v));
    else
      margin.reset(new Margin_CDF_normal(n, v, normal, -1, true));
    StepCache cache;
    for (int step = 0; step < 3; step++) {
      margin->error(cache);
      margin->transform(step == 1 ? 2 : 0.5, cache);
      const double e = margin->error(cache);
      Vector copy(margin->values.copy());
      std::unique_ptr<Margin_CDF> fresh;
      if (variant == 2)
        fresh.reset(new CountingMargin(copy, false));
      else
        fresh.reset(new Margin_CDF_normal(n, copy, normal, -1, true));
      EXPECT_EQ(bitsOf(e), bitsOf(fresh->error())) << "variant " << variant << ", step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, MeasuredOnThreads, ::testing::Values(1, 2, 7), threadName);

// The real kinds: error then transform gives the values and weights of a
// transform without a measurement before it, on a copy.
TEST(MeasuredValues, TransformAfterErrorGivesTheSameValuesForEveryKind) {
  const int n = 2000;
  MarginParam_CDF_normal normal(0, 1);
  normal.studentize();
  MarginParam_CDF_beta beta(2, 3);
  beta.studentize();
  MarginParam_CDF_triang triang(0, 4, 1);
  triang.studentize();
  for (int kind = 0; kind < 3; kind++) {
    for (const double ratio : {2.0, 0.5}) {
      Vector measuredValues(vec(normalSample(n, 11)));
      Vector plainValues(vec(normalSample(n, 11)));
      std::unique_ptr<Margin_CDF> measured;
      std::unique_ptr<Margin_CDF> plain;
      if (kind == 0) {
        measured.reset(new Margin_CDF_normal(n, measuredValues, normal, -1, true));
        plain.reset(new Margin_CDF_normal(n, plainValues, normal, -1, true));
      } else if (kind == 1) {
        measured.reset(new Margin_CDF_beta(n, measuredValues, beta, -1, true));
        plain.reset(new Margin_CDF_beta(n, plainValues, beta, -1, true));
      } else {
        measured.reset(new Margin_CDF_triang(n, measuredValues, triang, -1, true, true));
        plain.reset(new Margin_CDF_triang(n, plainValues, triang, -1, true, true));
      }
      StepCache cache;
      for (int step = 0; step < 3; step++) {
        const double e = measured->error(cache);
        measured->transform(ratio, cache);
        plain->transform(ratio);
        EXPECT_EQ(measured->mixWeight, plain->mixWeight);
        expectSameBits(toStd(measured->values), toStd(plain->values),
                       measured->typeName() + " step " + std::to_string(step));
        EXPECT_GE(e, 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// cdf and quantiles in blocks

// Values across and beyond every support, with the special ones.
std::vector<double> cdfArguments(int n) {
  std::vector<double> x(n);
  for (int i = 0; i < n; i++) x[i] = -7 + 14.0 * i / std::max(1, n - 1);
  const double special[] = {kNan, kInf, -kInf, -0.0, 0.0, 1e-310};
  for (int i = 0; i < 6 && 3 * i < n; i++) x[3 * i] = special[i];
  return x;
}

// Probabilities across [0, 1], with both ends and their neighbours.
std::vector<double> quantileArguments(int n) {
  std::vector<double> p(n);
  for (int i = 0; i < n; i++) p[i] = static_cast<double>(i) / std::max(1, n - 1);
  const double special[] = {0.0, 1.0, 1e-300, std::nextafter(1.0, 0.0), kNan, 0.5};
  for (int i = 0; i < 6 && 5 * i + 1 < n; i++) p[5 * i + 1] = special[i];
  return p;
}

std::vector<double> mapped(const std::vector<double>& x, const std::function<double(double)>& f) {
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); i++) y[i] = f(x[i]);
  return y;
}

class BlockedKinds : public ThreadCounts {};

TEST_P(BlockedKinds, CheapKindsGiveThePlainLoopsBits) {
  MarginParam_CDF_normal normalParam(3, 2);
  normalParam.studentize();
  MarginParam_CDF_lognormal lognormalParam(0.2, 0.6);
  lognormalParam.studentize();
  MarginParam_CDF_triang triangParam(-1, 4, 0.5);
  triangParam.studentize();
  MarginParam_CDF_data dataParam(vec(normalSample(57, 9)));
  dataParam.studentize();
  MarginParam_CDF_disc discParam = MarginParam_CDF_disc::builtIn();
  discParam.studentize();

  for (const int n : {1, 7, 5003, 30011, 100003}) {
    Vector v(n);
    v = 0;
    for (const bool scaled : {false, true}) {
      const std::string what = "n " + std::to_string(n) + (scaled ? ", scaled" : "");
      const std::vector<double> x = cdfArguments(n);
      const std::vector<double> p = quantileArguments(n);
      const Vector xv = vec(x);
      const Vector pv = vec(p);

      Margin_CDF_normal normal(n, v, normalParam, -1, true);
      normal.isScaled = scaled;
      expectSameBits(toStd(normal.cdf(xv)),
                     mapped(x,
                            [&](double a) {
                              const double z = scaled ? (a - 3) / 2 : a;
                              return (std::erf(0.707106781 * z) + 1) * 0.5;
                            }),
                     "normal cdf, " + what);
      expectSameBits(toStd(normal.invCdf(pv)), mapped(p, normalQuantile), "normal invCdf");

      Margin_CDF_lognormal lognormal(n, v, lognormalParam, -1, true);
      lognormal.isScaled = scaled;
      const MarginParam_CDF_lognormal& lp = lognormal.tgParam;
      const double shift = lognormal.shift;
      expectSameBits(toStd(lognormal.cdf(xv)),
                     mapped(x,
                            [&](double a) {
                              const double z = scaled ? (a - lp.mean) / lp.stDev : a;
                              if (z <= -shift) return 0.0;
                              return 0.5 * std::erf((std::log(z + shift) - lp.mu) /
                                                    (1.4142135623730951 * lp.sigma)) +
                                     0.5;
                            }),
                     "lognormal cdf, " + what);
      expectSameBits(
          toStd(lognormal.invCdf(pv)),
          mapped(p,
                 [&](double q) { return std::exp(lp.sigma * normalQuantile(q) + lp.mu) - shift; }),
          "lognormal invCdf");

      Margin_CDF_triang triang(n, v, triangParam, -1, true, false);
      triang.isScaled = scaled;
      const MarginParam_CDF_triang& tp = triang.tgParam;
      expectSameBits(toStd(triang.cdf(xv)),
                     mapped(x,
                            [&](double a) {
                              const double z = scaled ? (a - tp.mean) / tp.stDev : a;
                              if (z <= tp.min) return 0.0;
                              if (z >= tp.max) return 1.0;
                              if (z <= tp.mode)
                                return (z - tp.min) * (z - tp.min) / triang.leftDenom;
                              return 1 - (tp.max - z) * (tp.max - z) / triang.rightDenom;
                            }),
                     "triang cdf, " + what);
      expectSameBits(toStd(triang.invCdf(pv)),
                     mapped(p,
                            [&](double q) {
                              if (q < triang.modeProb)
                                return tp.min + std::sqrt(q * triang.leftDenom);
                              return tp.max - std::sqrt((1 - q) * triang.rightDenom);
                            }),
                     "triang invCdf");

      Margin_CDF_data data(n, v, dataParam, -1, true, false);
      data.isScaled = scaled;
      expectSameBits(
          toStd(data.cdf(xv)),
          mapped(x,
                 [&](double a) {
                   return data.dataCDF(scaled ? (a - dataParam.mean) / dataParam.stDev : a);
                 }),
          "data cdf, " + what);
      expectSameBits(toStd(data.invCdf(pv)),
                     mapped(p, [&](double q) { return data.dataInvCDF(q); }), "data invCdf");

      Margin_CDF_disc disc(n, v, discParam, -1, true);
      disc.isScaled = scaled;
      expectSameBits(
          toStd(disc.cdf(xv)),
          mapped(x,
                 [&](double a) {
                   return disc.discrCDF(scaled ? (a - discParam.mean) / discParam.stDev : a);
                 }),
          "disc cdf, " + what);
      expectSameBits(toStd(disc.invCdf(pv)),
                     mapped(p, [&](double q) { return disc.discrInvCDF(q); }), "disc invCdf");
    }
  }
}

TEST_P(BlockedKinds, BetaGivesTheLibrarysBits) {
  MarginParam_CDF_beta param(0.7, 2.5, -1, 3);
  param.studentize();
  for (const int n : {1, 7, 601}) {
    Vector v(n);
    v = 0;
    Margin_CDF_beta beta(n, v, param, -1, true);
    const std::vector<double> x = cdfArguments(n);
    const std::vector<double> p = quantileArguments(n);
    const double lower = beta.lower;
    const double upper = beta.upper;
    const double range = beta.range;
    expectSameBits(toStd(beta.cdf(vec(x))),
                   mapped(x,
                          [&](double a) {
                            if (std::isnan(a)) return a;
                            if (a <= lower) return 0.0;
                            if (a >= upper) return 1.0;
                            return boost::math::cdf(beta.betaDist, (a - lower) / range);
                          }),
                   "beta cdf, n " + std::to_string(n));
    expectSameBits(toStd(beta.invCdf(vec(p))),
                   mapped(p,
                          [&](double q) {
                            if (std::isnan(q)) return q;
                            return lower + range * boost::math::quantile(beta.betaDist, q);
                          }),
                   "beta invCdf, n " + std::to_string(n));
  }
}

// The text of the failure of invCdf.
std::string betaQuantileFailure(const std::vector<double>& p) {
  MarginParam_CDF_beta param(2, 3);
  param.studentize();
  Vector v(static_cast<int>(p.size()));
  v = 0;
  Margin_CDF_beta beta(p.size(), v, param, -1, true);
  int status = -1;
  std::string text;
  try {
    beta.invCdf(vec(p));
  } catch (const Failure& failure) {
    status = failure.status();
    text = failure.text();
  }
  EXPECT_EQ(status, 1);
  return text;
}

TEST(BlockedBeta, FailureOfTheLowestElementIsReportedWhateverTheThreads) {
  // Probabilities outside [0, 1] in three different blocks; a plain loop
  // meets the one at 1500 first.
  std::vector<double> p = quantileArguments(4000);
  p[3900] = 1.5;
  p[2100] = -0.25;
  p[1500] = 7;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const std::string sequential = betaQuantileFailure(p);
  EXPECT_EQ(sequential.rfind("\nERROR: beta distribution failed: ", 0), 0u) << sequential;
  EXPECT_NE(sequential.find("is 7,"), std::string::npos) << sequential;
  for (const int threads : {2, 3, 8}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(betaQuantileFailure(p), sequential) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

TEST_P(BlockedKinds, MessagesOfProbabilitiesOutsideTheUnitIntervalKeepTheirOrder) {
  const int n = 100000;
  std::vector<double> p = quantileArguments(n);
  p[20] = -0.5;
  p[7000] = 1.25;
  p[7001] = -1e-9;
  p[99999] = 2;
  MarginParam_CDF_triang triangParam(0, 1, 0.5);
  triangParam.studentize();
  MarginParam_CDF_data dataParam(vec(normalSample(40, 2)));
  dataParam.studentize();
  Vector v(n);
  v = 0;
  Margin_CDF_triang triang(n, v, triangParam, -1, true, false);
  Margin_CDF_data data(n, v, dataParam, -1, true, false);

  const std::string below = "\nERROR - inverse triang. CDF of p<0 -> setting to 0.\n";
  const std::string above = "\nERROR - inverse triang. CDF of p>1 -> setting to 1...\n";
  testing::internal::CaptureStderr();
  const Vector t = triang.invCdf(vec(p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), below + above + below + above);
  EXPECT_EQ(t(20), triang.tgParam.min);
  EXPECT_EQ(t(7000), triang.tgParam.max);

  const std::string dataBelow = "\nERROR - inverse data. CDF of p<0 -> setting to 0.\n";
  const std::string dataAbove = "\nERROR - inverse data. CDF of p>1 -> setting to 1...\n";
  testing::internal::CaptureStderr();
  const Vector d = data.invCdf(vec(p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), dataBelow + dataAbove + dataBelow + dataAbove);
  EXPECT_EQ(d(7001), data.sortedData(0));
  EXPECT_EQ(d(99999), data.sortedData(39));
}

INSTANTIATE_TEST_SUITE_P(Threads, BlockedKinds, ::testing::Values(1, 2, 7), threadName);

// ---------------------------------------------------------------------------
// Discretised normal start values

// The cells and the forward Fisher-Yates shuffle, written out.
std::vector<double> referenceDiscretisedNormal(int n, bool shuffle) {
  std::vector<double> d(n + 1);
  std::vector<double> z(n + 1);
  d[0] = 0;
  z[0] = -1e10;
  for (int i = 1; i < n; i++) {
    d[i] = static_cast<double>(i) / n;
    z[i] = normalQuantile(d[i]);
  }
  d[n] = 1;
  z[n] = 1e10;
  const auto phi = [](double a) { return std::exp(-a * a * 0.5) * 0.398942280407134; };
  std::vector<double> v(n);
  for (int i = 0; i < n; i++) v[i] = (phi(z[i]) - phi(z[i + 1])) / (d[i + 1] - d[i]);
  if (shuffle) {
    for (int j = 0; j < n; j++) {
      const double u = uniformDraw();
      int l = j + static_cast<int>((n - j) * u);
      if (l > n - 1) l = n - 1;
      std::swap(v[j], v[l]);
    }
  }
  return v;
}

class DiscretisedStart : public ThreadCounts {};

TEST_P(DiscretisedStart, EveryCallGivesTheCellsAndDrawsOfAFreshComputation) {
  // Sizes that change and come back, so that kept cells must be the right ones.
  for (const int n : {4, 50001, 7, 50001, 50001, 1, 4}) {
    for (const bool shuffle : {false, true}) {
      seedRandom(n + 3);
      const std::vector<double> expected = referenceDiscretisedNormal(n, shuffle);
      const unsigned int nextExpected = random32();
      seedRandom(n + 3);
      Vector v(n);
      discretisedNormal(v, shuffle);
      expectSameBits(toStd(v), expected, "n " + std::to_string(n));
      EXPECT_EQ(random32(), nextExpected);  // the same number of draws
    }
  }
}

TEST_P(DiscretisedStart, MarginsStartFromPermutationsInDrawOrder) {
  // Margins of one size after another, of another size in between, and after
  // the kept cells were let go: each starts as a fresh computation would.
  const int sizes[] = {20001, 20001, 7, 20001, 20001, 20001};
  seedRandom(5);
  std::vector<std::vector<double>> expected;
  for (const int n : sizes) expected.push_back(referenceDiscretisedNormal(n, true));
  const unsigned int nextExpected = random32();
  seedRandom(5);
  // Shared as the margins of one run share them.
  auto cells = std::make_shared<std::vector<double>>();
  for (int j = 0; j < 6; j++) {
    Vector values(sizes[j]);
    Vector probs(sizes[j]);
    probs = 1.0 / sizes[j];
    PlainMargin margin(sizes[j], values, probs, true);
    margin.shareStartCells(cells);
    if (j == 4) std::vector<double>().swap(*cells);
    margin.initValues(true);
    expectSameBits(toStd(values), expected[j], "margin " + std::to_string(j));
  }
  EXPECT_EQ(random32(), nextExpected);
}

INSTANTIATE_TEST_SUITE_P(Threads, DiscretisedStart, ::testing::Values(1, 4), threadName);

}  // namespace
