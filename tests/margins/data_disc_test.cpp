// Known answers of the data margin (a sample) and the discrete margin
// (support points with probabilities).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "support/vectors.hpp"

namespace {

// Checks two target distributions on small worked examples: one interpolated from a sample, the
// other made of points with probabilities. A parameter object is mostly studentized first and then
// handed to a margin, which builds sorted tables from it. cdf and invCdf answer from those tables,
// transform replaces the scenario values, and scaleToTarget takes them back to the original mean
// and spread. A margin writes into the vector it was given, so the tests read results from their
// own vector. The two messages are compared with stderr character by character, line breaks
// included.
const char* const kDataLow = "\nERROR - inverse data. CDF of p<0 -> setting to 0.\n";
const char* const kDataHigh = "\nERROR - inverse data. CDF of p>1 -> setting to 1...\n";

// ---------------------------------------------------------------------------
// Data margin

class DataSample1234 : public ::testing::Test {
 protected:
  // The sample is studentized before the margin is built, so that the margin's sorted table holds
  // standardized numbers; the expected nodes x0 to x3 rest on this order.
  void SetUp() override {
    param.studentize();
    margin.reset(new Margin_CDF_data(4, values, param, -1, true, false));
  }
  // Must stay declared before param, whose initializer takes this vector and shares its storage.
  Vector sample = vec({3, 1, 4, 2});  // the reader's vector, shared with param
  MarginParam_CDF_data param{sample};
  Vector values = vec({0, 0, 0, 0});
  std::unique_ptr<Margin_CDF_data> margin;
  // The sorted sample after standardizing with divisor n: (1 - 2.5) / sqrt(1.25) = -1.3416, (2 -
  // 2.5) / sqrt(1.25) = -0.4472, and their mirror images.
  const double x0 = -1.3416407865, x1 = -0.4472135955, x2 = 0.4472135955, x3 = 1.3416407865;
};

TEST_F(DataSample1234, StudentizeStandardizesTheSharedSampleInPlace) {
  EXPECT_TRUE(param.studentized);
  EXPECT_DOUBLE_EQ(param.mean, 2.5);
  EXPECT_NEAR(param.stDev, 1.1180339887, 1e-10);
  // Same storage: the reader's vector holds the standardized numbers, in its order.
  expectVectorNear(sample, {x2, x0, x3, x1}, 1e-10);
  expectVectorNear(margin->tgParam.data, {x2, x0, x3, x1}, 1e-10);
  // The reported parameter is the number of sample values, not the values themselves, and
  // studentizing leaves it alone.
  expectVectorNear(param.params(), {4}, 0);
  expectVectorNear(param.origParams(), {4}, 0);
}

TEST_F(DataSample1234, SortedDataIsAscendingAndOwnStorage) {
  expectVectorNear(margin->sortedData, {x0, x1, x2, x3}, 1e-10);
  // Overwriting the shared sample must not reach the sorted table, which is a copy.
  sample(0) = 99;
  EXPECT_NEAR(margin->sortedData(2), x2, 1e-10);
  EXPECT_FALSE(margin->useExtremes);
  // The margin works with the parameter object it holds itself, not with the fixture's param.
  EXPECT_EQ(margin->param, &margin->tgParam);
}

// The i-th smallest of n points, counted from 0, has the cdf value (i + 0.5) / n, here 0.125,
// 0.375, 0.625 and 0.875. Zero lies midway between x1 and x2 and so gets 0.5. A step of 0.1 below
// x0 multiplies 0.125 by exp(-1), which gives 0.04598; the upper tail mirrors this.
TEST_F(DataSample1234, CdfIsLinearBetweenNodesWithExponentialTails) {
  const Vector& s = margin->sortedData;
  const Vector f = margin->cdf(vec({s(0), s(1), s(2), s(3), 0, s(0) - 0.1, s(3) + 0.1}));
  expectVectorNear(f, {0.125, 0.375, 0.625, 0.875, 0.5, 0.0459849301, 1 - 0.0459849301}, 1e-10);
  EXPECT_NEAR(margin->dataCDF(s(0) - 0.1), std::exp(-1.0) * 0.125, 1e-15);
}

// Unlike the cdf, the inverse has finite ends: p = 0 and p = 1 lie half a spacing beyond the outer
// points, -1.3416 - 0.8944 / 2 = -1.7889. p = 0.25 is midway between the nodes 0.125 and 0.375,
// hence the mean of x0 and x1. Both ends are valid input and must print nothing.
TEST_F(DataSample1234, InvCdfIsLinearWithLinearTails) {
  testing::internal::CaptureStderr();
  const Vector x = margin->invCdf(vec({0.5, 0.125, 0.875, 0, 1, 0.25}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectVectorNear(x, {0, x0, x3, -1.7888543820, 1.7888543820, (x0 + x1) / 2}, 1e-10);
}

TEST_F(DataSample1234, InvCdfOutsideTheUnitIntervalWarnsAndClamps) {
  testing::internal::CaptureStderr();
  const Vector x = margin->invCdf(vec({-0.2, 0.5, 1.2}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kDataLow) + kDataHigh);
  // Out-of-range probabilities give the outermost sample points, not the extrapolated ends -1.7889
  // and 1.7889 that p = 0 and p = 1 give.
  expectVectorNear(x, {x0, 0, x3}, 1e-10);
}

TEST_F(DataSample1234, ScaleToTargetTakesTheValuesAsStandardized) {
  // Fills the existing storage, which the margin shares, so the margin sees these numbers without
  // being told.
  values = -1, 0, 0.5, 2;
  const double before = margin->error();
  margin->scaleToTarget();
  EXPECT_TRUE(margin->isScaled);
  const double sd = std::sqrt(1.25);
  expectVectorNear(values, {2.5 - sd, 2.5, 2.5 + 0.5 * sd, 2.5 + 2 * sd}, 1e-14);
  // cdf standardizes again, so the error is what it was.
  EXPECT_NEAR(margin->error(), before, 1e-14);
}

// With extremes on, rank r of n has probability r / (n - 1), so the smallest value (-2, index 1)
// gets 0 and the largest (7, index 3) gets 1. Those are the ends of the linear tails.
TEST_F(DataSample1234, ExtremeRankProbabilitiesLandHalfASpacingBeyondTheSample) {
  Vector v = vec({0.3, -2, 0.1, 7});
  Margin_CDF_data m(4, v, param, -1, true, true);
  EXPECT_TRUE(m.useExtremes);
  // With this weight at 0 the results are the quantiles themselves, so they can be compared with
  // exact positions.
  m.mixWeight = 0;
  m.transform(0.5);
  EXPECT_NEAR(v(1), x0 - 0.5 * (x1 - x0), 1e-12);
  EXPECT_NEAR(v(3), x3 + 0.5 * (x3 - x2), 1e-12);
}

// Three equal values among five put the nodes 0.3, 0.5 and 0.7 at one place, where interpolating
// would divide by a gap of 0. The cdf jumps there and takes the upper node, (3 + 0.5) / 5 = 0.7,
// while the inverse is flat from 0.3 to 0.7.
TEST(DataMargin, RepeatedValuesNeverDivideByAZeroGap) {
  MarginParam_CDF_data param(vec({2, 1, 2, 3, 2}));
  param.studentize();
  Vector v(5);
  Margin_CDF_data m(5, v, param, -1, true, false);
  const double r = m.sortedData(1);  // the repeated value (0 after studentizing)
  expectVectorNear(m.sortedData, {m.sortedData(0), r, r, r, m.sortedData(4)}, 0);
  EXPECT_NEAR(r, 0, 1e-15);
  std::vector<double> xs;
  for (double x = -3; x <= 3; x += 0.01) xs.push_back(x);
  // The steps of 0.01 accumulate rounding and may miss the repeated value, so it is added exactly.
  xs.push_back(r);
  const Vector f = m.cdf(vec(xs));
  for (size_t i = 0; i < xs.size(); i++) ASSERT_TRUE(std::isfinite(f(i))) << "x = " << xs[i];
  // On the repeated value: the node of its last copy.
  EXPECT_NEAR(m.dataCDF(r), 0.7, 1e-15);
  // Between the nodes of equal values the inverse stays on the value (at the
  // first node itself up to rounding, as the segment below ends there).
  EXPECT_NEAR(m.dataInvCDF(0.3), r, 1e-15);
  for (int i = 31; i <= 70; i++) EXPECT_EQ(m.dataInvCDF(i / 100.0), r) << "p = " << i / 100.0;
}

// One point leaves no neighbour to take a slope from, so the tails have no width either and even p
// = 0 and p = 1 return the point.
TEST(DataMargin, ASinglePointGivesThatPointForEveryProbability) {
  MarginParam_CDF_data param(vec({7}));  // not studentized: its spread is 0
  Vector v(4);
  Margin_CDF_data m(4, v, param, -1, true, false);
  for (double p : {0.0, 0.3, 0.5, 0.99, 1.0}) EXPECT_EQ(m.dataInvCDF(p), 7) << "p = " << p;
}

// The constructor shares the caller's vector, but setFromData takes a copy: standardizing changes
// neither the new sample nor the vector the object was built on.
TEST(DataMargin, SetFromDataCopiesTheSampleAndStudentizes) {
  Vector old = vec({10, 20});
  MarginParam_CDF_data param(old);
  Vector sample = vec({1, 2, 3, 4});
  param.setFromData(sample);
  EXPECT_TRUE(param.studentized);
  EXPECT_DOUBLE_EQ(param.mean, 2.5);
  expectVectorNear(param.params(), {4}, 0);
  expectVectorNear(sample, {1, 2, 3, 4}, 0);
  expectVectorNear(old, {10, 20}, 0);
  expectVectorNear(param.data, {-1.3416407865, -0.4472135955, 0.4472135955, 1.3416407865}, 1e-10);
}

TEST(DataMargin, ParameterProblems) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string few = "the sample must hold at least two values";
  const std::string equal = "all sample values are equal";
  const std::string finite = "the sample values must be finite numbers";
  const std::string narrow =
      "the sample's mean and standard deviation out of range (beyond 1e100, a standard deviation "
      "below 1e-100 or below 2^-16 times the absolute mean)";
  // The narrow cases sit on both sides of the relative bound. For a mean near 2 it is 2 * 2^-16,
  // about 3.05e-5: the sample ending in 2.0001 has a deviation of about 4.7e-5 and passes, the one
  // ending in 2.0000001 about 4.7e-8 and fails. The sample -1, 1 has mean 0, so the relative bound
  // does not hinder it.
  const struct {
    std::vector<double> sample;
    std::string expected;
  } cases[] = {
      {{1, 2, 3, 4}, ""},          {{2, 2, 2.0001}, ""}, {{-1, 1}, ""},      {{}, few},
      {{2, 2, 2.0000001}, narrow}, {{5}, few},           {{1, 1}, equal},    {{3, 3, 3}, equal},
      {{1, nan}, finite},          {{nan, nan}, finite}, {{1, inf}, finite}, {{-inf, 2}, finite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarginParam_CDF_data(vec(c.sample)).problem(), c.expected)
        << "sample of " << c.sample.size() << " values";
  }
}

// A sample can have several faults at once, and only the first in the order count, finiteness,
// equality, spread is reported. The text from problem() must agree with the fault code.
TEST(DataMargin, SampleFaultsComeInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> sample;
    SampleFault fault;
  } cases[] = {
      {{1, 2}, SampleFault::none},
      {{-0.0, 0.0, 1}, SampleFault::none},
      {{0}, SampleFault::tooFewValues},
      {{nan}, SampleFault::tooFewValues},    // the count first
      {{inf, inf}, SampleFault::notFinite},  // equal, but not finite first
      {{5, nan, 5}, SampleFault::notFinite},
      {{-0.0, 0.0}, SampleFault::allEqual},  // -0 equals 0
      {{2, 2, 2}, SampleFault::allEqual},
      {{-1e308, 1e308}, SampleFault::spreadOutOfRange},  // the squares overflow
      {{0, 1e-200}, SampleFault::spreadOutOfRange},      // the squares underflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sample));
    EXPECT_EQ(sampleFault(vec(c.sample)), c.fault);
    EXPECT_EQ(MarginParam_CDF_data(vec(c.sample)).problem(), sampleFaultText(c.fault));
  }
  EXPECT_EQ(sampleFaultText(SampleFault::none), "");
  // This text is for moments that overflow or vanish; a spread that is computable but too narrow
  // gets the longer message of the test above.
  EXPECT_EQ(sampleFaultText(SampleFault::spreadOutOfRange),
            "the sample's mean and standard deviation are not finite, positive numbers");
}

// ---------------------------------------------------------------------------
// Discrete margin

TEST(DiscParam, BuiltInDistribution) {
  MarginParam_CDF_disc p = MarginParam_CDF_disc::builtIn();
  EXPECT_FALSE(p.studentized);
  expectVectorNear(p.discValues, {0, 0.2, 0.4, 0.6, 0.8, 1}, 0);
  expectVectorNear(p.discProbs, {0.1, 0.025, 0.025, 0.025, 0.025, 0.8}, 0);
  p.studentize();
  // The mean is 0.025 * (0.2 + 0.4 + 0.6 + 0.8) + 0.8 = 0.85. The second moment is 0.03 + 0.8 =
  // 0.83, so the variance is 0.83 - 0.7225 = 0.1075.
  EXPECT_NEAR(p.mean, 0.85, 1e-15);
  EXPECT_NEAR(p.stDev, 0.3278719262, 1e-10);
  expectVectorNear(p.discValues, {-2.592476, -1.982481, -1.372487, -0.762493, -0.152499, 0.457496},
                   1e-6);
  expectVectorNear(p.discProbs, {0.1, 0.025, 0.025, 0.025, 0.025, 0.8}, 0);
  expectVectorNear(p.params(), {6}, 0);
  expectVectorNear(p.origParams(), {6}, 0);
  // Each call has storage of its own: the studentized one above changed no other.
  expectVectorNear(MarginParam_CDF_disc::builtIn().discValues, {0, 0.2, 0.4, 0.6, 0.8, 1}, 0);
}

TEST(DiscParam, StudentizeWeighsEachSquaredPoint) {
  // The second moment sums p * (v * v): each point is squared before it is
  // weighed. For these numbers weighing first gives a different last digit.
  MarginParam_CDF_disc p(vec({0.1, 1.3}), vec({0.2, 0.8}));
  p.studentize();
  // Roughly 1.06 for the mean and 0.002 + 1.352 = 1.354 for the second moment, so the variance is
  // 0.2304 and its root 0.48. The comparisons below are exact, so the order of operations here
  // matters.
  const double mean = 0.1 * 0.2 + 1.3 * 0.8;
  const double second = 0.2 * (0.1 * 0.1) + 0.8 * (1.3 * 1.3);
  EXPECT_EQ(p.mean, mean);
  EXPECT_EQ(p.stDev, std::sqrt(second - mean * mean));
  EXPECT_EQ(p.stDev, 0.48000000000000015);
}

// Twelve scenarios over the built-in points. The parameters are studentized before the margin is
// built, because its constructor takes the points as it finds them.
class BuiltInDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    param.studentize();
    margin.reset(new Margin_CDF_disc(12, values, param, -1, true));
  }
  MarginParam_CDF_disc param = MarginParam_CDF_disc::builtIn();
  Vector values = Vector(12);
  std::unique_ptr<Margin_CDF_disc> margin;
};

