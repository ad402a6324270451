// The shared statistics, scaling and start values of the Margin base class,
// through a minimal concrete margin.
#include "margins/margin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/failure_expect.hpp"

namespace {

// Parameters with a fixed target mean and standard deviation.
class FixedParam : public MarginParam {
 public:
  FixedParam(double m, double sd) : targetMean(m), targetSd(sd) {}
  // Until this runs, mean and stDev do not hold the targets, so code that scales must check
  // studentized and call it first.
  void studentize() override {
    mean = targetMean;
    stDev = targetSd;
    studentized = true;
  }
  // Data and parameter vectors play no part here; the targets come from the constructor alone.
  void setFromData(const Vector&) override {}
  Vector params() const override { return Vector(0); }
  Vector origParams() const override { return Vector(0); }
  double targetMean;
  double targetSd;
};

class PlainMargin : public Margin {
 public:
  // The vectors are passed by value, but copying a Blitz array makes a second reference to the
  // same storage. Tests can therefore scale through the margin and read the result from their own
  // vector. The pointer param is set in the body and refers to the member own, so it is valid as
  // long as this object lives.
  PlainMargin(Vector row, Vector scenarioProbs, bool equalProbs, double m = 0, double sd = 1)
      : Margin(row.size(), row, scenarioProbs, 0.001, equalProbs), own(m, sd) {
    param = &own;
  }
  // The overrides from here on are just enough to make the class concrete; the statistics, scaling
  // and start values under test come from the base.
  void transform(double, StepCache&) override {}
  double error(StepCache&) override { return 0; }
  std::string typeName() const override { return "plain"; }
  std::string description() const override { return "test margin"; }
  FixedParam own;
};

// Copies the numbers into fresh storage, so a margin that overwrites its values leaves constants
// such as kSample intact.
Vector makeVector(const std::vector<double>& x) {
  Vector v(static_cast<int>(x.size()));
  for (size_t i = 0; i < x.size(); i++) v(static_cast<int>(i)) = x[i];
  return v;
}

// Weighted mean, and the weighted central moment of the given order.
double weightedMean(const std::vector<double>& x, const std::vector<double>& w) {
  double m = 0;
  for (size_t i = 0; i < x.size(); i++) m += w[i] * x[i];
  return m;
}
// The weights must sum to 1, as nothing is divided by their total. For {0, 0, 0, 2} with weights
// of 0.25 the mean is 0.5, and order 2 gives 3 * 0.25 * 0.25 + 0.25 * 2.25 = 0.75.
double centralMoment(const std::vector<double>& x, const std::vector<double>& w, int order) {
  const double m = weightedMean(x, w);
  double c = 0;
  for (size_t i = 0; i < x.size(); i++) c += w[i] * std::pow(x[i] - m, order);
  return c;
}

// The result is a separate copy, so sorting it or changing the source later does not affect the
// other.
std::vector<double> toStd(const Vector& v) { return std::vector<double>(v.begin(), v.end()); }

const std::vector<double> kSample = {-1.5, 0.25, 2.0, 3.5, 7.0, -0.75};
const std::vector<double> kProbs = {0.05, 0.3, 0.1, 0.25, 0.2, 0.1};
// The weights a margin must act on when it is told that the scenarios are equally probable; the
// length has to match kSample.
const std::vector<double> kEqual(6, 1.0 / 6);

}  // namespace

