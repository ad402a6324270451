// Known answers of the normal, log-normal, triangular and beta margins, their
// fits to a sample, and the tables of valid and invalid parameters.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "margins/beta.hpp"
#include "margins/lognormal.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/failure_expect.hpp"
#include "support/vectors.hpp"

namespace {

namespace bm = boost::math;
// Compares the cdf and inverse cdf of each margin with Boost, closed forms or numbers worked out
// by hand. A test usually builds a parameter object, studentizes it so that the distribution has
// mean 0 and sd 1, and wraps a vector in a margin; the parameters as read stay available through
// origParams. The margin takes its arguments as standardized until isScaled is set, and
// scaleToTarget both rescales the vector and sets that flag. The later parts fit parameters to one
// shared sample and run a table of parameter sets through problem, which returns an empty string
// for valid ones.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double sampleMean(const Vector& v) {
  double sum = 0;
  for (int i = 0; i < static_cast<int>(v.size()); i++) sum += v(i);
  return sum / v.size();
}

// The squares are divided by n, not n - 1, which is the spread that scaleToTarget and the fits
// reproduce. An empty vector gives NaN.
double sampleSd(const Vector& v) {
  const double m = sampleMean(v);
  double sq = 0;
  for (int i = 0; i < static_cast<int>(v.size()); i++) sq += (v(i) - m) * (v(i) - m);
  return std::sqrt(sq / v.size());
}

// ---------------------------------------------------------------------------
// Normal

TEST(NormalMargin, KnownAnswersOfMean5AndSd2) {
  MarginParam_CDF_normal p(5, 2);
  expectVectorNear(p.origParams(), {5, 2}, 0);  // as read, before studentize
  p.studentize();
  EXPECT_TRUE(p.studentized);
  EXPECT_EQ(p.mean, 5);
  EXPECT_EQ(p.stDev, 2);
  expectVectorNear(p.params(), {0, 1}, 0);
  expectVectorNear(p.origParams(), {5, 2}, 0);

  Vector v(4);
  v = 0;
  Margin_CDF_normal m(4, v, p, -1, true);
  EXPECT_EQ(m.param, &m.tgParam);
  EXPECT_FALSE(m.useExtremes);
  // Unscaled arguments are standardized, so the mean is at 0. Once isScaled is set, 5 is first
  // turned into (5 - 5) / 2 = 0 and gives the same probability.
  EXPECT_EQ(m.cdf(vec({0}))(0), 0.5);
  m.isScaled = true;
  EXPECT_EQ(m.cdf(vec({5}))(0), 0.5);
}

TEST(NormalMargin, CdfAndInvCdfAgreeWithBoost) {
  // With mean 0 and sd 1 the standardized scale is the one of Boost's default normal, so no
  // conversion is needed.
  MarginParam_CDF_normal p(0, 1);
  p.studentize();
  Vector v(4);
  Margin_CDF_normal m(4, v, p, -1, true);
  bm::normal reference;
  std::vector<double> xs, ps;
  for (double x = -6; x <= 6; x += 0.125) xs.push_back(x);
  // The probabilities stay strictly between 0 and 1, where the normal quantile is finite.
  for (double q = 0.001; q < 1; q += 0.001) ps.push_back(q);
  const Vector f = m.cdf(vec(xs));
  // The constant 0.707106781 differs from 1/sqrt(2) in the tenth digit.
  for (size_t i = 0; i < xs.size(); i++) EXPECT_NEAR(f(i), bm::cdf(reference, xs[i]), 2e-10);
  const Vector x = m.invCdf(vec(ps));
  // normalQuantile is a rational approximation.
  for (size_t i = 0; i < ps.size(); i++) EXPECT_NEAR(x(i), bm::quantile(reference, ps[i]), 4.5e-4);
}

TEST(NormalMargin, ScaleToTargetFitsTheSampleToTheTarget) {
  MarginParam_CDF_normal p(5, 2);
  p.studentize();
  // This sample has mean 3.5 and sd about 3.905, so it is not standardized. The normal margin fits
  // it by its own moments: 10 becomes 5 + 2 * 6.5 / 3.905, about 8.33.
  Vector v = vec({0, 1, 3, 10});
  Margin_CDF_normal m(4, v, p, -1, true);
  m.scaleToTarget();
  EXPECT_TRUE(m.isScaled);
  EXPECT_NEAR(sampleMean(v), 5, 1e-12);
  EXPECT_NEAR(sampleSd(v), 2, 1e-12);
}

