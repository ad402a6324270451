// The formulas of the CDF margins bit for bit: standardization, cdf and
// inverse cdf of every kind, the rank probabilities and the damped
// transformation. A different constant or order of operations shows here
// long before the six digits of a report.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/vectors.hpp"

namespace {

// Values in standardized units, of both signs, in no particular order.
Vector mixedValues(int n) {
  Vector v(n);
  // Since 3 * 2.1 = 6.3 is close to 2 pi, the sine almost repeats every three steps, and the small
  // drift adds to the spacing. The first three values are about 0.65, 1.50 and -2.13, so rank
  // order differs from scenario order.
  for (int s = 0; s < n; s++) v(s) = 2.2 * std::sin(2.1 * s + 0.3) + 0.01 * s;
  return v;
}

// Keeps the constant at nine digits and adds 1 before halving. A longer constant or another
// grouping can change the last bits, and the tests compare these results with EXPECT_EQ.
double normalCdf(double x) { return (std::erf(0.707106781 * x) + 1) * 0.5; }

}  // namespace

TEST(CdfBits, RankProbabilitiesAreExactQuotients) {
  // The smallest count is 2 because the quotient with extremes divides by n - 1. For n = 2 the
  // plain probabilities are 0.25 and 0.75, those with extremes 0 and 1.
  for (const int n : {2, 3, 7, 10}) {
    Vector values = mixedValues(n);
    MarginParam_CDF_normal param(0, 1);
    param.studentize();
    Margin_CDF_normal plain(n, values, param, -1, true);
    const Vector p = plain.rankProbs();
    Margin_CDF_triang extremes(n, values, MarginParam_CDF_triang(-3, 3, 0), -1, true, true);
    const Vector e = extremes.rankProbs();
    for (int s = 0; s < n; s++) {
      // Counts the strictly smaller values, so the smallest value has rank 0 and the largest n -
      // 1. Equal values would share a rank here; the values used are all distinct.
      int rank = 0;
      for (int t = 0; t < n; t++) rank += values(t) < values(s) ? 1 : 0;
      EXPECT_EQ(p(s), (rank + 0.5) / n) << n << " " << s;
      EXPECT_EQ(e(s), static_cast<double>(rank) / (n - 1)) << n << " " << s;
    }
  }
}

TEST(CdfBits, NormalCdfUsesTheNineDigitConstantAndTheErrorIsARootMeanSquare) {
  const int n = 9;
  Vector values = mixedValues(n);
  MarginParam_CDF_normal param(0, 1);
  param.studentize();
  Margin_CDF_normal margin(n, values, param, -1, true);
  const Vector q = margin.cdf(values);
  const Vector p = margin.rankProbs();
  // Summed in scenario order and divided by n only once, before the root. Adding in another order
  // may round differently and miss the exact comparison with error().
  double sum = 0;
  for (int s = 0; s < n; s++) {
    EXPECT_EQ(q(s), normalCdf(values(s))) << s;
    sum += (q(s) - p(s)) * (q(s) - p(s));
  }
  EXPECT_EQ(margin.error(), std::sqrt(sum / n));
  // With nine scenarios the rank probabilities run from 1/18 to 17/18, so the quantile is never
  // asked for 0 or 1 here.
  const Vector x = margin.invCdf(p);
  for (int s = 0; s < n; s++) EXPECT_EQ(x(s), normalQuantile(p(s))) << s;
}

TEST(CdfBits, ValuesInTargetUnitsAreStandardizedBySubtractingAndDividing) {
  const int n = 6;
  Vector values = mixedValues(n);
  MarginParam_CDF_normal param(3.7, 1.3);
  param.studentize();
  Margin_CDF_normal margin(n, values, param, -1, true);
  // Puts the values into target units after the margin was built, so isScaled has to be set by
  // hand before cdf is called. The expected value starts from these rescaled numbers, because
  // scaling and standardizing again need not restore the original bits.
  for (int s = 0; s < n; s++) values(s) = 1.3 * values(s) + 3.7;
  margin.isScaled = true;
  const Vector q = margin.cdf(values);
  for (int s = 0; s < n; s++) EXPECT_EQ(q(s), normalCdf((values(s) - 3.7) / 1.3)) << s;
}

