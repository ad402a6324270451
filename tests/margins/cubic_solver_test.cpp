// The cubic-transformation solver: its derivatives, inversion and Cholesky
// test, its restarts and the outcomes of whole solves.
#include "margins/cubic_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "numerics/functions.hpp"
#include "support/exact.hpp"

// Access to the internal steps.
struct CubicTransfSolverProbe {
  // Keeps a reference, so the probed solver must outlive the probe, and each call through the
  // probe changes that solver's own state.
  explicit CubicTransfSolverProbe(CubicTransfSolver& probed) : s(probed) {}
  void evalDerivatives(const double c[4]) { s.evalDerivatives(c); }
  double objective() const { return s.objective(); }
  double maxAbsGrad() const { return s.maxAbsGrad(); }
  bool invertHessian() { return s.invertHessian(); }
  bool isPosDefinite() const { return s.isPosDefinite(); }
  void perturb(double c[4], int iter) { s.perturb(c, iter); }
  // The three pointers below lead into the solver's live arrays. The next evalDerivatives()
  // overwrites what they show, so a test that compares two points must copy the numbers first.
  // Writing through hessian() lets a test hand the matrix routines any matrix, with no moments
  // set.
  double* gradient() { return s.gradient; }
  double (*hessian())[4] { return s.hessian; }
  double (*hessianInverse())[4] { return s.hessianInverse; }
  CubicTransfSolver& s;
};

namespace {

// E[X^1] .. E[X^12] of a weighted sample.
std::vector<double> rawOf(const std::vector<double>& x, const std::vector<double>& w) {
  // Twelve orders are needed because the solver matches moments up to the fourth of a cubic, and
  // (x^3)^4 = x^12. The moment of order k sits at index k - 1. Order 0 is left out and taken as 1,
  // so w must sum to 1.
  std::vector<double> raw(12, 0.0);
  for (size_t i = 0; i < x.size(); i++)
    for (int k = 1; k <= 12; k++) raw[k - 1] += w[i] * std::pow(x[i], k);
  return raw;
}

// Raw moments of orders 1 to 4 of the cubic c0 + c1 x + c2 x^2 + c3 x^3 of
// the sample, weighted by w.
std::vector<double> transformedMoments(const std::vector<double>& x, const std::vector<double>& w,
                                       const double c[4]) {
  // Each point is mapped through the cubic first and the powers are taken afterwards. This uses
  // none of the twelve raw moments, which makes it an independent check of the solver's expansion
  // in them.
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
  // A sum of squares, while solve() returns its square root. The tests therefore compare a
  // returned error with std::sqrt of this value.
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
      // The running product skips the odd orders: k = 2, 4, 6, 8 give 1, 1 * 3 = 3, 3 * 5 = 15 and
      // 15 * 7 = 105. All twelve values are whole numbers that a double holds exactly, so tests on
      // them can ask for exact results.
      dfact *= k - 1;
      raw[k - 1] = dfact;
    }
  }
  return raw;
}

// A skewed sample with unequal weights.
void skewedSample(std::vector<double>& x, std::vector<double>& w) {
  // The points are exp(0.6 z) for z evenly spaced over [-2, 2], which stretches the right tail.
  // The weights lie between 0.5 and 1.5 before they are scaled. No random draws are taken, so the
  // sample is the same on each call and leaves the generator alone.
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
  // The weights must sum to 1 before the mean and variance below are taken, since neither is
  // divided by a total.
  for (double& p : w) p /= total;
  // Standardize, as the margin's values are during the iterations.
  double m = 0, v = 0;
  // The mean has to be complete before the variance loop reads it. Afterwards the weighted mean is
  // 0 and the weighted variance 1 up to rounding, so the identity cubic already meets targets that
  // begin with 0, 1 and leaves the third and fourth moments to be moved.
  for (int i = 0; i < n; i++) m += w[i] * x[i];
  for (int i = 0; i < n; i++) v += w[i] * (x[i] - m) * (x[i] - m);
  for (double& xi : x) xi = (xi - m) / std::sqrt(v);
}