// ---------------------------------------------------------------------------
// Log-normal

TEST(LognormalMargin, KnownAnswersOfMu0AndSigma1) {
  MarginParam_CDF_lognormal p(0, 1);
  p.studentize();
  // The mean is exp(1/2) and the sd is that times sqrt(e - 1). Dividing X by its sd lowers ln X by
  // ln(2.1612) = 0.7707, which gives the new mu and leaves sigma at 1.
  EXPECT_NEAR(p.mean, 1.6487212707, 1e-10);
  EXPECT_NEAR(p.stDev, 2.1611974159, 1e-10);
  expectVectorNear(p.params(), {-0.7706624273, 1}, 1e-10);
  expectVectorNear(p.origParams(), {0, 1}, 0);

  Vector v(4);
  v = 0;
  Margin_CDF_lognormal m(4, v, p, -1, true);
  // The shift is mean / stDev = 1.6487 / 2.1612, the distance from the lower end of the support to
  // the mean in standardized units.
  EXPECT_NEAR(m.shift, 0.7628739784, 1e-10);
  EXPECT_FALSE(m.useExtremes);
  // At -shift the underlying X is 0 and its logarithm is not finite, so this point and all below
  // must give exactly 0. The last argument is the next double above the end: its result has to be
  // tiny but not NaN, which would fail the comparison with 0.
  const Vector f = m.cdf(vec({-m.shift, -m.shift - 1, -5, std::nextafter(-m.shift, 0)}));
  EXPECT_EQ(f(0), 0);
  EXPECT_EQ(f(1), 0);
  EXPECT_EQ(f(2), 0);
  EXPECT_GE(f(3), 0);
  EXPECT_LT(f(3), 1e-10);
}

TEST(LognormalMargin, CdfAgreesWithBoostOnTheStandardizedScale) {
  MarginParam_CDF_lognormal p(0.3, 0.8);
  p.studentize();
  Vector v(4);
  Margin_CDF_lognormal m(4, v, p, -1, true);
  // z stands for X / stDev = z + shift, and ln(X / stDev) is N(mu, sigma).
  bm::lognormal reference(p.mu, p.sigma);
  std::vector<double> zs;
  // The grid starts just inside the support, where X / stDev is 0.01.
  for (double z = -m.shift + 0.01; z < 8; z += 0.05) zs.push_back(z);
  const Vector f = m.cdf(vec(zs));
  for (size_t i = 0; i < zs.size(); i++) {
    EXPECT_NEAR(f(i), bm::cdf(reference, zs[i] + m.shift), 1e-14) << "z = " << zs[i];
  }
}

TEST(LognormalMargin, ConstructorStudentizesItsOwnCopy) {
  MarginParam_CDF_lognormal given(0, 1);
  Vector v(4);
  Margin_CDF_lognormal m(4, v, given, -1, true);
  // The margin needs studentized parameters for its shift, but the caller's object must come out
  // unchanged, still with mu 0.
  EXPECT_FALSE(given.studentized);
  EXPECT_EQ(given.mu, 0);
  EXPECT_TRUE(m.tgParam.studentized);
  EXPECT_NEAR(m.tgParam.mu, -0.7706624273, 1e-10);
  EXPECT_NEAR(m.shift, 0.7628739784, 1e-10);
  expectVectorNear(m.tgParam.origParams(), {0, 1}, 0);
}

TEST(LognormalMargin, StartValuesHaveTheLognormalShape) {
  MarginParam_CDF_lognormal p(0, 1);
  p.studentize();
  for (bool discrete : {false, true}) {
    Vector v(8);
    Margin_CDF_lognormal m(8, v, p, -1, true);
    // The generator is reset to the same seed before the margin and before the reference, so both
    // get the same normal numbers. The random branch relies on one draw per scenario, in scenario
    // order.
    seedRandom(77);
    m.initValues(discrete);

    Vector z(8);
    seedRandom(77);
    if (discrete) {
      discretisedNormal(z, true);
    } else {
      for (int s = 0; s < 8; s++) z(s) = normalDraw();
    }
    for (int s = 0; s < 8; s++) {
      // A normal value of 0 becomes exp(-0.7707) - 0.7629, about -0.30: the median of this skewed
      // shape lies below its mean of 0.
      EXPECT_DOUBLE_EQ(v(s), std::exp(p.sigma * z(s) + p.mu) - m.shift) << "scenario " << s;
    }
  }
}