TEST(MarginMoments, RawMomentsUseTheScenarioProbabilities) {
  PlainMargin m(makeVector(kSample), makeVector(kProbs), false);
  const Vector raw = m.rawMoments(5);
  ASSERT_EQ(raw.size(), 5);
  for (int j = 1; j <= 5; j++) {
    double expected = 0;
    for (size_t s = 0; s < kSample.size(); s++) expected += kProbs[s] * std::pow(kSample[s], j);
    // Slot j - 1 holds order j. The tolerance is relative for results above 1 in size and absolute
    // below, since high powers of 7 grow large.
    EXPECT_NEAR(raw(j - 1), expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "order " << j;
  }
}

TEST(MarginMoments, CentralAndStandardizedMomentsMatchDirectComputation) {
  struct Case {
    bool equiProb;
    const std::vector<double>* weights;
  };
  for (const Case& c : {Case{false, &kProbs}, Case{true, &kEqual}}) {
    // kProbs is passed in both cases, so the equal case also fails if the margin weights by the
    // vector it was given.
    PlainMargin m(makeVector(kSample), makeVector(kProbs), c.equiProb);
    const std::vector<double>& w = *c.weights;
    // Slot 0 holds the mean and not the first central moment, which would be zero; central moments
    // start at slot 1.
    const Vector central = m.moments(6, false);
    EXPECT_NEAR(central(0), weightedMean(kSample, w), 1e-12);
    for (int j = 2; j <= 6; j++)
      EXPECT_NEAR(central(j - 1), centralMoment(kSample, w, j),
                  1e-10 * std::max(1.0, std::fabs(centralMoment(kSample, w, j))))
          << "order " << j;

    // In standardized form slot 1 is the deviation and not the variance, and slot 3 is the plain
    // fourth moment over sd^4, with no 3 subtracted.
    const Vector stdMoments = m.moments(4, true);
    const double sd = std::sqrt(centralMoment(kSample, w, 2));
    EXPECT_NEAR(stdMoments(0), weightedMean(kSample, w), 1e-12);
    EXPECT_NEAR(stdMoments(1), sd, 1e-12);
    EXPECT_NEAR(stdMoments(2), centralMoment(kSample, w, 3) / (sd * sd * sd), 1e-11);
    EXPECT_NEAR(stdMoments(3), centralMoment(kSample, w, 4) / (sd * sd * sd * sd), 1e-11);
  }
}

TEST(MarginMoments, EquiProbIgnoresTheProbabilityVector) {
  Vector probs = makeVector(kProbs);
  PlainMargin m(makeVector(kSample), probs, true);
  // The copy has storage of its own, so the second call to moments can not change it.
  const Vector before = m.moments(4, true).copy();
  // Puts the whole weight on scenario 2 after the margin was built. If these weights counted, the
  // mean would be 2 instead of 10.5 / 6 = 1.75.
  probs = 0.0;
  probs(2) = 1.0;
  const Vector after = m.moments(4, true);
  for (int j = 0; j < 4; j++) EXPECT_EQ(before(j), after(j));
  EXPECT_NEAR(before(0), weightedMean(kSample, kEqual), 1e-14);
}

TEST(MarginMoments, StandardizedMomentsOfTwoPointSamplesAreExact) {
  // Two values with weights q and 1 - q: skewness (1 - 2q) / sqrt(q (1 - q)),
  // kurtosis 1 / (q (1 - q)) - 3.
  struct Case {
    std::vector<double> sample;
    std::vector<double> probs;
    bool equalProbs;
    double mean, sd, skewness, kurtosis;
  };
  // In the second case the upper value 2 has weight q = 0.25, so q (1 - q) = 0.1875, the skewness
  // is 0.5 / sqrt(0.1875), about 1.155, and the kurtosis 1 / 0.1875 - 3, about 2.333. The -3
  // belongs to the two-point formula: the values -1 and 1 give 4 - 3 = 1.
  const Case cases[] = {
      {{3, 5, 3, 5}, {0.25, 0.25, 0.25, 0.25}, true, 4, 1, 0, 1},
      {{0, 0, 0, 2},
       {0.25, 0.25, 0.25, 0.25},
       true,
       0.5,
       std::sqrt(0.75),
       0.5 / std::sqrt(0.1875),
       1 / 0.1875 - 3},
      {{-1, 1}, {0.5, 0.5}, false, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    Vector probs = makeVector(c.probs);
    PlainMargin m(makeVector(c.sample), probs, c.equalProbs);
    const Vector mom = m.moments(4, true);
    EXPECT_DOUBLE_EQ(mom(0), c.mean);
    EXPECT_DOUBLE_EQ(mom(1), c.sd);
    EXPECT_NEAR(mom(2), c.skewness, 1e-14);
    EXPECT_NEAR(mom(3), c.kurtosis, 1e-14);
  }
}

TEST(MarginScaling, ScaleToTargetGivesTheExactTargetMeanAndSd) {
  // Unequal weights and a skewed shape; the parameters are studentized on
  // demand.
  for (bool equiProb : {false, true}) {
    Vector values = makeVector(kSample);
    PlainMargin m(values, makeVector(kProbs), equiProb, 5, 2);
    // Without this precondition the check after the call would not show that scaleToTarget did the
    // studentizing.
    ASSERT_FALSE(m.param->studentized);
    m.scaleToTarget();
    EXPECT_TRUE(m.param->studentized);
    EXPECT_TRUE(m.isScaled);
    const std::vector<double>& w = equiProb ? kEqual : kProbs;
    const std::vector<double> x = toStd(values);
    EXPECT_NEAR(weightedMean(x, w), 5, 1e-12);
    EXPECT_NEAR(std::sqrt(centralMoment(x, w, 2)), 2, 1e-12);
    // The shape is kept: an affine map with positive slope.
    for (size_t s = 1; s < x.size(); s++) EXPECT_EQ(x[s] > x[0], kSample[s] > kSample[0]);
  }
}

TEST(MarginScaling, FromStdMapsOnceThenMeasuresAndRefits) {
  const std::vector<double> std01 = {-1, 1, -1, 1};
  Vector values = makeVector(std01);
  PlainMargin m(values, makeVector({0.25, 0.25, 0.25, 0.25}), true);
  // With the last argument true and isScaled not yet set, the values are taken as standardized and
  // mapped without measuring: -1 * 3 + 10 = 7 and 1 * 3 + 10 = 13.
  m.scaleValues(10, 3, true);
  EXPECT_TRUE(m.isScaled);
  EXPECT_EQ(values(0), 7);
  EXPECT_EQ(values(1), 13);
  // A second call sees isScaled and refits, which leaves the values alone.
  m.scaleValues(10, 3, true);
  // Mapping blindly again would give 7 * 3 + 10 = 31. The refit measures mean and deviation first,
  // so the match is within rounding and not exact.
  EXPECT_NEAR(values(0), 7, 1e-12);
  EXPECT_NEAR(values(1), 13, 1e-12);

  // Values not yet standardized and not scaled are mapped blindly.
  Vector other = makeVector({2, 4, 2, 4});
  PlainMargin n(other, makeVector({0.25, 0.25, 0.25, 0.25}), true);
  // The values have mean 3 and deviation 1, yet come out as 2 * 2 + 1 = 5 and 4 * 2 + 1 = 9. A
  // measured refit would have given -1 and 3.
  n.scaleValues(1, 2, true);
  EXPECT_EQ(other(0), 5);
  EXPECT_EQ(other(1), 9);
}

// Equal values have zero deviation, so no factor can stretch them to the target of 2, and scaling
// must stop with an error.
TEST(MarginScalingFailureTest, AllEqualValuesCannotBeRefitted) {
  Vector values = makeVector({0.5, 0.5, 0.5, 0.5});
  PlainMargin m(values, makeVector({0.25, 0.25, 0.25, 0.25}), true, 5, 2);
  // The number is set so that the message can name the variable.
  m.varNumber = 3;
  EXPECT_FAILURE(m.scaleToTarget(),
                 "ERROR: all values of variable 3 are equal - can not scale them!");
}

TEST(MarginStartValues, DiscreteGivesPermutationsOfTheDiscretisedNormal) {
  const int n = 50;
  Vector reference(n);
  discretisedNormal(reference, false);
  std::vector<double> sortedRef = toStd(reference);
  std::sort(sortedRef.begin(), sortedRef.end());

  // A fixed seed keeps the shuffles repeatable, so the inequality checks below can not fail by
  // chance from run to run.
  seedRandom(7);
  Vector a(n), b(n), probs(n);
  PlainMargin ma(a, probs, true);
  PlainMargin mb(b, probs, true);
  ma.initValues(true);
  mb.initValues(true);
  std::vector<double> sa = toStd(a), sb = toStd(b);
  // Compared before sorting, while the order still counts: two margins filled in turn must get
  // different permutations, and the first must not simply be in rising order.
  EXPECT_NE(sa, sb);
  EXPECT_NE(sa, sortedRef);
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  // Exact equality of the sorted values shows that they were reordered without being rescaled or
  // redrawn.
  EXPECT_EQ(sa, sortedRef);
  EXPECT_EQ(sb, sortedRef);
}

TEST(MarginStartValues, ContinuousDrawsOneNormalPerScenarioInOrder) {
  const int n = 20;
  seedRandom(99);
  // One stream for both margins: the first 20 draws belong to a and the next 20 to b. An extra or
  // missing draw in initValues would shift everything after it.
  std::vector<double> expected(2 * n);
  for (double& x : expected) x = normalDraw();

  // Restarts the same stream, so the margins must consume exactly the draws recorded above.
  seedRandom(99);
  Vector a(n), b(n), probs(n);
  PlainMargin ma(a, probs, true);
  PlainMargin mb(b, probs, true);
  ma.initValues(false);
  mb.initValues(false);
  for (int s = 0; s < n; s++) {
    EXPECT_EQ(a(s), expected[s]);
    EXPECT_EQ(b(s), expected[n + s]);
  }
}

TEST(MarginViews, ValuesShareStorageWithTheScenarioRow) {
  Matrix scen(2, 4);
  scen = 0.0;
  // A Blitz slice refers to the matrix's storage, so what the margin writes to its values appears
  // in row 1 of scen.
  Vector row = scen(1, blitz::Range::all());
  Vector probs(4);
  probs = 0.25;
  PlainMargin m(row, probs, false);
  m.initValues(true);
  double sum = 0;
  for (int s = 0; s < 4; s++) {
    EXPECT_EQ(scen(1, s), m.values(s));
    // The neighbouring row must stay zero, which shows that the writes keep to the slice.
    EXPECT_EQ(scen(0, s), 0.0);
    sum += scen(1, s);
  }
  EXPECT_NEAR(sum, 0, 1e-12);
}

namespace {

// Values of several magnitudes and signs, and unequal weights, for n
// scenarios: no lane of a vector kernel holds the same shape as another.
std::vector<double> spreadValues(int n) {
  std::vector<double> x(n);
  for (int s = 0; s < n; s++) x[s] = 1.7 * std::sin(1.3 * s + 0.4) + 0.05 * s * s - 0.3;
  return x;
}
std::vector<double> unequalWeights(int n) {
  std::vector<double> w(n);
  double total = 0;
  // The assignment happens before the addition to total. The raw weights run 1, 3, 5, 2, 4 and
  // repeat after five scenarios, so they do not line up with groups of four.
  for (int s = 0; s < n; s++) total += w[s] = 1 + (s * 7) % 5;
  for (double& p : w) p /= total;
  return w;
}

// E[X^j] for j = 1 .. k as the moments are defined: in scenario order from
// +0, the running products x, x*x, (x*x)*x, ..., weighted by the
// probabilities, or summed plainly and divided by n.
std::vector<double> sequentialRawMoments(const std::vector<double>& x, const std::vector<double>& w,
                                         bool equiProb, int k) {
  std::vector<double> raw(k, 0.0);
  for (int j = 0; j < k; j++) {
    double sum = 0;
    for (size_t s = 0; s < x.size(); s++) {
      // Multiplies from the left, so order 3 is (x * x) * x. Floating-point products and sums
      // depend on their order in the last bits, and the tests compare those bits.
      double p = x[s];
      for (int i = 0; i < j; i++) p *= x[s];
      // The weight is applied to the finished power; working it into the product earlier could
      // round differently.
      sum += equiProb ? p : w[s] * p;
    }
    // One division at the end, as multiplying by a rounded 1 / n could change the last bit.
    raw[j] = equiProb ? sum / static_cast<double>(x.size()) : sum;
  }
  return raw;
}

}  // namespace

TEST(MarginMomentBits, RawMomentsAreTheSequentialSumsForEverySizeAndOrder) {
  // Sizes around the four-scenario groups of the kernels, orders of the
  // dedicated kernels (4, 12) and of the general one.
  for (const int n : {1, 3, 4, 5, 7, 10, 13}) {
    const std::vector<double> x = spreadValues(n);
    const std::vector<double> w = unequalWeights(n);
    for (const bool equiProb : {true, false}) {
      PlainMargin m(makeVector(x), makeVector(w), equiProb);
      // The same margin serves every order, so computing moments must not change its values or
      // weights.
      for (const int k : {1, 2, 3, 4, 5, 6, 8, 9, 12}) {
        const std::vector<double> expected = sequentialRawMoments(x, w, equiProb, k);
        const Vector raw = m.rawMoments(k);
        ASSERT_EQ(raw.size(), k);
        for (int j = 0; j < k; j++)
          EXPECT_EQ(raw(j), expected[j])
              << "n " << n << " equiProb " << equiProb << " k " << k << " order " << j + 1;
      }
    }
  }
}

TEST(MarginMomentBits, CentralMomentsAddTheBinomialTermsAfterThePowerOfTheMean) {
  const std::vector<double> x = spreadValues(9);
  PlainMargin m(makeVector(x), makeVector(unequalWeights(9)), true);
  // These raw moments are read again after centralMoments has run, so the check needs that call to
  // leave them unchanged.
  const Vector raw = m.rawMoments(6);
  const Vector central = m.centralMoments(raw);
  const double mean = raw(0);
  EXPECT_EQ(central(0), mean);
  // For order 2 this is mean^2, then E[X^2], then -2 * mean * mean. The starting power stands for
  // the term j = i, where the raw moment is E[X^0] = 1, so the loop stops at i - 1.
  for (int i = 2; i <= 6; i++) {
    // Start from the power of -mean, then add the binomial terms, j rising.
    double expected = std::pow(-mean, i);
    for (int j = 0; j < i; j++)
      expected += binomialCoefficient(i, j) * std::pow(-mean, j) * raw(i - j - 1);
    EXPECT_EQ(central(i - 1), expected) << "order " << i;
  }

  // Standardized: the deviation, and each moment from the third on divided
  // by the deviation to its power in one division.
  const Vector standardized = m.moments(6, true);
  const double sd = std::sqrt(central(1));
  EXPECT_EQ(standardized(0), central(0));
  EXPECT_EQ(standardized(1), sd);
  for (int j = 3; j <= 6; j++)
    EXPECT_EQ(standardized(j - 1), central(j - 1) / std::pow(sd, j)) << "order " << j;
}

TEST(MarginScalingBits, RefitIsOneMultiplyAndOneAddPerValue) {
  for (const bool equiProb : {true, false}) {
    const std::vector<double> x = spreadValues(11);
    const std::vector<double> w = unequalWeights(11);
    Vector values = makeVector(x);
    PlainMargin m(values, makeVector(w), equiProb, 3.5, 0.7);
    // Must be taken before scaleToTarget, which overwrites the values; x keeps the originals for
    // the comparison.
    const Vector raw = m.rawMoments(2);
    const double mean = raw(0);
    // The slope is the target deviation over the measured one, with the variance formed as E[X^2]
    // - mean^2. The comparison below is exact, so this has to follow the same steps as the scaling
    // itself.
    const double a = 0.7 / std::sqrt(raw(1) - mean * mean);
    // The shift is folded into one constant. Writing (x - mean) * a + 3.5 is equal on paper but
    // rounds differently.
    const double b = 3.5 - mean * a;
    m.scaleToTarget();
    for (int s = 0; s < 11; s++) EXPECT_EQ(values(s), a * x[s] + b) << "scenario " << s;
  }
}