TEST(CdfBits, TransformMixesWithTheWeightFirstAndClearsIsScaled) {
  // Weights after calls with ratios 2 (rise), exactly 1 (decay), 0.5.
  const double ratios[] = {2, 1, 0.5};
  // A ratio of exactly 1 already counts as no rise and takes the factor 0.8. The weights stay
  // written as products, about 0.6 and 0.48, so that they carry the same roundings as repeated
  // multiplication.
  const double weights[] = {0.75, 0.75 * 0.8, 0.75 * 0.8 * 0.8};
  const int n = 7;
  Vector values = mixedValues(n);
  MarginParam_CDF_normal param(0, 1);
  param.studentize();
  Margin_CDF_normal margin(n, values, param, -1, true);
  for (int call = 0; call < 3; call++) {
    // transform() overwrites the elements of values, and a plain Blitz copy would share their
    // memory. The expected result needs the values from before the call, hence the deep copy; the
    // rank probabilities are taken beforehand too.
    const Vector before = values.copy();
    const Vector p = margin.rankProbs();
    // Set so that its clearing by transform() can be seen. With mean 0 and standard deviation 1
    // the standardization changes no value, so the expected formula can use before(s) directly.
    margin.isScaled = true;
    margin.transform(ratios[call]);
    ASSERT_EQ(margin.mixWeight, weights[call]);
    EXPECT_FALSE(margin.isScaled);
    const double w = weights[call];
    // The mix happens between probabilities, and the quantile comes last. With weight 0.75, a cdf
    // value of 0.5 and the top rank probability 6.5/7, about 0.929, the mixed probability is about
    // 0.607.
    for (int s = 0; s < n; s++)
      EXPECT_EQ(values(s), normalQuantile(w * normalCdf(before(s)) + (1 - w) * p(s)))
          << "call " << call << " scenario " << s;
  }
}

TEST(CdfBits, LognormalStandardizationCdfQuantileAndStart) {
  const double mu0 = 0.37;
  const double sigma = 0.61;
  MarginParam_CDF_lognormal param(mu0, sigma);
  param.studentize();
  const double mean = std::exp(mu0 + sigma * sigma * 0.5);
  const double stDev = std::sqrt((std::exp(sigma * sigma) - 1) * std::exp(2 * mu0 + sigma * sigma));
  EXPECT_EQ(param.mean, mean);
  EXPECT_EQ(param.stDev, stDev);
  // Dividing a lognormal variable by stDev only moves the mean of its logarithm by -log(stDev);
  // sigma stays as it was.
  EXPECT_EQ(param.mu, mu0 - std::log(stDev));
  EXPECT_EQ(param.sigma, sigma);

  const int n = 8;
  Vector values = mixedValues(n);
  Margin_CDF_lognormal margin(n, values, param, -1, true);
  // Standardizing gives X / stDev - mean / stDev, so adding the shift to a standardized value
  // brings back the positive X / stDev whose logarithm the cdf takes.
  const double shift = mean / stDev;
  EXPECT_EQ(margin.shift, shift);
  const double mu = param.mu;
  // A copy, so that the two boundary values written next do not reach the margin's own values,
  // whose ranks are used further down.
  Vector x = values.copy();
  x(0) = -shift;  // the lower end of the support
  x(1) = -shift - 1;
  const Vector q = margin.cdf(x);
  EXPECT_EQ(q(0), 0);
  EXPECT_EQ(q(1), 0);
  for (int s = 2; s < n; s++) {
    // The shift is about 1.49 here, so the values near -2.13 and -2.11 lie below the support. The
    // formula would take the logarithm of a negative number there.
    if (x(s) <= -shift) continue;
    EXPECT_EQ(q(s),
              0.5 * std::erf((std::log(x(s) + shift) - mu) / (1.4142135623730951 * sigma)) + 0.5)
        << s;
  }
  const Vector p = margin.rankProbs();
  const Vector inverse = margin.invCdf(p);
  for (int s = 0; s < n; s++)
    EXPECT_EQ(inverse(s), std::exp(sigma * normalQuantile(p(s)) + mu) - shift) << s;

  // Random start values: the normal draws, shaped and shifted.
  seedRandom(21);
  std::vector<double> draws(n);
  for (double& z : draws) z = normalDraw();
  // The same seed again makes initValues(false) meet the stream just recorded. The comparison
  // holds only if it takes one normal draw per scenario, in scenario order, and no draw before
  // them.
  seedRandom(21);
  margin.initValues(false);
  for (int s = 0; s < n; s++) EXPECT_EQ(values(s), std::exp(sigma * draws[s] + mu) - shift) << s;
}

