/*
 * Checks that Multivar_Corr turns a matrix with one variable per row and one scenario per column
 * into rows of mean 0, deviation 1 and a requested correlation. Results are held against two
 * yardsticks: plain weighted loops compared within a tolerance, and a sequential rerun of the
 * algorithms compared bit by bit at several thread counts. The structure works in place on the
 * storage of the matrix it is given, so the tests inspect their own matrix after a call and take a
 * copy() first where the old values are still needed. Weighted cases construct with false and
 * attach the probabilities before asking for any statistic. Calls that end the program are matched
 * against their full message.
 */
#include "multivar/corr.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "numerics/parallel.hpp"
#include "support/exact.hpp"
#include "support/failure_expect.hpp"
#include "support/thread_count.hpp"

namespace {

// The width is taken from the first row, so there must be at least one row and no later row may be
// longer; a longer one would write outside the matrix.
Matrix makeMatrix(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix m(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size()));
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (double x : row) m(i, j++) = x;
    i++;
  }
  return m;
}

Vector makeVector(std::initializer_list<double> xs) {
  Vector v(static_cast<int>(xs.size()));
  int i = 0;
  for (double x : xs) v(i++) = x;
  return v;
}

// Reference statistics, recomputed here with plain two-pass loops and
// explicit weights, independently of the structure under test.
std::vector<double> weightsOf(int nmbScen, const Vector* probs) {
  // A null probs means equal weights, for example 0.125 each for eight scenarios.
  std::vector<double> w(nmbScen, 1.0 / nmbScen);
  if (probs != nullptr) {
    for (int s = 0; s < nmbScen; s++) w[s] = (*probs)(s);
  }
  return w;
}

// The weights are expected to sum to 1, since the sum is not divided by their total.
double refMean(const Matrix& x, int i, const std::vector<double>& w) {
  double m = 0;
  for (int s = 0; s < x.columns(); s++) m += w[s] * x(i, s);
  return m;
}

// Centres the values first and then sums the products, unlike the mean-of-squares formula in
// Sequential, so the two references do not share their rounding errors.
double refCov(const Matrix& x, int i, int j, const std::vector<double>& w) {
  const double mi = refMean(x, i, w);
  const double mj = refMean(x, j, w);
  double c = 0;
  for (int s = 0; s < x.columns(); s++) c += w[s] * (x(i, s) - mi) * (x(j, s) - mj);
  return c;
}

// A row without spread makes the denominator 0, so callers pass rows that vary.
double refCorr(const Matrix& x, int i, int j, const std::vector<double>& w) {
  return refCov(x, i, j, w) / std::sqrt(refCov(x, i, i, w) * refCov(x, j, j, w));
}

Matrix refCorrMatrix(const Matrix& x, const std::vector<double>& w) {
  Matrix r(x.rows(), x.rows());
  for (int i = 0; i < x.rows(); i++) {
    for (int j = 0; j < x.rows(); j++) r(i, j) = refCorr(x, i, j, w);
  }
  return r;
}

// Three variables, eight scenarios, no two rows proportional.
Matrix threeVars() {
  return makeMatrix({{0.3, -1.2, 2.5, 0.7, -0.4, 1.9, -2.2, 0.1},
                     {1.1, 0.4, -0.9, 2.2, -1.5, 0.3, 0.8, -0.6},
                     {-0.5, 1.7, 0.2, -1.1, 2.4, -0.3, 0.9, 1.3}});
}

// Reads the target below its diagonal only, which is enough for the symmetric targets passed here.
// The checks go through the ref functions, so a wrong statistic inside the structure can not hide
// a wrong transformation.
void expectStandardisedWithCorrelation(const Matrix& x, const std::vector<double>& w,
                                       const Matrix& target) {
  for (int i = 0; i < x.rows(); i++) {
    EXPECT_NEAR(refMean(x, i, w), 0.0, 1e-12) << "row " << i;
    EXPECT_NEAR(refCov(x, i, i, w), 1.0, 1e-12) << "row " << i;
    for (int j = 0; j < i; j++) {
      EXPECT_NEAR(refCorr(x, i, j, w), target(i, j), 1e-12) << "pair " << i << "," << j;
    }
  }
}

}  // namespace