// n equally weighted points spaced evenly over [-1, 1].
void evenlySpacedSample(int n, std::vector<double>& x, std::vector<double>& w) {
  // n must be at least 2, as the spacing divides by n - 1. For n = 3 the points are -1, 0, 1 and
  // for n = 5 they are -1, -0.5, 0, 0.5, 1. They are not standardized: with n = 3 the variance is
  // 2/3.
  x.clear();
  w.clear();
  for (int i = 0; i < n; i++) {
    x.push_back(-1.0 + 2.0 * i / (n - 1));
    w.push_back(1.0 / n);
  }
}

// Raw moments of X = -1 or 1 with equal weight.
std::vector<double> twoPointRaw() {
  // Every even power of -1 or 1 is 1, and the odd powers cancel between the two points.
  std::vector<double> raw(12);
  for (int k = 1; k <= 12; k++) raw[k - 1] = k % 2 == 0 ? 1 : 0;
  return raw;
}

// Whether the generator is still where seedRandom(seed) left it.
bool generatorUntouchedSince(int seed) {
  // The check itself takes an output and then reseeds, so afterwards the generator stands one
  // output past the seed, whatever happened before. It belongs after everything else in a test
  // that depends on the generator's state.
  const unsigned int next = random32();
  seedRandom(seed);
  return next == random32();
}

}  // namespace

// Checks the solver's derivatives in two stages: the gradient against central differences of the
// objective computed from the sample, then the Hessian against central differences of the gradient
// just checked. An error in the expansion by raw moments cannot cancel out, because the first
// stage does not use that expansion.
TEST(CubicSolverDerivatives, GradientAndHessianMatchFiniteDifferences) {
  std::vector<double> x, w;
  skewedSample(x, w);
  const std::vector<double> raw = rawOf(x, w);
  // These targets are not the moments of the cubic at c. The Hessian of a sum of squares has terms
  // weighted by the distances to the targets, and those terms would vanish, and go untested, if
  // the targets were met.
  const double tg[4] = {0.1, 1.2, 0.8, 4.5};
  CubicTransfSolver solver;
  solver.setMoments(raw.data(), tg);
  CubicTransfSolverProbe probe(solver);

  const double c[4] = {0.05, 0.9, 0.12, -0.04};
  probe.evalDerivatives(c);
  EXPECT_NEAR(probe.objective(), sampleObjective(x, w, tg, c), 1e-12);

  // Copied out because the evaluations at the shifted points in the loop below overwrite the
  // solver's arrays.
  double grad[4], hess[4][4];
  for (int i = 0; i < 4; i++) grad[i] = probe.gradient()[i];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) hess[i][j] = probe.hessian()[i][j];

  // A central difference has a truncation error of order h^2 = 1e-10, and dividing by 2h magnifies
  // rounding of about 1e-16 to about 1e-11. Both stay well below the tolerances of 1e-6 and 1e-5.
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
      // Symmetry is asked for exactly, not within a tolerance: the two halves of the matrix must
      // hold the same numbers.
      EXPECT_EQ(hess[i][j], hess[j][i]);
    }
  }
  double gmax = 0;
  for (double g : grad) gmax = std::max(gmax, std::fabs(g));
  // The loop left the solver at the last shifted point, so the derivatives at c have to be
  // restored before maxAbsGrad() can be compared with the copied gradient.
  probe.evalDerivatives(c);
  EXPECT_EQ(probe.maxAbsGrad(), gmax);
}

