// The moments margin: its targets, its error in both units and its cubic
// passes.
#include "margins/moments.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/failure_expect.hpp"

namespace {

Vector makeVector(const std::vector<double>& x) {
  Vector v(static_cast<int>(x.size()));
  for (size_t i = 0; i < x.size(); i++) v(static_cast<int>(i)) = x[i];
  return v;
}

// Mean, standard deviation, skewness and kurtosis, computed directly.
std::vector<double> fourMoments(const Vector& v, const Vector* probs) {
  // With probs null each value weighs 1/n; otherwise the weights are used as given and must sum to
  // 1. The fourth figure is plain kurtosis, 3 for a normal distribution. A constant sample has sd
  // 0, so its skewness and kurtosis come out as nan.
  const int n = v.size();
  auto weight = [&](int s) { return probs ? (*probs)(s) : 1.0 / n; };
  double m = 0;
  for (int s = 0; s < n; s++) m += weight(s) * v(s);
  double c2 = 0, c3 = 0, c4 = 0;
  for (int s = 0; s < n; s++) {
    const double d = v(s) - m;
    c2 += weight(s) * d * d;
    c3 += weight(s) * d * d * d;
    c4 += weight(s) * d * d * d * d;
  }
  const double sd = std::sqrt(c2);
  return {m, sd, c3 / (sd * sd * sd), c4 / (sd * sd * sd * sd)};
}

// A skewed, standardized sample.
Vector skewedValues(int n) {
  Vector v(n);
  // The exponent runs evenly from -1.25 to 1.25, and exp stretches the upper end, which gives the
  // positive skewness. n must be at least 2, since n = 1 divides 0 by 0.
  for (int s = 0; s < n; s++) v(s) = std::exp(0.5 * (-2.5 + 5.0 * s / (n - 1)));
  const std::vector<double> m = fourMoments(v, nullptr);
  for (int s = 0; s < n; s++) v(s) = (v(s) - m[0]) / m[1];
  return v;
}

// Goes through setTargets, so the result is already studentized: tgMoments holds 0, 1, skew, kurt,
// and origMoments the four arguments.
MarginParam_moments targets(double mean, double sd, double skew, double kurt) {
  MarginParam_moments p;
  p.setTargets(mean, sd, skew, kurt);
  return p;
}

}  // namespace

TEST(MomentsParam, StudentizeKeepsTheTargetsAsRead) {
  MarginParam_moments p;
  EXPECT_FALSE(p.studentized);
  const double read[4] = {5, 2, 0.5, 4};
  p.setTargets(read);
  EXPECT_TRUE(p.studentized);
  EXPECT_EQ(p.mean, 5);
  EXPECT_EQ(p.stDev, 2);
  const Vector params = p.params();
  const Vector orig = p.origParams();
  // Only the mean and deviation are replaced, by 0 and 1. Skewness and kurtosis do not change
  // under shifting and scaling, so they are the same in both sets.
  const double expectedParams[4] = {0, 1, 0.5, 4};
  ASSERT_EQ(params.size(), 4);
  ASSERT_EQ(orig.size(), 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p.tgMoments[i], expectedParams[i]);
    EXPECT_EQ(p.origMoments[i], read[i]);
    EXPECT_EQ(params(i), expectedParams[i]);
    EXPECT_EQ(orig(i), read[i]);
  }
  // Fresh storage: changing a returned vector leaves the object alone.
  Vector again = p.params();
  again(2) = 99;
  EXPECT_EQ(p.tgMoments[2], 0.5);
}

TEST(MomentsParam, FormatBitsSetTheirOwnFlags) {
  struct Case {
    int format;
    bool flags[4];
  };
  // Bit i of the format sets flag i: 11 = 1 + 2 + 8 sets flags 0, 1 and 3. 16 lies above the four
  // bits and sets none.
  const Case cases[] = {{0, {false, false, false, false}}, {1, {true, false, false, false}},
                        {2, {false, true, false, false}},  {4, {false, false, true, false}},
                        {8, {false, false, false, true}},  {11, {true, true, false, true}},
                        {16, {false, false, false, false}}};
  for (const Case& c : cases) {
    MarginParam_moments p;
    p.setFormat(c.format);
    for (int i = 0; i < 4; i++) EXPECT_EQ(p.formatFlags[i], c.flags[i]) << c.format << " " << i;
  }
}

TEST(MomentsParamFailureTest, AnyFormatFlagIsRefused) {
  for (int format : {1, 2, 4, 8}) {
    SCOPED_TRACE(format);
    MarginParam_moments p;
    // setFormat itself accepts the bit; the refusal comes only from setTargets, so the format has
    // to be set first.
    p.setFormat(format);
    EXPECT_FAILURE(p.setTargets(5, 2, 0.5, 4),
                   "^ERROR: Alternative formats of target moments are not supported yet!\n$");
  }
}