TEST_F(BuiltInDisc, TablesAreSortedWithRunningSums) {
  EXPECT_FALSE(margin->useExtremes);
  expectVectorNear(margin->sortedValues,
                   {param.discValues(0), param.discValues(1), param.discValues(2),
                    param.discValues(3), param.discValues(4), param.discValues(5)},
                   0);
  expectVectorNear(margin->cumProbs, {0.1, 0.125, 0.15, 0.175, 0.2, 1}, 1e-15);
}

// The cdf includes the point itself: at s(0) it is already 0.1, at the next double below still 0,
// and between two points it keeps the value of the lower one.
TEST_F(BuiltInDisc, CdfIsAStepFunction) {
  const Vector& s = margin->sortedValues;
  const Vector f = margin->cdf(
      vec({std::nextafter(s(0), -HUGE_VAL), s(0), (s(0) + s(1)) / 2, s(1), s(5), s(5) + 3, -10}));
  expectVectorNear(f, {0, 0.1, 0.1, 0.125, 1, 1, 0}, 1e-15);
}

TEST_F(BuiltInDisc, InvCdfPicksTheFirstPointWhoseCumulativeProbabilityReachesP) {
  const Vector& s = margin->sortedValues;
  // 0.1 equals the first running sum and stays on s(0), while 1e-9 more moves on to s(1). 0.19
  // lies between the sums 0.175 and 0.2 and picks s(4). Probabilities outside [0, 1] end at the
  // outer points.
  const Vector x = margin->invCdf(vec({0.1, 0.1 + 1e-9, 0.5, -1, 1, 0, 0.19, 0.2 + 1e-12, 2}));
  expectVectorNear(x, {s(0), s(1), s(5), s(0), s(5), s(0), s(4), s(5), s(5)}, 0);
}