// Feeds the inversion matrices directly, one that can be inverted and two that cannot. A false
// return is how a singular matrix is reported, and the solve tests below rely on that to end a
// search.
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
      // The product is formed with the local matrix a, so the check holds whether or not the
      // inversion changes the solver's Hessian.
      double p = 0;
      for (int k = 0; k < 4; k++) p += a[i][k] * probe.hessianInverse()[k][j];
      EXPECT_NEAR(p, i == j ? 1 : 0, 1e-14) << i << "," << j;
    }

  // Rank 2: no usable third pivot.
  const double b[4][4] = {{1, 2, 1, 2}, {2, 5, 2, 5}, {1, 2, 1, 2}, {2, 5, 2, 5}};
  // Rows 3 and 4 repeat rows 1 and 2, so elimination with the first two pivots leaves nothing in
  // the last two rows. The entries are small whole numbers, which keeps rounding from leaving a
  // tiny false pivot.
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
  // The first matrix has the pivots 4, 3 - 1/4 = 2.75, 2 - 1/2.75 = 1.64 and 1 - 0.25/1.64 = 0.85,
  // all positive. The last has a positive diagonal but fails at its second pivot, 1 - 2 * 2 = -3,
  // so looking at the diagonal alone would not be enough.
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
    // The two entries in the message differ from case to case and so tell which matrix failed.
    EXPECT_EQ(probe.isPosDefinite(), c.expected) << c.a[0][1] << " " << c.a[2][2];
    // The test factors a copy: the Hessian stays as it was.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) EXPECT_EQ(probe.hessian()[i][j], c.a[i][j]);
  }
}

// Pins the restart rule: each coefficient is drawn uniformly from a box around startCoef whose
// half-width is 0.25 * 2^(iter / 50), with whole-number division. Iterations 0 to 49 give 0.25,
// iteration 100 gives 0.25 * 4 = 1, and 950 to 999 give 0.25 * 2^19 = 0.25 * 524288.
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
    // The four draws are taken once to know them, then the seed is set again so that perturb()
    // meets the same ones. This also fixes their number and order: one draw per coefficient, from
    // c[0] to c[3].
    seedRandom(31);
    double u[4];
    for (double& uj : u) uj = uniformDraw();
    seedRandom(31);
    // The odd starting values show that the box is centred on startCoef and not on the point
    // handed in, which is simply overwritten.
    double c[4] = {9, 9, 9, 9};
    probe.perturb(c, cs.iter);
    for (int j = 0; j < 4; j++)
      EXPECT_EQ(c[j], solver.startCoef[j] + (u[j] - 0.5) * 2 * cs.halfWidth)
          << "iter " << cs.iter << " coefficient " << j;
    // The derivatives were evaluated at the new point.
    double d[4] = {c[0], c[1], c[2], c[3]};
    // A second solver with the same moments is evaluated at the drawn point. Equal objectives show
    // that perturb() leaves the derivatives matching its new c, so that the search can go on
    // without evaluating them again.
    CubicTransfSolver fresh;
    fresh.setMoments(raw.data(), tg);
    CubicTransfSolverProbe freshProbe(fresh);
    freshProbe.evalDerivatives(d);
    EXPECT_EQ(probe.objective(), freshProbe.objective());
  }
}

// The other tests build on these values. The start is the identity cubic y = x. The width 0.5 is
// the full width of the narrowest restart box, twice the half-width of 0.25 tested above.
TEST(CubicSolverSolve, SettingsAtConstruction) {
  CubicTransfSolver solver;
  EXPECT_EQ(solver.maxIter, 1000);
  EXPECT_EQ(solver.tolerance, 1e-12);
  EXPECT_EQ(solver.perturbWidth, 0.5);
  const double start[4] = {0, 1, 0, 0};
  for (int j = 0; j < 4; j++) EXPECT_EQ(solver.startCoef[j], start[j]);
}

// At the identity the moments of orders 1 to 4 are 0, 1, 0, 3, exactly the targets. The objective
// and its gradient are then exactly 0 and the search has to stop where it starts, which is why the
// comparisons allow no tolerance.
TEST(CubicSolverSolve, NormalMomentsWithNormalTargetsStayAtTheIdentity) {
  CubicTransfSolver solver;
  const std::vector<double> raw = normalRaw();
  const double tg[4] = {0, 1, 0, 3};
  solver.setMoments(raw.data(), tg);
  seedRandom(5);
  // The sevens make sure that the values found afterwards were written by solve().
  double coef[4] = {7, 7, 7, 7};
  const double e = solver.solve(coef);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(coef[0], 0.0);
  EXPECT_EQ(coef[1], 1.0);
  EXPECT_EQ(coef[2], 0.0);
  EXPECT_EQ(coef[3], 0.0);
  EXPECT_TRUE(generatorUntouchedSince(5)) << "no restart may draw";
}