TEST(MultivarCorr, NamesItself) {
  MultivarParam_Corr param(makeMatrix({{1, 0.5}, {0.5, 1}}));
  Multivar_Corr mv(2, 4, makeMatrix({{1, 2, 3, 4}, {2, 1, 4, 3}}), 0.01, true, param);
  EXPECT_EQ(mv.typeName(), "Correlations");
  EXPECT_EQ(mv.description(), "Correcting correlations via Cholesky decomposition.");
}

TEST(MultivarCorr, NegativeBoundSelectsDefault) {
  MultivarParam_Corr param(makeMatrix({{1}}));
  Matrix values = makeMatrix({{1, 2, 3, 4}});
  // Each temporary is built just to read back the bound it settled on. A bound of 0 is a valid
  // choice and must not be mistaken for a missing one.
  EXPECT_EQ(Multivar_Corr(1, 4, values, -1, true, param).maxError, 0.001);
  EXPECT_EQ(Multivar_Corr(1, 4, values, 0, true, param).maxError, 0.0);
  EXPECT_EQ(Multivar_Corr(1, 4, values, 0.05, true, param).maxError, 0.05);
  // Only a bound of 0 or greater is taken as given: -c nan gets the default.
  EXPECT_EQ(Multivar_Corr(1, 4, values, std::nan(""), true, param).maxError, 0.001);
}

TEST(MultivarCorr, FactorisesTargetAndSharesItsStorage) {
  Matrix corrs = makeMatrix({{1, 0.5}, {0.5, 1}});
  MultivarParam_Corr param(corrs);
  Multivar_Corr mv(2, 4, makeMatrix({{1, 2, 3, 4}, {2, 1, 4, 3}}), 0.01, true, param);
  // The factor is lower triangular with L * L^T equal to the target: the second row starts with
  // 0.5, which leaves sqrt(1 - 0.5 * 0.5) = sqrt(0.75) on the diagonal.
  EXPECT_EQ(mv.tgChol(0, 0), 1.0);
  EXPECT_EQ(mv.tgChol(0, 1), 0.0);
  EXPECT_EQ(mv.tgChol(1, 0), 0.5);
  EXPECT_DOUBLE_EQ(mv.tgChol(1, 1), std::sqrt(0.75));
  // Equal data pointers show that param still refers to the caller's matrix, so a later change to
  // corrs would show through param as well.
  EXPECT_EQ(mv.param.corrs.data(), corrs.data());
}

TEST(MultivarCorr, TransformReachesTargetInPlace) {
  Matrix scen = makeMatrix({{1, 2, 3, 4, 5}, {2, 1, 4, 3, 7}});
  // The slice is a view on the storage of scen, not a copy. If transform put its result into new
  // storage, this view would keep the old values.
  Vector row1 = scen(1, blitz::Range::all());  // as a margin holds its row
  Matrix target = makeMatrix({{1, 0.5}, {0.5, 1}});
  Multivar_Corr mv(2, 5, scen, 0.001, true, MultivarParam_Corr(target));
  // Makes sure there is something to correct: the rows start with a correlation of about 0.82
  // against a target of 0.5, far more than the bound of 0.001.
  ASSERT_GT(mv.error() / mv.maxError, 1);
  const double before = row1(0);

  EXPECT_TRUE(mv.transform());

  EXPECT_NE(row1(0), before);
  EXPECT_EQ(row1(0), mv.values(1, 0));
  expectStandardisedWithCorrelation(scen, weightsOf(5, nullptr), target);
  EXPECT_NEAR(mv.error(), 0.0, 1e-12);
}

// With an identity target the factor of the target is the identity too, so the outcome depends on
// removing the existing correlation alone.
TEST(MultivarCorr, IdentityTargetDecorrelates) {
  Matrix scen = threeVars();
  Matrix identity = makeMatrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  Multivar_Corr mv(3, 8, scen, 0.001, true, MultivarParam_Corr(identity));
  mv.transform();
  expectStandardisedWithCorrelation(scen, weightsOf(8, nullptr), identity);
}