TEST(CdfBits, TriangularStandardizationAndBothPiecesOfItsCdf) {
  // Ends and mode that no binary fraction holds exactly, so that every
  // rounding of the formulas shows.
  const double a = -3.7, b = 4.9, c = 2.9;
  // The arguments are min, max and mode, in this order. The mean is 4.1/3, about 1.367, and the
  // standard deviation about 1.837, which puts the standardized ends near -2.76 and 1.92 and the
  // mode near 0.83.
  MarginParam_CDF_triang param(a, b, c);
  param.studentize();
  const double mean = (a + b + c) / 3;
  const double stDev = std::sqrt((a * a + b * b + c * c - a * b - a * c - b * c) / 18);
  EXPECT_EQ(param.mean, mean);
  EXPECT_EQ(param.stDev, stDev);
  const double lo = (a - mean) / stDev;
  const double hi = (b - mean) / stDev;
  const double mode = (c - mean) / stDev;
  EXPECT_EQ(param.min, lo);
  EXPECT_EQ(param.max, hi);
  EXPECT_EQ(param.mode, mode);

  Vector values(5);
  Margin_CDF_triang margin(5, values, param, -1, true, false);
  // The cdf is (x - lo)^2 / left below the mode and 1 - (hi - x)^2 / right above it. Both equal
  // modeProb, about 0.767, at the mode, but may differ in the last bits, so the choice of piece
  // there matters.
  const double left = (hi - lo) * (mode - lo);
  const double right = (hi - lo) * (hi - mode);
  const double modeProb = (mode - lo) / (hi - lo);
  EXPECT_EQ(margin.leftDenom, left);
  EXPECT_EQ(margin.rightDenom, right);
  EXPECT_EQ(margin.modeProb, modeProb);

  // At the mode itself the left piece applies.
  const Vector x = vec({lo - 0.5, lo, 0.5 * (lo + mode), mode, 0.5 * (mode + hi), hi, hi + 1});
  const Vector q = margin.cdf(x);
  const double expected[] = {0,
                             0,
                             (x(2) - lo) * (x(2) - lo) / left,
                             (mode - lo) * (mode - lo) / left,
                             1 - (hi - x(4)) * (hi - x(4)) / right,
                             1,
                             1};
  for (int i = 0; i < 7; i++) EXPECT_EQ(q(i), expected[i]) << i;

  // At modeProb itself the right piece applies.
  const Vector p = vec({0, 0.1, modeProb, 0.9, 1});
  const Vector inverse = margin.invCdf(p);
  EXPECT_EQ(inverse(0), lo);
  // 0.1 is below modeProb, so the left piece is solved for x; 0.9 is above it and uses the right
  // one.
  EXPECT_EQ(inverse(1), lo + std::sqrt(0.1 * left));
  EXPECT_EQ(inverse(2), hi - std::sqrt((1 - modeProb) * right));
  EXPECT_EQ(inverse(3), hi - std::sqrt((1 - 0.9) * right));
  EXPECT_EQ(inverse(4), hi);
}

TEST(CdfBits, TriangularWithTheModeAtAnEndHasNoUndefinedValue) {
  // With the mode at min the left piece would give 0/0 at min.
  for (const double modeAt : {0.0, 4.0}) {
    // With the mode at 4 it is the right piece whose denominator is 0, at max. In both cases q(1)
    // is taken at an end of the support, so it must come from a piece or branch that does not
    // divide 0 by 0.
    MarginParam_CDF_triang param(0, 4, modeAt);
    param.studentize();
    Vector values(3);
    Margin_CDF_triang margin(3, values, param, -1, true, true);
    const Vector q = margin.cdf(vec({param.min, param.mode, param.max}));
    EXPECT_EQ(q(0), 0) << modeAt;
    EXPECT_EQ(q(2), 1) << modeAt;
    EXPECT_FALSE(std::isnan(q(1))) << modeAt;
  }
}