TEST(LognormalMargin, ScaleToTargetTakesTheValuesAsStandardized) {
  MarginParam_CDF_lognormal p(0, 1);
  p.studentize();
  // The mean of these values is 0.4375, not 0. A fit to the sample would remove that offset, while
  // the first scaleToTarget has to keep it and map each value v to mean + v * stDev.
  Vector v = vec({-0.5, 0, 0.25, 2});
  Margin_CDF_lognormal m(4, v, p, -1, true);
  // Taken while the values are still standardized, to be compared with the cdf of the same
  // scenarios after rescaling.
  const Vector before = m.cdf(v);
  m.scaleToTarget();
  EXPECT_TRUE(m.isScaled);
  expectVectorNear(
      v, {p.mean - 0.5 * p.stDev, p.mean, p.mean + 0.25 * p.stDev, p.mean + 2 * p.stDev}, 1e-14);
  // The standardization inside cdf undoes the rescaling.
  const Vector after = m.cdf(v);
  for (int s = 0; s < 4; s++) EXPECT_NEAR(after(s), before(s), 1e-14);
  // A second call does not scale twice: it refits the sample to the target.
  m.scaleToTarget();
  EXPECT_NEAR(sampleMean(v), p.mean, 1e-12);
  EXPECT_NEAR(sampleSd(v), p.stDev, 1e-12);
}

// ---------------------------------------------------------------------------
// Triangular

const char* const kTriangLow = "\nERROR - inverse triang. CDF of p<0 -> setting to 0.\n";
// A probability outside [0, 1] does not end the program: the inverse prints one of these two
// messages and carries on with the nearer end.
const char* const kTriangHigh = "\nERROR - inverse triang. CDF of p>1 -> setting to 1...\n";

TEST(TriangMargin, KnownAnswersOf0To1WithMode05) {
  MarginParam_CDF_triang p(0, 1, 0.5);
  p.studentize();
  EXPECT_NEAR(p.mean, 0.5, 1e-15);
  // The variance is (0 + 1 + 0.25 - 0.5) / 18 = 0.75 / 18, so sd is 0.2041 and the ends move to
  // -0.5 / 0.2041 and 0.5 / 0.2041, or -2.449 and 2.449.
  EXPECT_NEAR(p.stDev, 0.2041241452, 1e-10);
  expectVectorNear(p.params(), {-2.4494897428, 2.4494897428, 0}, 1e-10);
  expectVectorNear(p.origParams(), {0, 1, 0.5}, 0);

  Vector v(4);
  Margin_CDF_triang m(4, v, p, -1, true, false);
  EXPECT_NEAR(m.modeProb, 0.5, 1e-15);
  // Each denominator is the whole width times the width of its side: 4.899 * 2.449 = 12. Here both
  // sides are equally wide.
  EXPECT_NEAR(m.rightDenom, 12, 1e-12);
  EXPECT_NEAR(m.leftDenom, 12, 1e-12);
  // Besides the ends and the mode, this asks for points outside the support, which must give
  // exactly the limits 0 and 1.
  const Vector f = m.cdf(vec({p.min, p.max, p.mode, p.min - 1, p.max + 1}));
  expectVectorNear(f, {0, 1, 0.5, 0, 1}, 1e-15);

  testing::internal::CaptureStderr();
  // The messages follow the order of the elements, the low one first, and 0.5 prints nothing.
  const Vector x = m.invCdf(vec({-0.1, 0.5, 1.5}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kTriangLow) + kTriangHigh);
  EXPECT_EQ(x(0), p.min);
  EXPECT_NEAR(x(1), 0, 1e-15);
  EXPECT_EQ(x(2), p.max);
}