TEST(MultivarCorr, StandardiseGivesMeanZeroAndUnitDeviation) {
  Matrix scen = threeVars();
  // A deep copy is needed because standardise overwrites scen, and the correlations before and
  // after are compared below.
  const Matrix original = scen.copy();
  Multivar_Corr mv(3, 8, scen, 0.001, true,
                   MultivarParam_Corr(makeMatrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}})));
  mv.standardise();
  const std::vector<double> w = weightsOf(8, nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(refMean(scen, i, w), 0.0, 1e-14);
    EXPECT_NEAR(refCov(scen, i, i, w), 1.0, 1e-14);
    // Standardising leaves the correlations as they were.
    for (int j = 0; j < i; j++) {
      EXPECT_NEAR(refCorr(scen, i, j, w), refCorr(original, i, j, w), 1e-14);
    }
  }
}

TEST(MultivarCorr, CorrMatrixMatchesReference) {
  Matrix scen = threeVars();
  Multivar_Corr mv(3, 8, scen, 0.001, true,
                   MultivarParam_Corr(makeMatrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}})));
  // Computed before standardise and used again after it: shifting and scaling a row by a positive
  // factor does not change its correlations, so one reference serves both calls.
  const Matrix ref = refCorrMatrix(scen, weightsOf(8, nullptr));
  Matrix r = mv.corrMatrix(false);
  for (int i = 0; i < 3; i++) {
    // The diagonal is compared exactly, as it has to be 1 itself and not a quotient that merely
    // rounds close to it.
    EXPECT_EQ(r(i, i), 1.0);
    for (int j = 0; j < 3; j++) EXPECT_NEAR(r(i, j), ref(i, j), 1e-13);
  }
  // Fresh storage, and the values are untouched.
  EXPECT_NE(r.data(), scen.data());
  EXPECT_EQ(scen(0, 0), 0.3);

  mv.standardise();
  Matrix rs = mv.corrMatrix(true);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(rs(i, i), 1.0);
    for (int j = 0; j < 3; j++) EXPECT_NEAR(rs(i, j), ref(i, j), 1e-13);
  }
}

// Scenarios 1 and 4 have probability 0.
class MultivarCorrWeights : public ::testing::Test {
 protected:
  // The four positive probabilities sum to 1, as the reference functions need.
  Vector probs = makeVector({0.1, 0.0, 0.3, 0.2, 0.0, 0.4});
  Matrix target = makeMatrix({{1, 0.3, -0.2}, {0.3, 1, 0.4}, {-0.2, 0.4, 1}});
  // Columns 1 and 4 hold values far from the rest, so that a scenario of probability 0 leaking
  // into a sum would shift the statistics visibly.
  Matrix scen = makeMatrix({{0.5, 9.0, -1.0, 2.0, -7.0, 0.2},
                            {1.0, -3.0, 0.4, -0.8, 5.0, 1.5},
                            {-2.0, 4.0, 0.7, 1.1, 8.0, -0.3}});
  // The same values except in the scenarios of probability 0.
  Matrix other() const {
    Matrix m = scen.copy();
    m(0, 1) = -50;
    m(1, 4) = 123;
    m(2, 1) = 0.001;
    return m;
  }
  // The matrix handle is passed by value but still refers to the caller's storage, which is why
  // the tests find the transformed values in their own scen. The probabilities are attached before
  // the structure is handed out, so no statistic is asked for without them.
  Multivar_Corr make(Matrix values) {
    Multivar_Corr mv(3, 6, values, 0.001, false, MultivarParam_Corr(target));
    mv.attachProbs(probs);
    return mv;
  }
};

TEST_F(MultivarCorrWeights, StatisticsUseProbabilities) {
  Multivar_Corr mv = make(scen);
  const std::vector<double> w = weightsOf(6, &probs);
  const Matrix ref = refCorrMatrix(scen, w);
  Matrix r = mv.corrMatrix(false);
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) EXPECT_NEAR(r(i, j), ref(i, j), 1e-13);
  }
  // Equal weights would give another correlation here.
  EXPECT_GT(std::fabs(ref(1, 0) - refCorr(scen, 1, 0, weightsOf(6, nullptr))), 0.1);

  mv.transform();
  expectStandardisedWithCorrelation(scen, w, target);
  EXPECT_NEAR(mv.error(), 0.0, 1e-12);
}

TEST_F(MultivarCorrWeights, ZeroProbabilityScenariosHaveNoInfluence) {
  Matrix otherScen = other();
  Multivar_Corr a = make(scen);
  Multivar_Corr b = make(otherScen);
  // Exact equality is intended: a term with weight 0 adds nothing to a sum, so the differing
  // values must not alter even the last bit.
  EXPECT_EQ(a.error(), b.error());
  a.transform();
  b.transform();
  for (int i = 0; i < 3; i++) {
    // Scenarios 1 and 4 are left out, because their own values are still transformed and started
    // out different in the two matrices.
    for (int s : {0, 2, 3, 5}) EXPECT_EQ(scen(i, s), otherScen(i, s)) << i << "," << s;
  }
}