// With X^2 = 1 the cubic becomes (c0 + c2) + (c1 + c3) X. Moving c0 and c2 by opposite amounts
// changes no moment, so the Hessian is singular everywhere. The first inversion fails, and solve()
// returns the start with its error instead of drawing a new point.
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

// The returned error is the root of the summed squares, so no single moment can miss its target by
// more than it. The moments are still recomputed from the sample, with a wider tolerance for the
// rounding between the two ways of computing them.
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

// For targets that cannot be met, solve() must still return finite numbers, and the error must
// belong to the coefficients returned with it. Here skewness^2 + 1 = 2, above the kurtosis of 1.5,
// so an error near 0 is out of reach.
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
  // The start's own error is the bound for a budget of 1: even a single step uphill must not give
  // a result worse than the start.
  double previous = std::sqrt(sampleObjective(x, w, tg, start));
  for (int budget = 1; budget <= 40; budget++) {
    CubicTransfSolver solver;
    // Each budget gets a new solver and the same seed, so that a run with budget b + 1 repeats the
    // run with budget b and then goes on from there.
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

// Two solvers and a repeated solve on the first one must agree exactly, both for targets that can
// be met and for targets that cannot. The seed is set before each solve, since restarts would
// otherwise draw different points.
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

// One moment that is not a number spoils the objective at every point, so no point can count as
// better than another. The search must give up at the start without restarting. A caller has to
// test the error with std::isnan, because a comparison such as error > limit is false for a nan.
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

// ---------------------------------------------------------------------------
// Exact outcomes of whole solves, one case per way through the search. Every
// bit of the coefficients and of the error is pinned, and so is the number of
// uniform draws the restarts took (through the generator's next output), so
// that a change in the order of operations or of draws shows at once.

namespace {

// Names the input distributions, so that a recorded case can state its moments by one word. The
// two evenly spaced samples have few points, and several of the recorded restart paths depend on
// that.
enum class Sample { skewed, normal, twoPoint, threePoint, fivePoint };

// Every enumerator returns inside the switch, so a new one needs a case of its own. Without it the
// empty vector at the end would be handed on in place of twelve moments.
std::vector<double> rawMomentsOf(Sample sample) {
  std::vector<double> x, w;
  switch (sample) {
    case Sample::skewed:
      skewedSample(x, w);
      return rawOf(x, w);
    case Sample::normal:
      return normalRaw();
    case Sample::twoPoint:
      return twoPointRaw();
    case Sample::threePoint:
      evenlySpacedSample(3, x, w);
      return rawOf(x, w);
    case Sample::fivePoint:
      evenlySpacedSample(5, x, w);
      return rawOf(x, w);
  }
  return {};
}

// Hexadecimal notation shows a double without rounding, and its output can be used as a literal in
// the table below. The longest finite value takes 24 characters, such as -0x1.fffffffffffffp+1023,
// so the buffer is large enough.
std::string hexOf(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// The budget becomes the solver's maxIter, and the seed is set right before the solve. Both belong
// to the input because they decide how far the search gets and where its restarts land.
struct SolveInput {
  Sample sample;
  double targets[4];
  int budget;
  int seed;
};

// For one seed, equal nextOutput values mean equally many draws. With seed 11, 774252441 stands in
// every case that never restarts.
struct SolveOutcome {
  double coef[4];
  double error;
  unsigned int nextOutput;  // the generator's output after the solve
};

// The path is a label for failure messages and is not compared with anything. It tells which way
// through the search the case is there to cover.
struct RecordedSolve {
  const char* path;
  SolveInput input;
  SolveOutcome outcome;
};

// The bits depend on the order of the floating-point operations, also in the helpers that build
// the samples, so a change to those shifts the records too. Some cases work as pairs: the
// two-point saddle with seed 3 has the same outcome for budgets 1 and 1000, which shows that a
// restart from a stationary point is not charged to the budget.
const RecordedSolve recordedSolves[] = {
    {"short step onto a minimum",
     {Sample::skewed, {0, 1, 1.2, 5.5}, 1000, 11},
     {{0x1.4f8a70738912ap-2, -0x1.b03c49c83f5f1p-9, -0x1.afc572bb3b415p-1, 0x1.3e4ee42c506c8p-1},
      0x1.01d05adb42781p-45,
      774252441u}},
    {"start is a stationary minimum",
     {Sample::normal, {0, 1, 0, 3}, 1000, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x0p+0, 774252441u}},
    {"singular at the first inversion",
     {Sample::twoPoint, {0, 1, 1.2, 5.5}, 1000, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.2a106c685649fp+2, 774252441u}},
    {"stationary saddle restarts uncounted, then singular at the first inversion",
     {Sample::twoPoint, {0, 1, 0, 1}, 1000, 11},
     {{-0x1.ba0dc50347676p-3, 0x1.15158e2d827e3p+0, -0x1.3939c12225aap-3, 0x1.b4838532e6552p-3},
      0x1.eadf416675d5ep+1,
      1804760737u}},
    {"stationary saddle restarts, then singular inside the run",
     {Sample::twoPoint, {0, 1, 0, 1}, 1000, 3},
     {{-0x1.dbc9f2cee5fddp-2, 0x1.2b837341daa4ap+0, -0x1.83c270ded61d1p-3, -0x1.4fe540a1efdfcp-4},
      0x1.9c928bf01bcfp+1,
      3835177981u}},
    {"stationary saddle restarts, budget 0 spent, falls back on the start",
     {Sample::twoPoint, {0, 1, 0, 1}, 0, 3},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x0p+0, 3835177981u}},
    {"budget 0 spent before the first run",
     {Sample::skewed, {0, 1, 0, 3}, 0, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.e87f3cf6ce2fcp-1, 774252441u}},
    {"budget spent inside an uphill run, falls back on the start",
     {Sample::skewed, {0, 1, -0.4, 3.5}, 5, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.91256ab3959fbp+0, 774252441u}},
    {"budget spent inside the run, keeps the current point",
     {Sample::skewed, {0, 1, 1, 1.5}, 5, 11},
     {{-0x1.01149f3cd9bp-6, 0x1.4f4dae4d60912p+0, 0x1.72d5eb8ea5fc8p-2, -0x1.2815339b146d8p-2},
      0x1.25630e62e6a1fp-2,
      774252441u}},
    {"an uphill run restarts, then a run converges",
     {Sample::skewed, {0, 1, 2, 12}, 1000, 11},
     {{0x1.a95ae4a686db5p-2, -0x1.927042898690bp-1, -0x1.62d428da3af81p+0, 0x1.12c1abfd0b385p+0},
      0x1.89cabadb837d2p-2,
      1804760737u}},
    {"uphill runs restart, a run converges, falls back on a better point seen before",
     {Sample::skewed, {0, 1, 2, 12}, 1000, 3},
     {{0x1.a95ae4a6df4abp-2, -0x1.927042860db82p-1, -0x1.62d428d9acdd9p+0, 0x1.12c1abfc70dd2p+0},
      0x1.89cabadb83734p-2,
      103001404u}},
    {"uphill runs restart, budget spent inside a later run, falls back on the start",
     {Sample::skewed, {0, 1, 2, 12}, 20, 3},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.3165c5d606eafp+3, 221049975u}},
    {"zero-gradient runs off a minimum restart, then singular inside a run",
     {Sample::threePoint, {0, 1, 1.2, 5.5}, 1000, 11},
     {{-0x1.da10314e678e3p-1, 0x1.a8a57242eea14p-1, 0x1.a2c43cfe27c86p-3, -0x1.0000000000007p+47},
      0x1.5a9434281f8c2p+2,
      3062152438u}},
    {"over a hundred restarts widen the box, then singular inside a run",
     {Sample::threePoint, {0, 1, 1, 1.5}, 1000, 3},
     {{-0x1.de56ac96ee0cbp+1, -0x1.ffffffffffffbp+50, 0x1.2c0f145b22378p-2, -0x1.9c9d01cf92ac4p-1},
      0x1.56138bd2f5392p+0,
      746458643u}},
    {"zero-gradient runs restart until the budget is spent before a run, falls back on the start",
     {Sample::threePoint, {0, 1, 1.2, 5.5}, 20, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.3f700ef53538p+2, 1944585821u}},
    {"zero-gradient runs restart, a later run ends at a minimum, falls back on the start",
     {Sample::threePoint, {0, 1, 0, 1}, 1000, 11},
     {{0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0}, 0x1.e2b7dddfefa67p-2, 311682549u}},
    {"a step shorter than 1e-6 ends the run, though the error could still fall",
     {Sample::skewed, {0, 2.0 / 3, 0, 0.5}, 1000, 11},
     {{0x1.472f60c177071p-2, 0x1.06a20cbd1d0e8p+0, -0x1.32042eb41888ap-2, -0x1.c875e5725eb32p-6},
      0x1.40987ac2110a3p-4,
      774252441u}},
    {"a restart from a stationary saddle costs none of a budget of 1",
     {Sample::twoPoint, {0, 1, 0, 1}, 1, 3},
     {{-0x1.dbc9f2cee5fddp-2, 0x1.2b837341daa4ap+0, -0x1.83c270ded61d1p-3, -0x1.4fe540a1efdfcp-4},
      0x1.9c928bf01bcfp+1,
      3835177981u}},
    {"the budget of 50 runs out after a restart at count 49, the last in the narrowest box",
     {Sample::threePoint, {0, 1, -0.4, 3.5}, 50, 3},
     {{0x1.0ad3657e96c6p-7, 0x1.de54b90080b45p-1, -0x1.e68c7d915e34ap-4, 0x1.361889104bd0ap-3},
      0x1.43be9a3585acbp+1,
      2056926178u}},
    {"a zero-gradient run that raised the error restarts",
     {Sample::fivePoint, {0, 1, 0, 3}, 1000, 3},
     {{-0x1.fd24be604843ep-1, -0x1.7d89383ad6ad3p+1, 0x1.d9a46e0c5131bp+0, 0x1.e6c380b948344p+1},
      0x1.361586f46e38ep-2,
      3835177981u}},
};

}  // namespace