TEST(MomentsParam, ProblemNamesMomentsThatNoDistributionHas) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string noSpread = "standard deviation must be positive";
  const std::string noDistribution = "kurtosis must be at least skewness squared plus 1";
  const std::string tooNarrow =
      "mean and standard deviation out of range (standard deviation below 2^-16 times the "
      "absolute mean)";
  const std::string tooSmall =
      "mean and standard deviation out of range (standard deviation below 1e-100)";
  // The mean is 5 in every case, which puts the relative limit at 5 / 65536, about 7.6e-5: 1e-4
  // passes and 5e-5 does not. 1e-300 breaks both range limits and must be reported under the
  // absolute one. The kurtosis bound is inclusive: skewness -2 needs 4 + 1 = 5, so 5 passes, while
  // skewness 2 with 4.9 fails.
  const struct {
    double sd, skew, kurt;
    std::string problem;
  } cases[] = {
      {2, 0.5, 4, ""},
      {1, 0, 1, ""},  // two equally likely points: the bound itself
      {1, 1, 2, ""},
      {1, -2, 5, ""},
      {1e-300, 0, 3, tooSmall},
      {1e-4, 0, 3, ""},         // still resolved around 5
      {5e-5, 0, 3, tooNarrow},  // around the mean 5, doubles can not resolve it
      {0, 0, 3, noSpread},
      {-2, 0.8, 4, noSpread},
      {inf, 0, 3, noSpread},
      {nan, 0, 3, noSpread},
      {-1, 0, 0, noSpread},  // the spread first
      {1, 0, 0.999, noDistribution},
      {1, 2, 4.9, noDistribution},
      {1, -1, 1.5, noDistribution},
      {1, 1e200, 3, noDistribution},  // the squared skewness overflows
      {1, nan, 3, noDistribution},
      {1, 0, nan, noDistribution},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sd) + " " + std::to_string(c.skew) + " " +
                 std::to_string(c.kurt));
    MarginParam_moments p;
    // Written straight into tgMoments rather than through setTargets, so that problem() is first
    // asked before the targets are studentized. Afterwards tgMoments starts with 0 and 1, and the
    // spread can only be judged from origMoments.
    p.tgMoments[0] = 5;
    p.tgMoments[1] = c.sd;
    p.tgMoments[2] = c.skew;
    p.tgMoments[3] = c.kurt;
    EXPECT_EQ(p.problem(), c.problem) << "as read";
    p.studentize();  // the standardized targets do not hide the moments as read
    EXPECT_EQ(p.problem(), c.problem) << "studentized";
  }
}

TEST(MomentsParam, SetFromDataTakesTheSampleMomentsOnly) {
  MarginParam_moments p;
  // Format 5 sets flags 0 and 2, and 42 marks origMoments. Setting from data must clear the flags
  // but leave both the mark and studentized alone.
  p.setFormat(5);
  p.origMoments[0] = 42;
  const Vector data = makeVector({1.0, 2.5, 2.0, 7.0, 3.0, -1.0, 4.0});
  p.setFromData(data);
  const std::vector<double> m = fourMoments(data, nullptr);
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(p.tgMoments[i], m[i], 1e-12) << i;
    EXPECT_FALSE(p.formatFlags[i]);
  }
  EXPECT_FALSE(p.studentized);
  EXPECT_EQ(p.origMoments[0], 42);
}

TEST(MomentsMargin, ConstructionCopiesTheTargetsAndSelectsTheDefaultBound) {
  MarginParam_moments p = targets(5, 2, 0.5, 4);
  Vector values(8);
  // A bound of -1 asks for the default, 0.001. The margin's param points at its own copy of the
  // targets, not at p.
  Margin_moments withDefault(8, values, p, -1, true);
  EXPECT_EQ(withDefault.maxError, 0.001);
  EXPECT_EQ(withDefault.param, &withDefault.tgParam);
  EXPECT_EQ(withDefault.tgParam.origMoments[0], 5);
  EXPECT_TRUE(withDefault.tgParam.studentized);
  EXPECT_EQ(withDefault.nmbScen, 8);
  EXPECT_EQ(withDefault.typeName(), "moments");
  EXPECT_EQ(withDefault.description(), "4 moments via cubic transf.");
  Margin_moments withBound(8, values, p, 0.02, true);
  EXPECT_EQ(withBound.maxError, 0.02);
  // The margin's values are a view of the given vector.
  values(3) = 1.25;
  EXPECT_EQ(withBound.values(3), 1.25);
}