TEST(MultivarCorr, ErrorIsRootMeanSquareOverPairs) {
  Matrix scen = threeVars();
  const Matrix ref = refCorrMatrix(scen, weightsOf(8, nullptr));
  Matrix off = ref.copy();
  Matrix mixed = ref.copy();
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      // The diagonal stays at 1 and each of the three pairs is off by 0.1, so the root mean square
      // is 0.1 as well.
      if (i != j) off(i, j) = ref(i, j) + 0.1;
    }
  }
  // Pair (1,0) off by 0.3, the others exact: sqrt(0.09 / 3).
  mixed(1, 0) = ref(1, 0) + 0.3;
  mixed(0, 1) = mixed(1, 0);
  struct Case {
    Matrix target;
    double expected;
  };
  // The three cases share scen, so error() must leave its correlations as they are or the later
  // cases would miss their expected values.
  for (const Case& c : {Case{ref, 0.0}, Case{off, 0.1}, Case{mixed, std::sqrt(0.03)}}) {
    Multivar_Corr mv(3, 8, scen, 0.001, true, MultivarParam_Corr(c.target));
    EXPECT_NEAR(mv.error(), c.expected, 1e-12);
  }
}

TEST(MultivarCorr, AsymmetricTargetAimsAtUpperTriangle) {
  Matrix scen = makeMatrix({{1, 2, 3, 4, 5}, {2, 1, 4, 3, 7}});
  // The entry above the diagonal is 0.5 and the one below is 0.3. The transformation reaches 0.5,
  // while error() measures against 0.3, which leaves |0.5 - 0.3| = 0.2 even after a successful
  // transform.
  Multivar_Corr mv(2, 5, scen, 0.001, true, MultivarParam_Corr(makeMatrix({{1, 0.5}, {0.3, 1}})));
  mv.transform();
  EXPECT_NEAR(refCorr(scen, 1, 0, weightsOf(5, nullptr)), 0.5, 1e-12);
  EXPECT_NEAR(mv.error(), 0.2, 1e-12);
}

// One variable has no pairs, so the mean over pairs would be 0 / 0; the result has to be 0 and not
// NaN.
TEST(MultivarCorr, SingleVariableHasNoError) {
  Matrix scen = makeMatrix({{1, 2, 3, 4}});
  Multivar_Corr mv(1, 4, scen, 0.001, true, MultivarParam_Corr(makeMatrix({{1}})));
  EXPECT_EQ(mv.error(), 0.0);
}

TEST(MultivarCorr, NanValuesPropagate) {
  Matrix scen = makeMatrix({{1, 2, 3, 4}, {NAN, NAN, NAN, NAN}});
  Multivar_Corr mv(2, 4, scen, 0.001, true, MultivarParam_Corr(makeMatrix({{1, 0}, {0, 1}})));
  EXPECT_TRUE(std::isnan(mv.error()));
  // A comparison with NaN is false, so a test of the form error / maxError > 1 does not report
  // such values as exceeding the bound.
  EXPECT_FALSE(mv.error() / mv.maxError > 1);
}

TEST(MultivarParamCorr, SetFromDataEstimatesCorrelations) {
  struct Case {
    Matrix data;
    double offDiagonal;
  };
  // The second row is 2 times the first, or 5 minus the first, so the correlations are 1 and -1 up
  // to rounding.
  for (const Case& c : {Case{makeMatrix({{1, 2, 3, 4}, {2, 4, 6, 8}}), 1.0},
                        Case{makeMatrix({{1, 2, 3, 4}, {4, 3, 2, 1}}), -1.0}}) {
    MultivarParam_Corr param;
    param.setFromData(c.data);
    ASSERT_EQ(param.corrs.rows(), 2);
    ASSERT_EQ(param.corrs.columns(), 2);
    EXPECT_EQ(param.corrs(0, 0), 1.0);
    EXPECT_EQ(param.corrs(1, 1), 1.0);
    EXPECT_NEAR(param.corrs(0, 1), c.offDiagonal, 1e-14);
    EXPECT_NEAR(param.corrs(1, 0), c.offDiagonal, 1e-14);
    EXPECT_EQ(c.data(0, 0), 1.0);  // the data are only read
  }
}

