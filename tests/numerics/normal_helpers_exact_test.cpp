// The standard-normal helpers bit for bit: their constants and the order of
// their operations decide every start value and every normal and
// log-normal quantile, far below the six digits that reports and files show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "numerics/functions.hpp"
#include "support/exact.hpp"

namespace {

// The rational approximation of Abramowitz and Stegun 26.2.23, left to right
// as it is written, on the branch and with the argument given.
double rationalApproximation(double q) {
  const double t = std::sqrt(-2 * std::log(q));
  return t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                 (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
}

// The standard normal density as the cells use it: 1/sqrt(2 pi) cut to 15
// digits.
double density(double z) { return std::exp(-z * z * 0.5) * 0.398942280407134; }

}  // namespace

TEST(NormalQuantileBits, AreThoseOfTheRationalApproximation) {
  // Lower branch up to and including 0.5 (negated), upper branch above it.
  const double lower[] = {1e-300, 1e-12, 0.001, 0.025, 0.1, 0.3, 0.4999, 0.5};
  for (const double p : lower)
    EXPECT_EQ(bitsOf(normalQuantile(p)), bitsOf(-rationalApproximation(p))) << p;
  const double upper[] = {std::nextafter(0.5, 1.0), 0.5001, 0.7, 0.9, 0.975, 0.999, 1 - 1e-12};
  for (const double p : upper)
    EXPECT_EQ(bitsOf(normalQuantile(p)), bitsOf(rationalApproximation(1 - p))) << p;
}

TEST(NormalQuantileBits, CentreIsOnTheLowerBranch) {
  // The approximation's error at the centre, negated: a small positive
  // number, the mirror image of the value just above 0.5.
  const double centre = normalQuantile(0.5);
  EXPECT_GT(centre, 0);
  EXPECT_EQ(centre, -rationalApproximation(0.5));
  EXPECT_NEAR(centre, 1.01e-7, 0.01e-7);
  // Just above 0.5 the upper branch gives the same error with its sign.
  EXPECT_LT(normalQuantile(std::nextafter(0.5, 1.0)), 0);
}

TEST(NormalQuantileBits, ClampsAtTheirExactBounds) {
  // 1e-307 itself and everything below it give the value at 1e-307; above
  // it the value is the approximation's own.
  EXPECT_EQ(normalQuantile(0), -rationalApproximation(1e-307));
  EXPECT_EQ(normalQuantile(1e-307), -rationalApproximation(1e-307));
  EXPECT_EQ(normalQuantile(5e-307), -rationalApproximation(5e-307));
  EXPECT_NE(normalQuantile(5e-307), normalQuantile(0));
  const double belowOne = 0.9999999999999999;
  EXPECT_EQ(normalQuantile(1), rationalApproximation(1 - belowOne));
  EXPECT_EQ(normalQuantile(belowOne), normalQuantile(1));
}

TEST(DiscretisedNormalBits, CellsAreConditionalMeansWithTheCutDensityConstant) {
  for (const int n : {1, 2, 3, 4, 7, 10, 33}) {
    Vector cells(n);
    discretisedNormal(cells, false);
    for (int i = 0; i < n; i++) {
      // Boundaries i/n and (i+1)/n, the outer ones at the sentinels +-1e10.
      const double dLow = i == 0 ? 0 : static_cast<double>(i) / n;
      const double dHigh = i + 1 == n ? 1 : static_cast<double>(i + 1) / n;
      const double zLow = i == 0 ? -1e10 : normalQuantile(dLow);
      const double zHigh = i + 1 == n ? 1e10 : normalQuantile(dHigh);
      const double expected = (density(zLow) - density(zHigh)) / (dHigh - dLow);
      EXPECT_EQ(bitsOf(cells(i)), bitsOf(expected)) << "n " << n << " cell " << i;
    }
  }
}

TEST(DiscretisedNormalBits, SingleCellIsExactlyZeroAndTwoCellsAreMirrored) {
  Vector one(1);
  discretisedNormal(one, false);
  EXPECT_EQ(one(0), 0);
  Vector two(2);
  discretisedNormal(two, false);
  // The inner boundary is the quantile at 0.5, not 0: the two cells differ
  // from +-sqrt(2/pi) and from each other in their last digits.
  EXPECT_EQ(two(1), (density(normalQuantile(0.5)) - density(1e10)) / 0.5);
  EXPECT_EQ(two(0), -two(1));
  EXPECT_NEAR(two(1), std::sqrt(2 / M_PI), 1e-6);
}

TEST(BinomialCoefficient, AgreesWithPascalsTriangle) {
  // The running product of quotients is not exact (10/3, 9/4, ...): the
  // rounding to the nearest integer makes every entry exact.
  std::vector<int> row{1};
  for (int n = 0; n <= 20; n++) {
    for (int k = 0; k <= n; k++) EXPECT_EQ(binomialCoefficient(n, k), row[k]) << n << " " << k;
    EXPECT_EQ(binomialCoefficient(n, n + 1), 0) << n;
    EXPECT_EQ(binomialCoefficient(n, -1), 1) << n;
    std::vector<int> next(n + 2, 1);
    for (int k = 1; k <= n; k++) next[k] = row[k - 1] + row[k];
    row = next;
  }
}