TEST_F(BuiltInDisc, ValuesFromInvCdfLandOnThePointsAfterScaleToTarget) {
  values = 0.3, -1, 2, 0.5, 0.1, -0.2, 1.4, 0.8, -3, 0.05, 0.9, -0.7;
  // Leaves the bare quantiles as results; a value between two points would fail the whole-number
  // check below.
  margin->mixWeight = 0;
  margin->transform(0.5);
  margin->scaleToTarget();
  EXPECT_TRUE(margin->isScaled);
  for (int s = 0; s < 12; s++) {
    const double scaled = values(s) * 5;  // points 0, 1, .., 5 after scaling
    EXPECT_NEAR(scaled, std::round(scaled), 1e-12) << "scenario " << s << ": " << values(s);
  }
  // The smallest rank probability 1/24 is below 0.1, the largest far above 0.2.
  EXPECT_NEAR(values(8), 0, 1e-12);
  EXPECT_NEAR(values(2), 1, 1e-12);
}

TEST(DiscMargin, TablesFromUnsortedPointsAndEqualValues) {
  // Not studentized: the constructor takes the numbers as they are.
  MarginParam_CDF_disc p(vec({3, 1, 2}), vec({0.5, 0.2, 0.3}));
  Vector v(4);
  Margin_CDF_disc m(4, v, p, -1, true);
  // Sorting must carry the probabilities along with their points: 1, 2, 3 own 0.2, 0.3, 0.5, which
  // sum to 0.2, 0.5, 1.
  expectVectorNear(m.sortedValues, {1, 2, 3}, 0);
  expectVectorNear(m.cumProbs, {0.2, 0.5, 1}, 1e-15);

  // Equal values are ordered by probability.
  MarginParam_CDF_disc q(vec({1, 2, 1}), vec({0.3, 0.6, 0.1}));
  Margin_CDF_disc n(4, v, q, -1, true);
  expectVectorNear(n.sortedValues, {1, 1, 2}, 0);
  expectVectorNear(n.cumProbs, {0.1, 0.4, 1}, 1e-15);
}