TEST(MultivarParamCorr, SetFromDataUsesEqualWeightsOverObservations) {
  // Three variables, eight observations: more observations than variables.
  Matrix data = threeVars();
  MultivarParam_Corr param;
  param.setFromData(data);
  const Matrix ref = refCorrMatrix(data, weightsOf(8, nullptr));
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) EXPECT_NEAR(param.corrs(i, j), ref(i, j), 1e-13);
  }
}

TEST(MultivarCorrFailureTest, TargetNotPositiveDefinite) {
  Matrix scen = makeMatrix({{1, 2, 3, 4}, {2, 1, 4, 3}});
  // The second pivot is 1 - 1 * 1 = 0, so the factorisation fails, and it does so in the
  // constructor before any values are used.
  MultivarParam_Corr param(makeMatrix({{1, 1}, {1, 1}}));
  EXPECT_FAILURE(Multivar_Corr(2, 4, scen, 0.001, true, param),
                 "ERROR: Cholesky failed, matrix not positive definite!\n$");
}

TEST(MultivarCorr, ProportionalRowsCannotBeCorrected) {
  // Their correlation matrix is singular: transform says so and ends nothing;
  // the values are left standardised.
  Matrix scen = makeMatrix({{1, 2, 3, 4}, {2, 4, 6, 8}});
  Multivar_Corr mv(2, 4, scen, 0.001, true, MultivarParam_Corr(makeMatrix({{1, 0.5}, {0.5, 1}})));
  EXPECT_FALSE(mv.transform());
  // For the row 1, 2, 3, 4 the mean is 2.5 and the deviation sqrt(1.25), so the first value
  // becomes -1.5 / 1.118 = -1.3416. The second row is twice the first and standardises to the same
  // numbers.
  const double z[4] = {-1.3416407864998738, -0.4472135954999579, 0.4472135954999579,
                       1.3416407864998738};
  for (int i = 0; i < 2; i++) {
    for (int s = 0; s < 4; s++) EXPECT_NEAR(scen(i, s), z[s], 1e-12);
  }
}

TEST(MultivarCorrFailureTest, RowOfEqualValuesEndsTheProgram) {
  // 1.1 six times: the computed spread is tiny but not zero.
  Matrix scen = makeMatrix({{1, 2, 3, 4, 5, 6}, {1.1, 1.1, 1.1, 1.1, 1.1, 1.1}});
  Matrix target = makeMatrix({{1, 0}, {0, 1}});
  // The message counts variables from 1, so row index 1 is reported as variable 2.
  const char* message =
      "\nERROR: all values of variable 2 are equal - can not standardise them!\n$";
  {
    Multivar_Corr mv(2, 6, scen, 0.001, true, MultivarParam_Corr(target));
    EXPECT_FAILURE(mv.standardise(), message);
    EXPECT_FAILURE(mv.transform(), message);
    EXPECT_FAILURE(mv.error(), message);
  }
  {
    // The weighted sums take a different path from the equal-weight ones, so the check for equal
    // values is exercised there too.
    Multivar_Corr mv(2, 6, scen, 0.001, false, MultivarParam_Corr(target));
    mv.attachProbs(makeVector({0.1, 0.2, 0.3, 0.1, 0.2, 0.1}));
    EXPECT_FAILURE(mv.error(), message);
  }
  MultivarParam_Corr param;
  EXPECT_FAILURE(param.setFromData(scen), message);
  EXPECT_FAILURE(param.setFromData(makeMatrix({{5, 5, 5}, {1, 2, 4}})),
                 "\nERROR: all values of variable 1 are equal - can not standardise them!\n$");
}

namespace {

// The stated algorithms, run sequentially: every sum from +0.0 over the
// scenarios in order, every formula left to right. The structure must give
// these very doubles at any number of threads.
struct Sequential {
  const Vector* probs;  // null: equal weights