TEST(CubicSolverSolve, RecordedOutcomesOfEveryPathAreReproducedBitForBit) {
  for (const RecordedSolve& rec : recordedSolves) {
    // Adds the path to each failure message inside the loop, since the line number alone would not
    // tell the cases apart.
    SCOPED_TRACE(rec.path);
    const SolveInput& in = rec.input;
    const SolveOutcome& recorded = rec.outcome;
    const std::vector<double> raw = rawMomentsOf(in.sample);
    CubicTransfSolver solver;
    solver.maxIter = in.budget;
    solver.setMoments(raw.data(), in.targets);
    // Nothing may draw between here and the random32() call after the solve, or the recorded next
    // output would no longer count the solver's own draws.
    seedRandom(in.seed);
    double coef[4];
    const double error = solver.solve(coef);
    const unsigned int nextOutput = random32();
    // Comparing bits is stricter than comparing values: it tells -0 from +0 and has no tolerance
    // for a last digit. On failure both numbers are printed in hexadecimal, ready to compare with
    // the table.
    for (int j = 0; j < 4; j++)
      EXPECT_EQ(bitsOf(coef[j]), bitsOf(recorded.coef[j]))
          << "coefficient " << j << ": " << hexOf(coef[j]) << " recorded "
          << hexOf(recorded.coef[j]);
    EXPECT_EQ(bitsOf(error), bitsOf(recorded.error))
        << "error: " << hexOf(error) << " recorded " << hexOf(recorded.error);
    // Catches a change that reaches the same coefficients with more or fewer restarts. Such a
    // change would shift the random numbers of everything that draws after the solver.
    EXPECT_EQ(nextOutput, recorded.nextOutput) << "a different number of draws";
  }
}