// The parameters reach the margin on their original scale, so scaleToTarget has to find mean and
// deviation first. It then maps v to 0.85 + v * sqrt(0.1075), reading the old values as
// standardized.
TEST(DiscMargin, ScaleToTargetStudentizesWhenNeeded) {
  MarginParam_CDF_disc p = MarginParam_CDF_disc::builtIn();
  Vector v = vec({-1, 0, 1, 2});
  Margin_CDF_disc m(4, v, p, -1, true);
  m.scaleToTarget();
  EXPECT_TRUE(m.tgParam.studentized);
  const double sd = std::sqrt(0.1075);
  expectVectorNear(v, {0.85 - sd, 0.85, 0.85 + sd, 0.85 + 2 * sd}, 1e-14);
}

TEST(DiscParam, SetFromDataMergesCloseValues) {
  MarginParam_CDF_disc p(vec({0}), vec({1}));
  // Seven values make four points. 1 + 1e-7 joins 1 and 2 - 5e-7 joins 2, and the value found
  // first stays as the point. Each probability is a count divided by 7, and the point 0 from the
  // constructor is gone. Unlike the data margin's setFromData, this one does not studentize.
  p.setFromData(vec({3, 1, 3, 2, 1 + 1e-7, 5, 2 - 5e-7}));
  EXPECT_FALSE(p.studentized);
  // A value within 1e-6 of a point found before joins it (also from below).
  expectVectorNear(p.discValues, {1, 2, 3, 5}, 0);
  expectVectorNear(p.discProbs, {2.0 / 7, 2.0 / 7, 2.0 / 7, 1.0 / 7}, 1e-15);
  expectVectorNear(p.params(), {4}, 0);
}

}  // namespace