  // Takes the variance as the mean of squares minus the squared mean. The parentheses in p * (x *
  // x) are part of the contract: regrouping the factors can change the last bit, which the bitwise
  // comparison would report.
  void moments(const Matrix& x, int i, double& mean, double& stDev) const {
    const int nmbScen = x.columns();
    double sum = 0, sumSq = 0;
    if (probs == nullptr) {
      for (int s = 0; s < nmbScen; s++) sum += x(i, s);
      for (int s = 0; s < nmbScen; s++) sumSq += x(i, s) * x(i, s);
      mean = sum / nmbScen;
      stDev = std::sqrt(sumSq / nmbScen - mean * mean);
    } else {
      const Vector& p = *probs;
      for (int s = 0; s < nmbScen; s++) sum += p(s) * x(i, s);
      for (int s = 0; s < nmbScen; s++) sumSq += p(s) * (x(i, s) * x(i, s));
      mean = sum;
      stDev = std::sqrt(sumSq - mean * mean);
    }
  }

  // Here the weighted product groups as (p * x_i) * x_j, unlike the squares in moments, so the two
  // loops can not be merged without changing bits.
  double pairSum(const Matrix& x, int i, int j) const {
    double sum = 0;
    if (probs == nullptr) {
      for (int s = 0; s < x.columns(); s++) sum += x(i, s) * x(j, s);
    } else {
      const Vector& p = *probs;
      for (int s = 0; s < x.columns(); s++) sum += p(s) * x(i, s) * x(j, s);
    }
    return sum;
  }

  Matrix corrMatrix(const Matrix& x, bool standardised) const {
    const int n = x.rows(), nmbScen = x.columns();
    Matrix corr(n, n);
    std::vector<double> mean(n), stDev(n);
    for (int i = 0; i < n; i++) {
      // The moments of row i are filled in just before its pairs; those of each row j < i are
      // there from earlier rounds. Standardised input is taken to have mean 0 and deviation 1, so
      // its moments are neither computed nor read.
      if (!standardised) moments(x, i, mean[i], stDev[i]);
      for (int j = 0; j < i; j++) {
        const double sum = pairSum(x, i, j);
        double c;
        if (standardised) {
          c = probs == nullptr ? sum / nmbScen : sum;
        } else {
          c = ((probs == nullptr ? sum / nmbScen : sum) - mean[i] * mean[j]) /
              (stDev[i] * stDev[j]);
        }
        corr(i, j) = c;
        corr(j, i) = c;
      }
      corr(i, i) = 1;
    }
    return corr;
  }

  void standardise(Matrix& x) const {
    const int n = x.rows();
    std::vector<double> mean(n), stDev(n);
    for (int i = 0; i < n; i++) moments(x, i, mean[i], stDev[i]);
    for (int i = 0; i < n; i++)
      for (int s = 0; s < x.columns(); s++) x(i, s) = (x(i, s) - mean[i]) / stDev[i];
  }

  // If the current correlations are C * C^T and the target is T * T^T, multiplying the
  // standardised rows by T * C^-1 gives them the target correlations. The two triangular factors
  // are multiplied first and the result is applied to x; another grouping would round differently.
  void transform(Matrix& x, const Matrix& tgChol) const {
    standardise(x);
    const Matrix chol = cholesky(corrMatrix(x, true), 1e-16);
    x = referenceLowerProduct(referenceLowerProduct(tgChol, invertLowerTriangular(chol)), x);
  }
};

// Comparing bit patterns also tells -0.0 from +0.0, which == would not.
void expectSameBits(const Matrix& got, const Matrix& want) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.columns(), want.columns());
  for (int i = 0; i < got.rows(); i++)
    for (int j = 0; j < got.columns(); j++)
      ASSERT_EQ(bitsOf(got(i, j)), bitsOf(want(i, j))) << i << "," << j;
}

// Correlated rows with means and spreads of their own.
Matrix correlatedValues(int n, int nmbScen, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  Matrix x(n, nmbScen);
  for (int s = 0; s < nmbScen; s++) {
    // One draw per scenario is shared by all rows, which ties them together, with a correlation of
    // about 0.16 / 1.16 = 0.14 between two rows. The order of the draws fixes the matrix for a
    // given seed.
    const double common = normal(gen);
    for (int i = 0; i < n; i++) x(i, s) = 0.5 * i + (1 + 0.1 * i) * (0.4 * common + normal(gen));
  }
  return x;
}

// Entries fall off as powers of 0.3 with the distance from the diagonal: 1, 0.3, 0.09 and so on.
// Such a matrix is positive definite at any size, so its Cholesky factor exists.
Matrix bandTarget(int n) {
  Matrix t(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) t(i, j) = std::pow(0.3, std::abs(i - j));
  return t;
}

