// The cubic-transformation solver: its derivatives, inversion and Cholesky
// test, its restarts and the outcomes of whole solves.
#include "margins/cubic_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numerics/functions.hpp"

// Access to the internal steps.
struct CubicTransfSolverProbe {
  explicit CubicTransfSolverProbe(CubicTransfSolver& s) : s(s) {}
  void evalDerivatives(const double c[4]) { s.evalDerivatives(c); }
  double objective() const { return s.objective(); }
  double maxAbsGrad() const { return s.maxAbsGrad(); }
  bool invertHessian() { return s.invertHessian(); }
  bool isPosDefinite() { return s.isPosDefinite(); }
  void perturb(double c[4], int iter) { s.perturb(c, iter); }
  double* gradient() { return s.gradient; }
  double (*hessian())[4] { return s.hessian; }
  double (*hessianInverse())[4] { return s.hessianInverse; }
  CubicTransfSolver& s;
};

namespace {

// E[X^1] .. E[X^12] of a weighted sample.
std::vector<double> rawOf(const std::vector<double>& x, const std::vector<double>& w) {
  std::vector<double> raw(12, 0.0);
  for (size_t i = 0; i < x.size(); i++)
    for (int k = 1; k <= 12; k++) raw[k - 1] += w[i] * std::pow(x[i], k);
  return raw;
}

// Raw moments of orders 1 to 4 of the cubic c0 + c1 x + c2 x^2 + c3 x^3 of
// the sample, weighted by w.
std::vector<double> transformedMoments(const std::vector<double>& x, const std::vector<double>& w,
                                       const double c[4]) {
  std::vector<double> m(4, 0.0);
  for (size_t i = 0; i < x.size(); i++) {
    const double y = c[0] + c[1] * x[i] + c[2] * x[i] * x[i] + c[3] * x[i] * x[i] * x[i];
    for (int q = 1; q <= 4; q++) m[q - 1] += w[i] * std::pow(y, q);
  }
  return m;
}

// The objective evaluated directly from the sample.
double sampleObjective(const std::vector<double>& x, const std::vector<double>& w,
                       const double tg[4], const double c[4]) {
  const std::vector<double> m = transformedMoments(x, w, c);
  double f = 0;
  for (int q = 0; q < 4; q++) f += (m[q] - tg[q]) * (m[q] - tg[q]);
  return f;
}

// Raw moments of N(0,1): 0 for odd orders, (k-1)!! for even ones.
std::vector<double> normalRaw() {
  std::vector<double> raw(12);
  double dfact = 1;
  for (int k = 1; k <= 12; k++) {
    if (k % 2 == 1) {
      raw[k - 1] = 0;
    } else {
      dfact *= k - 1;
      raw[k - 1] = dfact;
    }
  }
  return raw;
}

// A skewed sample with unequal weights.
void skewedSample(std::vector<double>& x, std::vector<double>& w) {
  x.clear();
  w.clear();
  const int n = 40;
  double total = 0;
  for (int i = 0; i < n; i++) {
    const double z = -2.0 + 4.0 * i / (n - 1);
    x.push_back(std::exp(0.6 * z));
    w.push_back(1.0 + 0.5 * std::sin(1.0 + i));
    total += w.back();
  }
  for (double& p : w) p /= total;
  // Standardize, as the margin's values are during the iterations.
  double m = 0, v = 0;
  for (int i = 0; i < n; i++) m += w[i] * x[i];
  for (int i = 0; i < n; i++) v += w[i] * (x[i] - m) * (x[i] - m);
  for (double& xi : x) xi = (xi - m) / std::sqrt(v);
}

// Whether the shared generator is still where seedRandom(seed) left it.
bool generatorUntouchedSince(int seed) {
  const unsigned int next = random32();
  seedRandom(seed);
  return next == random32();
}

}  // namespace

TEST(CubicSolverDerivatives, GradientAndHessianMatchFiniteDifferences) {
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  const double tg[4] = {0.1, 1.2, 0.8, 4.5};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  CubicTransfSolverProbe probe(solver);

  const double c[4] = {0.05, 0.9, 0.12, -0.04};
  probe.evalDerivatives(c);
  EXPECT_NEAR(probe.objective(), sampleObjective(x, w, tg, c), 1e-12);

  double grad[4], hess[4][4];
  for (int i = 0; i < 4; i++) grad[i] = probe.gradient()[i];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) hess[i][j] = probe.hessian()[i][j];

  const double h = 1e-5;
  for (int i = 0; i < 4; i++) {
    double cp[4] = {c[0], c[1], c[2], c[3]};
    double cm[4] = {c[0], c[1], c[2], c[3]};
    cp[i] += h;
    cm[i] -= h;
    const double fd = (sampleObjective(x, w, tg, cp) - sampleObjective(x, w, tg, cm)) / (2 * h);
    EXPECT_NEAR(grad[i], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "gradient " << i;

    // Columns of the Hessian from differences of the exact gradient.
    probe.evalDerivatives(cp);
    double gp[4];
    for (int j = 0; j < 4; j++) gp[j] = probe.gradient()[j];
    probe.evalDerivatives(cm);
    for (int j = 0; j < 4; j++) {
      const double fdh = (gp[j] - probe.gradient()[j]) / (2 * h);
      EXPECT_NEAR(hess[j][i], fdh, 1e-5 * std::max(1.0, std::fabs(fdh)))
          << "hessian " << j << "," << i;
      EXPECT_EQ(hess[i][j], hess[j][i]);
    }
  }
  double gmax = 0;
  for (double g : grad) gmax = std::max(gmax, std::fabs(g));
  probe.evalDerivatives(c);
  EXPECT_EQ(probe.maxAbsGrad(), gmax);
}