TEST(TriangMargin, CdfAndInvCdfAgreeWithBoost) {
  struct Shape {
    double min, max, mode;
  };
  // The last two shapes have the mode at an end of the support, where one side has no width.
  for (const Shape& s : {Shape{0, 1, 0.5}, Shape{-3, 10, 1}, Shape{2, 5, 2}, Shape{-1, 3, 3}}) {
    MarginParam_CDF_triang p(s.min, s.max, s.mode);
    p.studentize();
    Vector v(4);
    Margin_CDF_triang m(4, v, p, -1, true, false);
    // Boost takes the mode second, the margin's parameters take it last. The studentized values
    // are used, so both work on the standardized scale.
    bm::triangular reference(p.min, p.mode, p.max);
    std::vector<double> xs, ps;
    for (int i = 0; i <= 200; i++) xs.push_back(p.min + (p.max - p.min) * i / 200);
    for (int i = 0; i <= 200; i++) ps.push_back(i / 200.0);
    const Vector f = m.cdf(vec(xs));
    const Vector x = m.invCdf(vec(ps));
    for (size_t i = 0; i < xs.size(); i++) {
      EXPECT_NEAR(f(i), bm::cdf(reference, xs[i]), 1e-13) << "mode " << s.mode << ", x " << xs[i];
      EXPECT_NEAR(x(i), bm::quantile(reference, ps[i]), 1e-12)
          << "mode " << s.mode << ", p " << ps[i];
    }
  }
}

TEST(TriangMargin, ModeAtAnEndOfTheSupport) {
  // Mode at min: the left piece is empty.
  MarginParam_CDF_triang atMin(2, 5, 2);
  atMin.studentize();
  Vector v(4);
  Margin_CDF_triang left(4, v, atMin, -1, true, false);
  // With mode and min equal, the left side has probability 0 and denominator 0. Using it at min or
  // at p = 0 would divide zero by zero, so the exact results below show that the right side is
  // taken there.
  EXPECT_EQ(left.modeProb, 0);
  EXPECT_EQ(left.leftDenom, 0);
  expectVectorNear(left.cdf(vec({atMin.min, atMin.max})), {0, 1}, 0);
  Vector x = left.invCdf(vec({0, 1}));
  EXPECT_NEAR(x(0), atMin.min, 1e-15);
  EXPECT_EQ(x(1), atMin.max);

  // Mode at max: the right piece is empty.
  MarginParam_CDF_triang atMax(-1, 3, 3);
  atMax.studentize();
  Margin_CDF_triang right(4, v, atMax, -1, true, false);
  // The mirror case: all probability lies at or below the mode, and the right denominator must
  // stay unused at max and at p = 1.
  EXPECT_EQ(right.modeProb, 1);
  EXPECT_EQ(right.rightDenom, 0);
  expectVectorNear(right.cdf(vec({atMax.min, atMax.max})), {0, 1}, 0);
  x = right.invCdf(vec({0, 1}));
  EXPECT_EQ(x(0), atMax.min);
  EXPECT_EQ(x(1), atMax.max);
}

TEST(TriangMargin, ExtremeRankProbabilitiesLandOnMinAndMax) {
  MarginParam_CDF_triang p(0, 1, 0.3);
  p.studentize();
  Vector v = vec({0.2, -3, 0.1, 5, 0});
  // The last argument switches useExtremes on, which gives the lowest and highest rank the
  // probabilities 0 and 1.
  Margin_CDF_triang m(5, v, p, -1, true, true);
  EXPECT_TRUE(m.useExtremes);
  m.mixWeight = 0;
  m.transform(0.5);
  // The smallest value, -3, and the largest, 5, go to the ends of the support exactly, wherever
  // they stand in the vector.
  EXPECT_EQ(v(1), p.min);
  EXPECT_EQ(v(3), p.max);
}

// ---------------------------------------------------------------------------
// Beta