using test_support::ThreadCount;

}  // namespace

// Sizes below and above the work that goes to several threads.
class MultivarCorrSequential : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(MultivarCorrSequential, SameBitsAtEveryThreadCount) {
  // When givenScen is 0, the count is derived from the work per scenario: n = 33 gives 528 pairs
  // plus 33 rows, or 561. Adding 1 after the division makes scenarios times 561 exceed
  // minParallelWork.
  const auto [n, givenScen, weighted] = GetParam();
  // 0 scenarios: just enough for the pair sums to run on several threads.
  const int nmbScen =
      givenScen > 0 ? givenScen : static_cast<int>(minParallelWork / (n * (n - 1) / 2 + n) + 1);
  std::mt19937 gen(n);
  std::uniform_real_distribution<double> uniform(0, 1);
  Vector probs(nmbScen);
  // Each weight is below 1 / nmbScen, so their sum stays below 1. They need not sum to exactly 1,
  // because both sides apply the same formulas, and the variances can not turn negative beyond
  // rounding.
  for (int s = 0; s < nmbScen; s++) probs(s) = uniform(gen) / nmbScen;
  const Sequential sequential{weighted ? &probs : nullptr};
  const Matrix original = correlatedValues(n, nmbScen, 7);
  const Matrix target = bandTarget(n);
  Matrix standardised = original.copy();
  sequential.standardise(standardised);
  Matrix transformed = original.copy();
  sequential.transform(transformed, cholesky(target, 1e-16));

  for (int threads : {1, 2, 7}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    // A named object lives until the end of the loop body; a temporary would be gone before the
    // structure is used.
    ThreadCount count(threads);
    Matrix values = original.copy();
    Multivar_Corr mv(n, nmbScen, values, 0.001, !weighted, MultivarParam_Corr(target));
    if (weighted) mv.attachProbs(probs);
    expectSameBits(mv.corrMatrix(false), sequential.corrMatrix(original, false));
    mv.standardise();
    expectSameBits(values, standardised);
    expectSameBits(mv.corrMatrix(true), sequential.corrMatrix(standardised, true));

    // Copies the elements into the storage mv already refers to, so the same structure starts
    // again from the original values.
    values = original;
    mv.transform();
    expectSameBits(values, transformed);
    // A second call reuses the storage of the first and still gives the
    // sequential result.
    Matrix twice = transformed.copy();
    sequential.transform(twice, cholesky(target, 1e-16));
    mv.transform();
    expectSameBits(values, twice);
  }
}

// The zero counts cover equal and weighted sums with parallel pair sums, and n = 9 does so with
// few rows and many scenarios.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MultivarCorrSequential,
    ::testing::Values(std::make_tuple(2, 5, false), std::make_tuple(3, 7, true),
                      std::make_tuple(17, 333, false), std::make_tuple(33, 1000, true),
                      std::make_tuple(33, 0, false), std::make_tuple(33, 0, true),
                      std::make_tuple(9, 0, true)));

TEST(MultivarCorrFailureTest, FirstRowOfEqualValuesIsNamedAtAnyThreadCount) {
  // Rows 6 and 30 coincide; the message names row 6 as the sequential
  // checks do, also when the sums run on several threads. The thread count
  // is set in the child: a runtime started before the fork would be
  // inherited half-made.
  Matrix scen = correlatedValues(40, 3000, 3);
  scen(5, blitz::Range::all()) = 2.5;
  scen(29, blitz::Range::all()) = -1;
  const char* message =
      "\nERROR: all values of variable 6 are equal - can not standardise them!\n$";
  // The structure is built in the parent, while the failing calls run in a child, so scen is still
  // unchanged for the next call and the next thread count.
  for (int threads : {1, 7}) {
    Multivar_Corr mv(40, 3000, scen, 0.001, true, MultivarParam_Corr(bandTarget(40)));
    EXPECT_FAILURE(
        {
          omp_set_num_threads(threads);
          mv.error();
        },
        message);
    EXPECT_FAILURE(
        {
          omp_set_num_threads(threads);
          mv.standardise();
        },
        message);
    EXPECT_FAILURE(
        {
          omp_set_num_threads(threads);
          mv.transform();
        },
        message);
  }
}
