// The CDF framework: rank probabilities, the error and the damped
// transformation, shown on a uniform kind on [0, 1] whose cdf and invCdf are
// the identity, so every step can be recomputed by hand.
#include "margins/cdf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/vectors.hpp"

namespace {

class UniformMargin : public Margin_CDF {
 public:
  UniformMargin(Vector row, double bound, bool equalProbs, bool extremes)
      : Margin_CDF(row.size(), row, bound, equalProbs, extremes) {}
  std::string typeName() const override { return "uniform"; }
  std::string description() const override { return "uniform on [0, 1]"; }
  Vector cdf(const Vector& x) override {
    Vector f(x.size());
    for (int i = 0; i < static_cast<int>(x.size()); i++)
      f(i) = x(i) < 0 ? 0 : (x(i) > 1 ? 1 : x(i));
    return f;
  }
  Vector invCdf(const Vector& p) override { return p.copy(); }
};

TEST(MarginCDF, ConstructionSetsDefaultBoundAndWeight) {
  Vector v = vec({0.1, 0.2, 0.3, 0.4});
  EXPECT_DOUBLE_EQ(UniformMargin(v, -1, true, false).maxError, 0.01);
  EXPECT_DOUBLE_EQ(UniformMargin(v, 0, true, false).maxError, 0);
  EXPECT_DOUBLE_EQ(UniformMargin(v, 0.05, true, false).maxError, 0.05);
  UniformMargin m(v, -1, true, true);
  EXPECT_DOUBLE_EQ(m.mixWeight, 0.5);
  EXPECT_FALSE(m.isScaled);
  // The extremes flag shows in the rank probabilities, which run from 0 to 1.
  const Vector p = m.rankProbs();
  const double expected[] = {0, 1.0 / 3, 2.0 / 3, 1};
  for (int s = 0; s < 4; s++) EXPECT_EQ(p(s), expected[s]) << s;
  // The values are a view of the vector given: what the margin writes, the
  // owner of the row sees.
  m.values(2) = 0.9;
  EXPECT_EQ(v(2), 0.9);
}

TEST(MarginCDF, RankProbsOfFourScenarios) {
  // Ranks 3, 0, 2, 1.
  Vector v = vec({3, -1, 2, 0.5});
  expectVectorNear(UniformMargin(v, -1, true, false).rankProbs(), {0.875, 0.125, 0.625, 0.375},
                   1e-15);
  expectVectorNear(UniformMargin(v, -1, true, true).rankProbs(), {1, 0, 2.0 / 3, 1.0 / 3}, 1e-15);
}

TEST(MarginCDF, RankProbsBreakTiesByScenarioOrder) {
  // The three equal values keep their scenario order: ranks 1, 2, 0, 3, 4.
  Vector v = vec({1, 1, 0, 1, 7});
  expectVectorNear(UniformMargin(v, -1, true, false).rankProbs(), {0.3, 0.5, 0.1, 0.7, 0.9}, 1e-15);
  // Many equal values: the ranks are exactly the scenario order.
  Vector same(50);
  same = 2.5;
  const Vector p = UniformMargin(same, -1, true, true).rankProbs();
  for (int s = 0; s < 50; s++) EXPECT_DOUBLE_EQ(p(s), s / 49.0);
}

TEST(MarginCDF, RankProbsPutValuesThatAreNotNumbersLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Vector v = vec({2, nan, -1, nan, 0.5});
  expectVectorNear(UniformMargin(v, -1, true, false).rankProbs(), {0.5, 0.7, 0.1, 0.9, 0.3}, 1e-15);
}

TEST(MarginCDF, RankProbsOfASingleScenarioIsOneHalf) {
  Vector v = vec({4.2});
  expectVectorNear(UniformMargin(v, -1, true, true).rankProbs(), {0.5}, 0);
  expectVectorNear(UniformMargin(v, -1, true, false).rankProbs(), {0.5}, 0);
}

TEST(MarginCDF, ErrorIsRootMeanSquareDistanceToRankProbs) {
  Vector v = vec({0.4, 0.1, 0.3, 0.2});
  UniformMargin m(v, -1, true, false);
  // Rank probabilities 0.875, 0.125, 0.625, 0.375.
  const double d[4] = {0.4 - 0.875, 0.1 - 0.125, 0.3 - 0.625, 0.2 - 0.375};
  double sum = 0;
  for (double x : d) sum += x * x;
  EXPECT_NEAR(m.error(), std::sqrt(sum / 4), 1e-15);
}

TEST(MarginCDF, ErrorIsZeroAtTheQuantilesOfTheRanks) {
  Vector v = vec({0.625, 0.125, 0.875, 0.375});
  EXPECT_NEAR(UniformMargin(v, -1, true, false).error(), 0, 1e-15);
  Vector w = vec({2.0 / 3, 0, 1, 1.0 / 3});
  EXPECT_NEAR(UniformMargin(w, -1, true, true).error(), 0, 1e-15);
}

TEST(MarginCDF, UnequalProbabilitiesChangeNeitherRankProbsNorError) {
  Vector v1 = vec({0.9, 0.05, 0.5, 0.3});
  Vector v2 = v1.copy();
  UniformMargin equal(v1, -1, true, false);
  UniformMargin unequal(v2, -1, false, false);
  equal.attachProbs(vec({0.25, 0.25, 0.25, 0.25}));
  unequal.attachProbs(vec({0.7, 0.1, 0.1, 0.1}));
  const Vector pe = equal.rankProbs();
  const Vector pu = unequal.rankProbs();
  for (int s = 0; s < 4; s++) EXPECT_DOUBLE_EQ(pe(s), pu(s));
  EXPECT_DOUBLE_EQ(equal.error(), unequal.error());
}

TEST(MarginCDF, MixWeightRisesWhileCorrelationsAreOutOfBoundsAndDecaysOtherwise) {
  Vector v = vec({0.4, 0.1, 0.3, 0.2});
  UniformMargin m(v, -1, true, false);
  const double ratios[] = {2, 2, 0.5};
  const double weights[] = {0.75, 0.875, 0.7};
  for (int i = 0; i < 3; i++) {
    m.transform(ratios[i]);
    EXPECT_DOUBLE_EQ(m.mixWeight, weights[i]) << "after call " << i + 1;
  }
  // A ratio of exactly 1, or one that is not a number, counts as within bounds.
  m.transform(1);
  EXPECT_DOUBLE_EQ(m.mixWeight, 0.56);
  m.transform(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(m.mixWeight, 0.448);
}

TEST(MarginCDF, TransformMixesCurrentAndRankProbabilitiesInPlace) {
  Matrix scen(2, 4);
  scen = 0;
  scen(1, 0) = 0.4;
  scen(1, 1) = 0.1;
  scen(1, 2) = 0.3;
  scen(1, 3) = 0.2;
  Vector row = scen(1, blitz::Range::all());
  UniformMargin m(row, -1, true, false);
  m.isScaled = true;
  m.transform(0.5);  // weight 0.4
  const double q[4] = {0.4, 0.1, 0.3, 0.2};
  const double p[4] = {0.875, 0.125, 0.625, 0.375};
  for (int s = 0; s < 4; s++) EXPECT_DOUBLE_EQ(scen(1, s), 0.4 * q[s] + (1 - 0.4) * p[s]);
  for (int s = 0; s < 4; s++) EXPECT_EQ(scen(0, s), 0);
  EXPECT_FALSE(m.isScaled);
}

TEST(MarginCDF, ZeroWeightMovesEveryValueToTheQuantileOfItsRank) {
  Vector v(5);
  v = 0.3, 0.5, 0.1, 0.9, 0.7;
  MarginParam_CDF_triang param(0, 1, 0.5);
  param.studentize();
  Margin_CDF_triang m(5, v, param, -1, true, true);
  m.mixWeight = 0;
  m.transform(0.5);  // 0.8 * 0 stays exactly 0
  EXPECT_EQ(m.mixWeight, 0);
  // With extreme rank probabilities the smallest and largest land on min and max.
  EXPECT_DOUBLE_EQ(v(2), param.min);
  EXPECT_DOUBLE_EQ(v(3), param.max);
  EXPECT_NEAR(v(1), param.mode, 1e-15);
  EXPECT_NEAR(m.error(), 0, 1e-15);
}

TEST(MarginCDF, RepeatedTransformationsConvergeToTheTarget) {
  // Start far from the target: a normal margin from values on a line.
  const int n = 200;
  Vector v(n);
  for (int s = 0; s < n; s++) v(s) = (s * 37 % n) / 50.0;
  MarginParam_CDF_normal param(5, 2);
  param.studentize();
  Margin_CDF_normal m(n, v, param, -1, true);
  const double start = m.error();
  for (int i = 0; i < 60; i++) m.transform(0.5);
  EXPECT_GT(start, 0.1);
  // What remains is the distance between normalQuantile and the exact quantile.
  EXPECT_LT(m.error(), 5e-4);
}

}  // namespace