TEST(BetaMargin, KnownAnswersOfShapes2And2) {
  MarginParam_CDF_beta p(2, 2);
  // The support defaults to 0 .. 1 when only the shapes are given.
  expectVectorNear(p.origParams(), {2, 2, 0, 1}, 0);
  p.studentize();
  EXPECT_NEAR(p.mean, 0.5, 1e-15);
  // The variance is 2 * 2 / (4^2 * 5) = 0.05. The shapes survive standardizing, only the ends
  // move, to -0.5 / 0.2236 and 0.5 / 0.2236.
  EXPECT_NEAR(p.stDev, 0.2236067977, 1e-10);
  expectVectorNear(p.params(), {2, 2, -2.2360679775, 2.2360679775}, 1e-10);
  expectVectorNear(p.origParams(), {2, 2, 0, 1}, 0);

  Vector v(4);
  Margin_CDF_beta m(4, v, p, -1, true);
  EXPECT_FALSE(m.useExtremes);
  EXPECT_NEAR(m.lower, -2.2360679775, 1e-10);
  EXPECT_NEAR(m.upper, 2.2360679775, 1e-10);
  EXPECT_DOUBLE_EQ(m.range, m.upper - m.lower);
  EXPECT_NEAR(m.cdf(vec({0}))(0), 0.5, 1e-15);
  // Beta(2, 2) has the closed form 3u^2 - 2u^3.
  std::vector<double> xs;
  // The grid reaches 5 percent of the range past both ends. The closed form does not hold there,
  // so u is clamped before it is used.
  for (int i = -5; i <= 105; i++) xs.push_back(m.lower + m.range * i / 100);
  const Vector f = m.cdf(vec(xs));
  for (size_t i = 0; i < xs.size(); i++) {
    double u = (xs[i] - m.lower) / m.range;
    u = u < 0 ? 0 : (u > 1 ? 1 : u);
    EXPECT_NEAR(f(i), 3 * u * u - 2 * u * u * u, 1e-14) << "x = " << xs[i];
  }
  const Vector x = m.invCdf(vec({0, 0.5, 1}));
  // The ends must come back exactly, whereas the middle comes from a numerical inverse and gets a
  // tolerance.
  EXPECT_EQ(x(0), m.lower);
  EXPECT_NEAR(x(1), 0, 1e-14);
  EXPECT_EQ(x(2), m.upper);
}

TEST(BetaMargin, ShiftedSupport) {
  MarginParam_CDF_beta p(2, 2, 10, 20);
  p.studentize();
  EXPECT_NEAR(p.mean, 15, 1e-13);
  // The sd is 10 * 0.2236. Standardizing removes location and width, so the ends equal those of
  // the same shapes on 0 .. 1.
  EXPECT_NEAR(p.stDev, 2.236067977, 1e-9);
  expectVectorNear(p.origParams(), {2, 2, 10, 20}, 0);
  expectVectorNear(p.params(), {2, 2, -2.2360679775, 2.2360679775}, 1e-9);
}

TEST(BetaMargin, SecondStudentizeWarnsAndChangesNothing) {
  MarginParam_CDF_beta p(2, 3, 10, 20);
  p.studentize();
  // The first call turns 10 .. 20 into mean 14, sd 2 and ends -2 and 3. Another run over those
  // ends would find mean 0 and sd 1 and overwrite the 14 and 2, so repeated calls may only warn.
  const Vector first = p.params();
  const double mean = p.mean;
  const double sd = p.stDev;
  testing::internal::CaptureStderr();
  p.studentize();
  p.studentize();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: attempt to re-studentize in MarginParam_CDF_beta!\n"
            "Warning: attempt to re-studentize in MarginParam_CDF_beta!\n");
  const Vector again = p.params();
  for (int i = 0; i < 4; i++) EXPECT_EQ(again(i), first(i));
  EXPECT_EQ(p.mean, mean);
  EXPECT_EQ(p.stDev, sd);
  expectVectorNear(p.origParams(), {2, 3, 10, 20}, 0);
}

TEST(BetaMarginFailureTest, ShapesTheLibraryRejectsFail) {
  // The parameter object accepts a negative shape without complaint. The failure comes when a
  // margin is built from it.
  MarginParam_CDF_beta p(-1, 2);
  Vector v(4);
  // The library's whole message, its function name included.
  EXPECT_FAILURE(Margin_CDF_beta(4, v, p, -1, true),
                 "^\nERROR: invalid shapes of a beta margin: Error in function "
                 "boost::math::beta_distribution<double>::beta_distribution: Alpha argument is -1, "
                 "but must be > 0 !\n$");
}

// ---------------------------------------------------------------------------
// Fits to a sample