TEST(MomentsMargin, ErrorInStandardizedUnits) {
  Vector values = skewedValues(30);
  Vector probs(30);
  // The weights repeat 1/60, 2/60, 3/60. Each triple sums to 0.1, and ten triples give 1.
  for (int s = 0; s < 30; s++) probs(s) = (1.0 + (s % 3)) / 60;
  const std::vector<double> m = fourMoments(values, &probs);
  Margin_moments margin(30, values, targets(5, 2, 0.3, 2.5), 0.001, false);
  margin.probs.reference(probs);
  margin.hasProbs = true;
  const double tg[4] = {0, 1, 0.3, 2.5};
  double d = 0;
  for (int i = 0; i < 4; i++) d += (m[i] - tg[i]) * (m[i] - tg[i]);
  // The error is the root mean square of the four differences. The values are not scaled yet, so
  // they are measured against mean 0 and deviation 1, not 5 and 2.
  EXPECT_NEAR(margin.error(), std::sqrt(d / 4), 1e-12);
}

TEST(MomentsMargin, ErrorInTargetUnitsDividesBySd) {
  // Values in target units whose skewness misses the target by 0.2; target
  // standard deviation 4.
  Vector values = skewedValues(25);
  const std::vector<double> m = fourMoments(values, nullptr);
  // Only the skewness is off, by 0.2. In target units the sum of squares is divided by the
  // deviation before averaging: sqrt(0.04 / 4 / 4) = 0.05.
  Margin_moments margin(25, values, targets(m[0], 4, m[2] + 0.2, m[3]), 0.001, true);
  margin.scaleToTarget();
  ASSERT_TRUE(margin.isScaled);
  const std::vector<double> scaled = fourMoments(values, nullptr);
  EXPECT_NEAR(scaled[0], m[0], 1e-12);
  EXPECT_NEAR(scaled[1], 4, 1e-12);
  EXPECT_NEAR(margin.error(), 0.05, 1e-10);
  // The same values seen as standardized are measured against 0, 1, ...
  margin.isScaled = false;
  // The deviation is now 4 against a target of 1, which alone gives sqrt(9 / 4) = 1.5.
  EXPECT_GT(margin.error(), 1);
}

// Values in target units are judged against the bound on their values
// standardized by the target mean and deviation: the same figure in every
// unit, while the error in target units grows as the deviation shrinks.
TEST(MomentsMargin, FinalErrorAgainstTheBoundDoesNotDependOnTheUnits) {
  struct Units {
    double mean;
    double sd;
  };
  const Units cases[] = {{0, 1}, {0.01, 0.05}, {5, 0.01}, {0, 100}, {1000, 1}, {-3, 1e-4}};
  const Vector standard = skewedValues(40);
  // Skewness and kurtosis missed by 0.02 and 0.01.
  const std::vector<double> m = fourMoments(standard, nullptr);
  // The sum of squared misses is 0.0005, so the figure against the bound is sqrt(0.0005 / 4),
  // about 0.0112, in every case. In target units a deviation of 0.01 makes it ten times that,
  // about 0.112.
  const double d = 0.02 * 0.02 + 0.01 * 0.01;
  for (const Units& units : cases) {
    SCOPED_TRACE(std::to_string(units.mean) + " " + std::to_string(units.sd));
    Vector values(40);
    for (int s = 0; s < 40; s++) values(s) = units.mean + units.sd * standard(s);
    Margin_moments margin(40, values, targets(units.mean, units.sd, m[2] + 0.02, m[3] - 0.01),
                          0.001, true);
    margin.scaleToTarget();
    const FinalMarginError final = margin.finalError();
    // The error the report prints, bit for bit.
    EXPECT_EQ(final.targetUnits, margin.error());
    EXPECT_NEAR(final.againstBound, std::sqrt(d / 4), 1e-9);
    // The tolerance grows with 1 / sqrt(sd), just as the error itself does.
    EXPECT_NEAR(final.targetUnits, std::sqrt(d / units.sd / 4), 1e-9 / std::sqrt(units.sd));
  }
  // Standardized values have one error only.
  Vector values = standard.copy();
  // The margin is never scaled, so the target deviation of 0.01 must not enter: dividing by it
  // would make targetUnits ten times againstBound.
  Margin_moments margin(40, values, targets(0, 0.01, m[2] + 0.02, m[3] - 0.01), 0.001, true);
  const FinalMarginError final = margin.finalError();
  EXPECT_EQ(final.targetUnits, margin.error());
  EXPECT_EQ(final.againstBound, margin.error());
}