TEST(CdfBits, InverseTriangularWarnsOnlyOutsideTheClosedUnitInterval) {
  MarginParam_CDF_triang param(0, 1, 0.5);
  param.studentize();
  Vector values(2);
  Margin_CDF_triang margin(2, values, param, -1, true, true);
  testing::internal::CaptureStderr();
  // Only the captured output matters here, not the quantiles: both closed ends, 0 and 1, must pass
  // without a message.
  margin.invCdf(vec({0, 1, 0.5}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CdfBits, BetaMeanWeighsTheEndsByTheOtherShape) {
  // Unequal shapes: the mean lies nearer the end of the larger shape's
  // opposite; (min beta + max alpha) / (alpha + beta).
  const double alpha = 2.3, beta = 5.1, lo = 10.2, hi = 24.7;
  MarginParam_CDF_beta param(alpha, beta, lo, hi);
  param.studentize();
  // Here (10.2 * 5.1 + 24.7 * 2.3) / 7.4 is about 14.71, below the middle 17.45 since beta is the
  // larger shape. The equivalent lo + (hi - lo) * alpha / (alpha + beta) may round differently.
  EXPECT_EQ(param.mean, (lo * beta + hi * alpha) / (alpha + beta));
  const double scale = (hi - lo) / (alpha + beta);
  EXPECT_EQ(param.stDev, std::sqrt(scale * scale * alpha * beta / (alpha + beta + 1)));
  EXPECT_EQ(param.min, (lo - param.mean) / param.stDev);
  EXPECT_EQ(param.max, (hi - param.mean) / param.stDev);
}

TEST(CdfBits, DataStandardizationAndTails) {
  const std::vector<double> sample = {4.51, -1.27, 3.13, 8.77, 0.53, 2.09};
  Vector data = vec(sample);
  MarginParam_CDF_data param(data.copy());
  param.studentize();
  double sum = 0;
  double sumSq = 0;
  for (const double x : sample) {
    sum += x;
    sumSq += x * x;
  }
  const double mean = sum / 6;
  // Divides by 6, not 5: the sample is the whole distribution, with mean 2.96, not an estimate of
  // one.
  const double stDev = std::sqrt(sumSq / 6 - mean * mean);
  EXPECT_EQ(param.mean, mean);
  EXPECT_EQ(param.stDev, stDev);
  for (int i = 0; i < 6; i++) EXPECT_EQ(param.data(i), (sample[i] - mean) / stDev) << i;

  // Beyond the sample the cdf runs out at rate 10 from 1/(2n) of each end;
  // at the smallest point it is 1/(2n), at the largest 1 - 1/(2n), both from
  // the tails' own formula.
  for (int n = 3; n <= 9; n++) {
    Vector tailSample(n);
    // The parabola falls until i = 2 and then rises, so the sample arrives unsorted and its ends
    // must be read from sortedData.
    for (int i = 0; i < n; i++) tailSample(i) = 0.37 * i * i - 1.13 * i + 0.21;
    MarginParam_CDF_data tailParam(tailSample);
    tailParam.studentize();
    Vector values(4);
    Margin_CDF_data margin(4, values, tailParam, -1, true, false);
    const double first = margin.sortedData(0);
    const double last = margin.sortedData(n - 1);
    const double tail = 1.0 / (2 * n);
    EXPECT_EQ(margin.cdf(vec({first}))(0), tail) << n;
    EXPECT_EQ(margin.cdf(vec({last}))(0), 1 - tail) << n;
    for (const double offset : {0.05, 0.2, 0.37, 1.3}) {
      // For n = 5 and offset 0.2 this is exp(-2) * 0.1, about 0.0135. The difference is written
      // out instead of -offset, because subtracting and adding back leaves a rounding that the
      // exact comparison would notice.
      EXPECT_EQ(margin.cdf(vec({first - offset}))(0),
                std::exp(10 * (first - offset - first)) * tail)
          << n << " " << offset;
      EXPECT_EQ(margin.cdf(vec({last + offset}))(0),
                1 - std::exp(10 * (last - (last + offset))) * tail)
          << n << " " << offset;
    }
  }
}

TEST(CdfBits, InverseDataInterpolatesBetweenTheCellMiddles) {
  Vector data = vec({0, 1, 2, 4, 8});
  MarginParam_CDF_data param(data);
  param.studentize();
  Vector values(4);
  Margin_CDF_data margin(4, values, param, -1, true, false);
  const Vector& sorted = margin.sortedData;
  // Cell middles (k + 0.5) / 5 give the points; between them, straight lines.
  const Vector x = margin.invCdf(vec({0.1, 0.3, 0.5, 0.4, 0.6, 0.9}));
  EXPECT_EQ(x(0), sorted(0));
  EXPECT_EQ(x(1), sorted(1));
  EXPECT_EQ(x(2), sorted(2));
  // 0.4 lies halfway between the middles 0.3 and 0.5, hence halfway between points 1 and 2.
  // Interpolated results are allowed a few units in the last place.
  EXPECT_DOUBLE_EQ(x(3), 0.5 * (sorted(1) + sorted(2)));
  EXPECT_DOUBLE_EQ(x(4), 0.5 * (sorted(2) + sorted(3)));
  EXPECT_DOUBLE_EQ(x(5), sorted(4));
}

TEST(CdfBits, DiscreteInverseAtTheCumulativeProbabilities) {
  MarginParam_CDF_disc param(vec({0, 1, 2, 3}), vec({0.25, 0.25, 0.25, 0.25}));
  param.studentize();
  Vector values(4);
  Margin_CDF_disc margin(4, values, param, -1, true);
  const Vector& points = margin.sortedValues;
  // p at a cumulative probability belongs to that point; just above, to the next.
  const Vector x = margin.invCdf(vec({0, 0.25, 0.2500001, 0.5, 0.75, 0.99, 1}));
  // The inverse picks the first point whose cumulative probability is at least p. With steps of
  // 0.25, 0.99 passes 0.75 and gives the last point, while p = 0 gives the first.
  const int expected[] = {0, 0, 1, 1, 2, 3, 3};
  for (int i = 0; i < 7; i++) EXPECT_EQ(x(i), points(expected[i])) << i;
  const Vector q = margin.cdf(vec({points(0) - 1, points(0), points(1), points(3)}));
  EXPECT_EQ(q(0), 0);
  EXPECT_EQ(q(1), 0.25);
  EXPECT_EQ(q(2), 0.5);
  EXPECT_EQ(q(3), 1);
}

TEST(CdfBits, DiscreteStandardizationWeighsTheSquaresByTheProbabilities) {
  const std::vector<double> points = {0.3, 1.7, 2.9};
  const std::vector<double> probs = {0.2, 0.45, 0.35};
  MarginParam_CDF_disc param(vec(points), vec(probs));
  param.studentize();
  double m = 0;
  double second = 0;
  for (int i = 0; i < 3; i++) m += points[i] * probs[i];
  // The probabilities already sum to 1, so nothing is divided by the number of points. The mean is
  // 1.84 and the variance 4.262 - 1.84^2 = 0.8764.
  for (int i = 0; i < 3; i++) second += probs[i] * (points[i] * points[i]);
  EXPECT_EQ(param.mean, m);
  EXPECT_EQ(param.stDev, std::sqrt(second - m * m));

  // The built-in distribution: 0.1 at 0, 0.025 at each of 0.2 .. 0.8 and
  // 0.8 at 1, so mean 0.85 and variance 0.83 - 0.85^2.
  MarginParam_CDF_disc builtIn = MarginParam_CDF_disc::builtIn();
  builtIn.studentize();
  EXPECT_DOUBLE_EQ(builtIn.mean, 0.85);
  EXPECT_DOUBLE_EQ(builtIn.stDev, std::sqrt(0.83 - 0.85 * 0.85));
  Vector start(3);
  Margin_CDF_disc margin(3, start, builtIn, -1, true);
  const Vector q = margin.cdf(margin.sortedValues);
  // The cdf at a point includes that point's own probability: 0.1 + 4 * 0.025 gives 0.2 at the
  // fifth point, and the last 0.8 completes 1.
  const double cumulative[] = {0.1, 0.125, 0.15, 0.175, 0.2, 1};
  for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(q(i), cumulative[i]) << i;
}