class FitToSample : public ::testing::Test {
 protected:
  // Mean 5, population variance 13.2, range 1 .. 11.
  Vector sample = vec({1, 2, 4, 7, 11});
  const double m = 5;
  // The deviations -4, -3, -1, 2 and 6 have squares summing to 66, and 66 / 5 = 13.2.
  const double s = std::sqrt(13.2);
};

TEST_F(FitToSample, EachKindMatchesTheSampleMeanAndSd) {
  // The zeros are no valid parameters. They only fill the object until setFromData replaces them.
  MarginParam_CDF_normal normal(0, 0);
  normal.setFromData(sample);
  EXPECT_NEAR(normal.mu, m, 1e-14);
  EXPECT_NEAR(normal.sigma, s, 1e-14);

  MarginParam_CDF_lognormal lognormal(0, 0);
  lognormal.setFromData(sample);
  // sigma^2 is ln(1 + 13.2 / 25), about 0.424, and mu is ln 5 minus half of that, about 1.397.
  // Boost turns them back into mean and sd.
  bm::lognormal ln(lognormal.mu, lognormal.sigma);
  EXPECT_NEAR(bm::mean(ln), m, 1e-12);
  EXPECT_NEAR(bm::standard_deviation(ln), s, 1e-12);

  MarginParam_CDF_triang triang(0, 0, 0);
  triang.setFromData(sample);
  // The ends come from the sample range and the mode from the mean: 3 * 5 - 1 - 11 = 3. Nothing is
  // left to adjust, so only the mean is compared for this kind.
  expectVectorNear(triang.params(), {1, 11, 3}, 1e-14);
  EXPECT_NEAR(bm::mean(bm::triangular(triang.min, triang.mode, triang.max)), m, 1e-14);

  // The beta fit works on the unit interval: its mean and sd, mapped back to
  // [lo, hi], are those of the sample.
  MarginParam_CDF_beta beta(1, 1);
  beta.setFromData(sample);
  EXPECT_EQ(beta.min, 1);
  EXPECT_EQ(beta.max, 11);
  // On the unit interval the sample has mean 0.4 and variance 0.132, which gives shapes of about
  // 0.327 and 0.491. The checks below map back with 1 + 10u.
  bm::beta_distribution<double> b(beta.alpha, beta.beta);
  EXPECT_NEAR(1 + 10 * bm::mean(b), m, 1e-12);
  EXPECT_NEAR(10 * bm::standard_deviation(b), s, 1e-12);
}

TEST_F(FitToSample, LeavesTheStandardizationAlone) {
  MarginParam_CDF_normal normal(3, 4);
  normal.studentize();
  // A fit after studentize replaces mu and sigma but keeps the flag and the stored mean and sd, so
  // those three still describe the earlier parameters.
  normal.setFromData(sample);
  EXPECT_TRUE(normal.studentized);
  EXPECT_EQ(normal.mean, 3);
  EXPECT_EQ(normal.stDev, 4);

  MarginParam_CDF_triang triang(0, 1, 0.5);
  triang.setFromData(sample);
  EXPECT_FALSE(triang.studentized);
  // The fit changes min, max and mode, yet origParams goes on giving the three values from the
  // constructor.
  expectVectorNear(triang.origParams(), {0, 1, 0.5}, 0);

  MarginParam_CDF_beta beta(2, 2, 10, 20);
  beta.setFromData(sample);
  EXPECT_FALSE(beta.studentized);
  // For the beta margin, origParams pairs the fitted shapes with the ends as read, 10 and 20, not
  // with the sample range.
  expectVectorNear(beta.origParams(), {beta.alpha, beta.beta, 10, 20}, 0);
}

// ---------------------------------------------------------------------------
// Parameter checks, on the parameters as read

struct ProblemCase {
  std::string label;
  // The object is built and checked when the test calls this, not while the table is put together.
  std::function<std::string()> problem;
  std::string expected;  // empty: valid
};

// GoogleTest prints the parameter of a failing case with this operator. Without it the report
// would show raw bytes.
std::ostream& operator<<(std::ostream& os, const ProblemCase& c) { return os << c.label; }