TEST(MomentsMargin, TransformReachesTheTargets) {
  // The solver draws from the shared random generator, so the seed makes the run repeatable.
  seedRandom(17);
  Vector values = skewedValues(200);
  Vector original = values.copy();
  Margin_moments margin(200, values, targets(3, 2, 1.2, 4), -1, true);
  EXPECT_GT(margin.error(), margin.maxError);
  margin.transform(0.5);
  EXPECT_LE(margin.error(), margin.maxError);
  const std::vector<double> m = fourMoments(values, nullptr);
  // transform leaves the values standardized; the target mean 3 and deviation 2 appear only after
  // scaleToTarget.
  EXPECT_NEAR(m[0], 0, 1e-4);
  EXPECT_NEAR(m[1], 1, 1e-4);
  EXPECT_NEAR(m[2], 1.2, 1e-4);
  EXPECT_NEAR(m[3], 4, 1e-4);
  // The transformation is a cubic in the old values, applied in place.
  margin.scaleToTarget();
  const std::vector<double> scaled = fourMoments(values, nullptr);
  EXPECT_NEAR(scaled[0], 3, 1e-12);
  EXPECT_NEAR(scaled[1], 2, 1e-12);
  EXPECT_NE(values(0), original(0));
}

// Replays the passes of transform by hand with its own solver.
Vector manualPasses(const Vector& start, const MarginParam_moments& p, int passes) {
  const int n = start.size();
  Vector v = start.copy();
  // scratch looks at v itself, so the raw moments of a second pass are those of the values the
  // first pass wrote.
  Margin_moments scratch(n, v, p, 0.001, true);
  CubicTransfSolver solver;
  for (int pass = 0; pass < passes; pass++) {
    // The fourth power of a cubic has degree 12, so the kurtosis of the transformed values depends
    // on raw moments up to the twelfth.
    const Vector raw = scratch.rawMoments(12);
    double r[12];
    for (int k = 0; k < 12; k++) r[k] = raw(k);
    solver.setMoments(r, p.tgMoments);
    double c[4];
    solver.solve(c);
    for (int s = 0; s < n; s++) v(s) = ((c[3] * v(s) + c[2]) * v(s) + c[1]) * v(s) + c[0];
  }
  return v;
}

TEST(MomentsMargin, PassesDependOnTheCorrelationRatioAndTheError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kurtosis below skewness^2 + 1 keeps the error above any bound, so every
  // allowed pass is made; reachable targets stop after the first.
  const MarginParam_moments impossible = targets(0, 1, 1.0, 1.5);
  const MarginParam_moments reachable = targets(0, 1, 1.2, 4);
  struct Case {
    double ratio;
    const MarginParam_moments* param;
    int passes;
  };
  // A second pass needs both an error still above the bound and a ratio that is not too large: 1.0
  // still allows it, 1.5 does not. A nan ratio must count as allowing it.
  const Case cases[] = {{1.0, &impossible, 2},
                        {1.5, &impossible, 1},
                        {nan, &impossible, 2},
                        {0.2, &impossible, 2},
                        {1.0, &reachable, 1}};
  for (const Case& c : cases) {
    const Vector start = skewedValues(60);
    // The same seed before each replay and before transform gives all three the same random draws,
    // so their first passes agree and only the number of passes can tell them apart.
    seedRandom(3);
    const Vector once = manualPasses(start, *c.param, 1);
    seedRandom(3);
    const Vector twice = manualPasses(start, *c.param, 2);
    Vector values = start.copy();
    Margin_moments margin(60, values, *c.param, -1, true);
    seedRandom(3);
    margin.transform(c.ratio);
    const Vector& expected = c.passes == 1 ? once : twice;
    const Vector& other = c.passes == 1 ? twice : once;
    double maxDiff = 0, maxOther = 0;
    for (int s = 0; s < 60; s++) {
      maxDiff = std::max(maxDiff, std::fabs(values(s) - expected(s)));
      maxOther = std::max(maxOther, std::fabs(values(s) - other(s)));
    }
    EXPECT_LT(maxDiff, 1e-12) << "ratio " << c.ratio << " passes " << c.passes;
    // Checks that one and two passes can be told apart, without which the match above would say
    // nothing about the count. It is left out for reachable targets, where a second pass starts
    // from values that already fit and may hardly move them.
    if (c.param == &impossible) {
      EXPECT_GT(maxOther, 1e-6) << "ratio " << c.ratio;
    }
  }
}

TEST(MomentsMargin, StandardNormalValuesAgainstNormalTargetsBarelyMove) {
  const int n = 2000;
  Vector values(n);
  discretisedNormal(values, false);
  Vector before = values.copy();
  // With a bound this tight, even a tiny miss of the targets does not count as good enough.
  Margin_moments margin(n, values, targets(0, 1, 0, 3), 1e-14, true);
  seedRandom(1);
  margin.transform(0.5);
  double maxMove = 0;
  for (int s = 0; s < n; s++) maxMove = std::max(maxMove, std::fabs(values(s) - before(s)));
  // Measured in standard deviations, as the values are standardized; the largest single move
  // counts, so the tails are held to it too.
  EXPECT_LT(maxMove, 0.05);
  EXPECT_LT(margin.error(), 1e-6);
}