TEST(CubicSolverDerivatives, InverseNeedsPivotingAndSolvesExactly) {
  CubicTransfSolver solver;
  CubicTransfSolverProbe probe(solver);
  // A zero leading entry forces a row exchange.
  const double a[4][4] = {{0, 2, 1, 3}, {4, 1, 0, 2}, {1, 5, 2, 0}, {2, 0, 3, 1}};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) probe.hessian()[i][j] = a[i][j];
  ASSERT_TRUE(probe.invertHessian());
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      double p = 0;
      for (int k = 0; k < 4; k++) p += a[i][k] * probe.hessianInverse()[k][j];
      EXPECT_NEAR(p, i == j ? 1 : 0, 1e-14) << i << "," << j;
    }

  // Rank 2: no usable third pivot.
  const double b[4][4] = {{1, 2, 1, 2}, {2, 5, 2, 5}, {1, 2, 1, 2}, {2, 5, 2, 5}};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) probe.hessian()[i][j] = b[i][j];
  EXPECT_FALSE(probe.invertHessian());
  // A zero matrix fails at the first pivot.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) probe.hessian()[i][j] = 0;
  EXPECT_FALSE(probe.invertHessian());
}

TEST(CubicSolverDerivatives, PositiveDefiniteTest) {
  CubicTransfSolver solver;
  CubicTransfSolverProbe probe(solver);
  struct Case {
    double a[4][4];
    bool expected;
  };
  const Case cases[] = {
      {{{4, 1, 0, 0}, {1, 3, 1, 0}, {0, 1, 2, 0.5}, {0, 0, 0.5, 1}}, true},
      {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}, false},
      // Semi-definite: the last pivot is exactly 0.
      {{{1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
      {{{1, 2, 0, 0}, {2, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, false},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) probe.hessian()[i][j] = c.a[i][j];
    EXPECT_EQ(probe.isPosDefinite(), c.expected) << c.a[0][1] << " " << c.a[2][2];
  }
}

TEST(CubicSolverRestart, BoxDoublesEveryFiftyIterations) {
  CubicTransfSolver solver;
  const std::vector<double> raw = normalRaw();
  const double tg[4] = {0, 1, 0.5, 4};
  solver.setMoments(raw.data(), tg);
  CubicTransfSolverProbe probe(solver);
  struct Case {
    int iter;
    double halfWidth;
  };
  for (const Case& cs : {Case{0, 0.25}, Case{49, 0.25}, Case{50, 0.5}, Case{99, 0.5},
                         Case{100, 1.0}, Case{950, 0.25 * 524288}, Case{999, 0.25 * 524288}}) {
    seedRandom(31);
    double u[4];
    for (double& uj : u) uj = uniformDraw();
    seedRandom(31);
    double c[4] = {9, 9, 9, 9};
    probe.perturb(c, cs.iter);
    for (int j = 0; j < 4; j++)
      EXPECT_EQ(c[j], solver.startCoef[j] + (u[j] - 0.5) * 2 * cs.halfWidth)
          << "iter " << cs.iter << " coefficient " << j;
    // The derivatives were evaluated at the new point.
    double d[4] = {c[0], c[1], c[2], c[3]};
    CubicTransfSolver fresh;
    fresh.setMoments(raw.data(), tg);
    CubicTransfSolverProbe freshProbe(fresh);
    freshProbe.evalDerivatives(d);
    EXPECT_EQ(probe.objective(), freshProbe.objective());
  }
}

TEST(CubicSolverSolve, SettingsAtConstruction) {
  CubicTransfSolver solver;
  EXPECT_EQ(solver.maxIter, 1000);
  EXPECT_EQ(solver.tolerance, 1e-12);
  EXPECT_EQ(solver.perturbWidth, 0.5);
  const double start[4] = {0, 1, 0, 0};
  for (int j = 0; j < 4; j++) EXPECT_EQ(solver.startCoef[j], start[j]);
}

TEST(CubicSolverSolve, NormalMomentsWithNormalTargetsStayAtTheIdentity) {
  CubicTransfSolver solver;
  const std::vector<double> raw = normalRaw();
  const double tg[4] = {0, 1, 0, 3};
  solver.setMoments(raw.data(), tg);
  seedRandom(5);
  double coef[4] = {7, 7, 7, 7};
  const double e = solver.solve(coef);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(coef[0], 0.0);
  EXPECT_EQ(coef[1], 1.0);
  EXPECT_EQ(coef[2], 0.0);
  EXPECT_EQ(coef[3], 0.0);
  EXPECT_TRUE(generatorUntouchedSince(5)) << "no restart may draw";
}

TEST(CubicSolverSolve, TwoPointVariableHasASingularHessian) {
  // X = -1 or 1 with equal weight: X^2 = 1, so the cubic collapses.
  std::vector<double> raw(12);
  for (int k = 1; k <= 12; k++) raw[k - 1] = k % 2 == 0 ? 1 : 0;
  const double tg[4] = {0, 1, 0.5, 3};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  seedRandom(5);
  double coef[4];
  const double e = solver.solve(coef);
  EXPECT_EQ(coef[0], 0.0);
  EXPECT_EQ(coef[1], 1.0);
  EXPECT_EQ(coef[2], 0.0);
  EXPECT_EQ(coef[3], 0.0);
  // E[Y^3] = 0 misses 0.5 and E[Y^4] = 1 misses 3.
  EXPECT_DOUBLE_EQ(e, std::sqrt(0.25 + 4.0));
  EXPECT_TRUE(generatorUntouchedSince(5));
}

TEST(CubicSolverSolve, ReachesTheTargetsOfASkewedSample) {
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  const double tg[4] = {0, 1, 1.2, 5.5};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  seedRandom(11);
  double coef[4];
  const double e = solver.solve(coef);
  EXPECT_LT(e, 1e-9);
  const std::vector<double> m = transformedMoments(x, w, coef);
  for (int q = 0; q < 4; q++) EXPECT_NEAR(m[q], tg[q], 1e-8) << "moment " << q + 1;
}

TEST(CubicSolverSolve, ImpossibleTargetsEndWithThePositiveErrorOfTheReturnedPoint) {
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  // Kurtosis below skewness^2 + 1: no distribution has these moments.
  const double tg[4] = {0, 1, 1.0, 1.5};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  seedRandom(11);
  double coef[4];
  const double e = solver.solve(coef);
  EXPECT_GT(e, 1e-3);
  EXPECT_TRUE(std::isfinite(e));
  EXPECT_NEAR(e, std::sqrt(sampleObjective(x, w, tg, coef)), 1e-9);
}

TEST(CubicSolverSolve, ASpentBudgetFallsBackOnTheBestPointSeen) {
  // Newton's method wanders uphill on these targets. For one seed, a larger
  // budget follows the same path further, so the best error seen can only
  // fall as the budget grows.
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  const double tg[4] = {0, 1, -0.4, 3.5};
  const double start[4] = {0, 1, 0, 0};
  double previous = std::sqrt(sampleObjective(x, w, tg, start));
  for (int budget = 1; budget <= 40; budget++) {
    CubicTransfSolver solver;
    solver.maxIter = budget;
    solver.setMoments(raw.data(), tg);
    seedRandom(11);
    double coef[4];
    const double e = solver.solve(coef);
    EXPECT_LE(e, previous) << "budget " << budget;
    EXPECT_NEAR(e, std::sqrt(sampleObjective(x, w, tg, coef)), 1e-9) << "budget " << budget;
    previous = e;
  }
}

TEST(CubicSolverSolve, SameMomentsAndSeedGiveIdenticalCoefficients) {
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  const double cases[2][4] = {{0, 1, 1.2, 5.5}, {0, 1, 1.0, 1.5}};
  for (const auto& tg : cases) {
    double first[4], second[4];
    CubicTransfSolver a, b;
    a.setMoments(raw.data(), tg);
    b.setMoments(raw.data(), tg);
    seedRandom(123);
    const double ea = a.solve(first);
    seedRandom(123);
    const double eb = b.solve(second);
    EXPECT_EQ(ea, eb);
    for (int j = 0; j < 4; j++) EXPECT_EQ(first[j], second[j]);
    // Nothing carries over to a repeated solve but the generator state.
    seedRandom(123);
    const double ea2 = a.solve(second);
    EXPECT_EQ(ea, ea2);
    for (int j = 0; j < 4; j++) EXPECT_EQ(first[j], second[j]);
  }
}

TEST(CubicSolverSolve, NonNumericMomentsReturnTheStartWithNonNumericError) {
  std::vector<double> raw = normalRaw();
  raw[2] = std::nan("");
  const double tg[4] = {0, 1, 0, 3};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  seedRandom(5);
  double coef[4];
  const double e = solver.solve(coef);
  EXPECT_TRUE(std::isnan(e));
  EXPECT_EQ(coef[0], 0.0);
  EXPECT_EQ(coef[1], 1.0);
  EXPECT_EQ(coef[2], 0.0);
  EXPECT_EQ(coef[3], 0.0);
  EXPECT_TRUE(generatorUntouchedSince(5));
}