// The lambda captures by value because the arguments no longer exist when the test runs. to_string
// keeps six decimals, so 1e-300 appears as 0.000000 and different cases can share a label.
ProblemCase normal(double mu, double sigma, const std::string& expected) {
  return {"normal(" + std::to_string(mu) + ", " + std::to_string(sigma) + ")",
          [=] { return MarginParam_CDF_normal(mu, sigma).problem(); }, expected};
}
ProblemCase lognormal(double mu, double sigma, const std::string& expected) {
  return {"lognormal(" + std::to_string(mu) + ", " + std::to_string(sigma) + ")",
          [=] { return MarginParam_CDF_lognormal(mu, sigma).problem(); }, expected};
}
ProblemCase triang(double min, double max, double mode, const std::string& expected) {
  return {"triang(" + std::to_string(min) + ", " + std::to_string(max) + ", " +
              std::to_string(mode) + ")",
          [=] { return MarginParam_CDF_triang(min, max, mode).problem(); }, expected};
}
ProblemCase beta(double a, double b, double min, double max, const std::string& expected) {
  return {"beta(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(min) +
              ", " + std::to_string(max) + ")",
          [=] { return MarginParam_CDF_beta(a, b, min, max).problem(); }, expected};
}

const std::string kSdPositive = "standard deviation must be positive";
// The absolute floor is tested before the relative one: sd 1e-300 with mean -3 breaks both and
// gets this text.
const std::string kSdTiny =
    "mean and standard deviation out of range (standard deviation below 1e-100)";
// For mean 1e6 the limit is 1e6 / 65536, about 15.3, so an sd of 10 is refused. For mean -3 it is
// about 4.6e-5, and 1e-4 passes.
const std::string kSdNarrow =
    "mean and standard deviation out of range (standard deviation below 2^-16 times the "
    "absolute mean)";
// This comes before the relative limit as well: mean 1e101 with sd 1 breaks both and is reported
// as too large.
const std::string kSdHuge =
    "mean and standard deviation out of range (mean or standard deviation beyond 1e100)";
// Shapes 1e15 and 0.5 on -1 .. 1 pass the shape limits, but the distribution crowds against 1 with
// an sd of about 1e-15.
const std::string kBetaTooNarrow =
    "min and max out of range (standard deviation below 2^-16 times the absolute mean)";
const std::string kSigmaPositive = "sigma (standard deviation of ln X) must be positive";
// With sigma 1e-9, exp(sigma^2) rounds to 1 and no spread is left. With sigma 30 the sd is near
// exp(900), and with mu 800 the mean is exp(800.5); both overflow a double.
const std::string kLnRange =
    "mu and sigma out of range (mean or standard deviation not a finite positive number)";
// A NaN end gets this text too, since it does not compare as less than anything.
const std::string kMinMax = "min must be less than max";
// Both ends are allowed as the mode, so 0 and 1 pass on 0 .. 1, while -0.1, 1.5 and NaN do not.
const std::string kMode = "mode must lie between min and max";
// An infinite end can satisfy min < max, as 0 and infinity do, so finiteness needs its own check.
const std::string kFinite = "min and max must be finite numbers";
// The common start of the library's messages. The table appends the part that names the argument
// and its value, so these cases depend on Boost's exact wording.
const std::string kBoost =
    "Error in function boost::math::beta_distribution<double>::beta_distribution: ";

// Squares are what go out of range here: a width of 1e-200 underflows to a variance of 0, and ends
// of 1e200 overflow to infinity.
const std::string kTriangRange =
    "min, max and mode out of range (standard deviation not a finite positive number)";
// The ends -1e308 and 1e308 are finite, but their distance of 2e308 is not.
const std::string kBetaRange =
    "min and max out of range (standard deviation not a finite positive number)";
// One large shape is fine: 3 with 1e15 passes, and so does 1e8 with 1e8, since the limit is
// inclusive. Only 1e9 with 1e9 breaks this rule.
const std::string kBetaShapes = "alpha and beta must not both exceed 1e8";
const std::string kBetaShape = "alpha and beta must not exceed 1e15";

class ParameterProblem : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ParameterProblem, GivesTheExpectedText) {
  EXPECT_EQ(GetParam().problem(), GetParam().expected);
}

// Rows with two faults fix the order of the checks: a NaN mean with sd -1 is reported for its
// mean. Negative zero counts as zero for a spread, so it is refused there, but it is a valid mean.
INSTANTIATE_TEST_SUITE_P(
    Tables, ParameterProblem,
    ::testing::Values(
        normal(5, 2, ""), normal(-3, 1e-300, kSdTiny), normal(-3, 1e-4, ""),
        normal(1e6, 10, kSdNarrow), normal(1e20, 1e-10, kSdNarrow), normal(0, 1e308, kSdHuge),
        normal(1e101, 1, kSdHuge), normal(0, 0, kSdPositive), normal(0, -1, kSdPositive),
        normal(0, kNan, kSdPositive), normal(0, -0.0, kSdPositive), normal(-0.0, 1, ""),
        normal(kNan, -1, "mean must be a finite number"), lognormal(0, -0.0, kSigmaPositive),
        lognormal(-kInf, 1, "mu must be a finite number"),
        normal(kNan, 1, "mean must be a finite number"),
        normal(kInf, 1, "mean must be a finite number"),
        normal(0, kInf, "standard deviation must be finite"), lognormal(0, 1, ""),
        lognormal(-2, 0.1, ""), lognormal(0, 0, kSigmaPositive), lognormal(0, -0.5, kSigmaPositive),
        lognormal(0, kNan, kSigmaPositive), lognormal(kNan, 1, "mu must be a finite number"),
        lognormal(0, kInf, "sigma (standard deviation of ln X) must be finite"),
        lognormal(0, 1e-9, kLnRange), lognormal(0, 30, kLnRange), lognormal(800, 1, kLnRange),
        triang(0, 1, 0.5, ""), triang(0, 1, 0, ""), triang(0, 1, 1, ""), triang(-5, -2, -4, ""),
        triang(1, 1, 1, kMinMax), triang(2, 1, 1.5, kMinMax), triang(kNan, 1, 0.5, kMinMax),
        triang(0, kNan, 0.5, kMinMax), triang(0, 1, 1.5, kMode), triang(0, 1, -0.1, kMode),
        triang(0, 1, kNan, kMode), triang(0, kInf, 1, kFinite), triang(-kInf, 0, -1, kFinite),
        beta(2, 2, 0, 1, ""), beta(0.5, 3, 10, 20, ""),
        beta(-1, 2, 0, 1, kBoost + "Alpha argument is -1, but must be > 0 !"),
        beta(0, 2, 0, 1, kBoost + "Alpha argument is 0, but must be > 0 !"),
        beta(kNan, 2, 0, 1, kBoost + "Alpha argument is nan, but must be > 0 !"),
        beta(2, -3, 0, 1, kBoost + "Beta argument is -3, but must be > 0 !"),
        beta(2, kInf, 0, 1, kBoost + "Beta argument is inf, but must be > 0 !"),
        beta(2, 2, 1, 1, kMinMax), beta(2, 2, 1, 0, kMinMax), beta(2, 2, kNan, 1, kMinMax),
        beta(2, 2, 0, kInf, kFinite), beta(2, 2, 0, 1e-200, kBetaRange),
        beta(2, 2, -1e308, 1e308, kBetaRange), beta(1e8, 1e8, 0, 1, ""),
        beta(1e9, 1e9, 0, 1, kBetaShapes), beta(3, 1e15, 0, 1, ""),
        beta(1e15, 0.5, -1, 1, kBetaTooNarrow),
        beta(1e-10, 1, 0, 1, "alpha and beta must be at least 0.001"), beta(1, 0.001, 0, 1, ""),
        triang(1e6, 1e6 + 100, 1e6, ""), beta(4511718.75, 1.953125e+148, 0, 1, kBetaShape),
        beta(2.98828125, 2.48e150, 0, 1, kBetaShape), beta(3, 1.1e15, 0, 1, kBetaShape),
        beta(2e15, 0.5, 0, 1, kBetaShape), triang(0, 1e-200, 0, kTriangRange),
        triang(-1e200, 1e200, 0, kTriangRange)),
    [](const ::testing::TestParamInfo<ProblemCase>& caseInfo) {
      // The part of the label before the bracket holds letters only, which GoogleTest accepts in a
      // test name. The index makes it unique, as names must not repeat: the first row becomes
      // normal0.
      std::string name = caseInfo.param.label.substr(0, caseInfo.param.label.find('('));
      return name + std::to_string(caseInfo.index);
    });

}  // namespace
