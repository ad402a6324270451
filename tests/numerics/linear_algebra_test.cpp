// Dense linear algebra: Cholesky factor, lower-triangular inverse and product.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "numerics/functions.hpp"
#include "numerics/parallel.hpp"
#include "support/failure_expect.hpp"

namespace {

// The smallest pivot the tests accept: a pivot equal to it passes, as 1e-16 does below, and
// 0.5e-16 is refused.
const double kTolerance = 1e-16;

Matrix product(const Matrix& a, const Matrix& b) {  // plain reference product
  Matrix y(a.rows(), b.columns());
  for (int i = 0; i < a.rows(); i++)
    for (int j = 0; j < b.columns(); j++) {
      // The sum is kept in long double, so that where that type is wider than double the reference
      // adds less rounding error than the code it checks.
      long double s = 0;
      for (int k = 0; k < a.columns(); k++) s += static_cast<long double>(a(i, k)) * b(k, j);
      y(i, j) = static_cast<double>(s);
    }
  return y;
}

// The transpose alone is a view of a's storage. The copy gives the result elements of its own, so
// a later change to either matrix does not show in the other.
Matrix transposed(const Matrix& a) { return a.transpose(blitz::secondDim, blitz::firstDim).copy(); }

// A random lower-triangular matrix with a diagonal well away from 0.
Matrix randomLowerTriangular(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1, 1);
  Matrix l(n, n);
  // The diagonal is 1.5 plus a draw from -1 to 1, so it lies between 0.5 and 2.5. It has to be
  // positive: a positive definite matrix has just one Cholesky factor with a positive diagonal,
  // and only then can the planted factor be expected back.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) l(i, j) = j < i ? value(gen) : j == i ? 0.5 + value(gen) + 1 : 0;
  return l;
}

// The zeros are compared exactly, without a tolerance; a zero of either sign passes.
void expectUpperTriangleZero(const Matrix& m) {
  for (int i = 0; i < m.rows(); i++)
    for (int j = i + 1; j < m.columns(); j++) EXPECT_EQ(m(i, j), 0.0) << i << "," << j;
}

void expectNear(const Matrix& a, const Matrix& b, double tolerance) {
  // A failed ASSERT leaves this helper at once, so the loops below never index a matrix beyond its
  // shape. The calling test goes on.
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (int i = 0; i < a.rows(); i++)
    for (int j = 0; j < a.columns(); j++) EXPECT_NEAR(a(i, j), b(i, j), tolerance) << i << "," << j;
}

Matrix identity(int n) {
  Matrix m(n, n);
  m = 0;
  for (int i = 0; i < n; i++) m(i, i) = 1;
  return m;
}

TEST(Cholesky, FactorsTheTwoByTwoCorrelationMatrix) {
  Matrix a(2, 2);
  // The comma list fills the matrix row by row. The second pivot is 1 - 0.5 * 0.5 = 0.75, whose
  // root is the last element of the factor.
  a = 1, 0.5, 0.5, 1;
  const Matrix l = cholesky(a, kTolerance);
  EXPECT_EQ(l(0, 0), 1);
  EXPECT_EQ(l(0, 1), 0);
  EXPECT_EQ(l(1, 0), 0.5);
  EXPECT_EQ(l(1, 1), std::sqrt(0.75));
  EXPECT_NEAR(l(1, 1), 0.866025, 1e-6);
  // The factor must not share the storage of its input, which the caller may still need.
  EXPECT_NE(l.data(), a.data());
}

TEST(Cholesky, RecoversAPlantedFactorAndReadsOnlyTheUpperTriangle) {
  const Matrix planted = randomLowerTriangular(6, 3);
  // Both triangles come out the same: a(i, j) and a(j, i) add the same products in the same order.
  Matrix a = product(planted, transposed(planted));
  const Matrix l = cholesky(a, kTolerance);
  expectNear(l, planted, 1e-12);
  expectUpperTriangleZero(l);

  // Rubbish below the diagonal changes nothing, bit for bit.
  Matrix rubbish = a.copy();
  // The diagonal is left alone, because the factor needs it. The values put below it run from 1e6
  // to 9e6, so reading a single one would change the factor visibly.
  for (int i = 0; i < 6; i++)
    for (int j = 0; j < i; j++) rubbish(i, j) = 1e6 * (i + j);
  const Matrix same = cholesky(rubbish, kTolerance);
  for (int i = 0; i < 6; i++)
    for (int j = 0; j < 6; j++) EXPECT_EQ(same(i, j), l(i, j));
}

// A matrix without rows has no pivot that could fail, so the result is an empty factor and no
// message.
TEST(Cholesky, EmptyMatrixGivesEmptyFactor) {
  testing::internal::CaptureStderr();
  const Matrix l = cholesky(Matrix(), kTolerance);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(l.rows(), 0);
  EXPECT_EQ(l.columns(), 0);
}

TEST(Cholesky, PivotEqualToTheToleranceIsAccepted) {
  Matrix a(1, 1);
  // Only a pivot below the tolerance fails; one equal to it gives its root, 1e-8.
  a = 1e-16;
  EXPECT_EQ(cholesky(a, kTolerance)(0, 0), 1e-8);
}

// A comparison with nan is false, so a check for a pivot below the tolerance lets it through and
// the root is nan again. Turning the check round, to demand a pivot of at least the tolerance,
// would make this case fail.
TEST(Cholesky, PivotThatIsNotANumberPasses) {
  Matrix a(1, 1);
  a = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(cholesky(a, kTolerance)(0, 0)));
}

TEST(CholeskyFailureTest, FailsBelowTheTolerance) {
  const char* message = "^ERROR: Cholesky failed, matrix not positive definite!\n$";
  Matrix singular(2, 2);
  singular = 1, 1, 1, 1;  // second pivot 0
  EXPECT_FAILURE(cholesky(singular, kTolerance), message);
  Matrix negative(2, 2);
  negative = -1, 0, 0, 1;
  EXPECT_FAILURE(cholesky(negative, kTolerance), message);
  Matrix tiny(1, 1);
  tiny = 0.5e-16;
  EXPECT_FAILURE(cholesky(tiny, kTolerance), message);
  Matrix indefinite(3, 3);
  // The first two pivots are fine, 1 and 1 - 0.81 = 0.19. The third is 1 - 0.81 - 1.71 * 1.71 /
  // 0.19, about -15.2, so the failure is met only in the last row.
  indefinite = 1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1;
  EXPECT_FAILURE(cholesky(indefinite, kTolerance), message);
}

TEST(TryCholesky, GivesTheFactorOfCholeskyOrReportsFailureWithoutAMessage) {
  const Matrix planted = randomLowerTriangular(5, 8);
  const Matrix a = product(planted, transposed(planted));
  Matrix factor;
  ASSERT_TRUE(tryCholesky(a, kTolerance, factor));
  const Matrix l = cholesky(a, kTolerance);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) EXPECT_EQ(factor(i, j), l(i, j));
  EXPECT_NE(factor.data(), a.data());

  // The cases that end cholesky: false, and the factor is left as it was.
  Matrix singular(2, 2);
  singular = 1, 1, 1, 1;
  Matrix indefinite(3, 3);
  indefinite = 1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1;
  Matrix tiny(1, 1);
  tiny = 0.5e-16;
  for (const Matrix* m : {&singular, &indefinite, &tiny}) {
    // The marker has a shape that differs from the 2 by 2 and 3 by 3 inputs, so a resize would
    // show as well as a write. The inputs fail at the second, third and first pivot, so some fail
    // after part of the factor has been worked out.
    Matrix kept(1, 1);
    kept = 42;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tryCholesky(*m, kTolerance, kept));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(kept.rows(), 1);
    EXPECT_EQ(kept(0, 0), 42);
  }
}

TEST(CholeskyFailureTest, FailureMessageOnItsOwn) {
  EXPECT_FAILURE(failNotPositiveDefinite(),
                 "^ERROR: Cholesky failed, matrix not positive definite!\n$");
}

TEST(InvertLowerTriangular, InvertsTheTwoByTwoFactor) {
  Matrix l(2, 2);
  l = 1, 0, 0.5, std::sqrt(0.75);
  const Matrix x = invertLowerTriangular(l);
  EXPECT_EQ(x(0, 0), 1);
  EXPECT_EQ(x(0, 1), 0);
  // The element below the diagonal is -0.5 / sqrt(0.75), and the last one is 1 / sqrt(0.75).
  EXPECT_NEAR(x(1, 0), -0.57735, 1e-5);
  EXPECT_NEAR(x(1, 1), 1.1547, 1e-4);
  expectNear(product(x, l), identity(2), 1e-15);
  expectNear(product(l, x), identity(2), 1e-15);
}

TEST(InvertLowerTriangular, InvertsAPlantedMatrixWithExactZerosAbove) {
  const Matrix l = randomLowerTriangular(7, 11);
  const Matrix x = invertLowerTriangular(l);
  expectUpperTriangleZero(x);
  expectNear(product(l, x), identity(7), 1e-12);
  EXPECT_NE(x.data(), l.data());
}

// The size n lies just above the cube root of 2 * minParallelWork, so n * n * n / 2 is more than
// minParallelWork whatever its value.
TEST(InvertLowerTriangular, SameBitsAsTheSequentialSolveOnAnyNumberOfThreads) {
  // Large enough for the rows to be solved on several threads.
  const int n = static_cast<int>(std::cbrt(2.0 * minParallelWork)) + 2;
  Matrix l = randomLowerTriangular(n, 31);
  l(n - 1, n - 1) = -l(n - 1, n - 1);  // a negative pivot gives zeros of either sign
  Matrix expected(n, n);
  // Row g of the inverse X solves X * l = identity. It is filled from the last column backwards,
  // since element i needs the elements j > i of the same row. The subtractions run in ascending j,
  // and that order fixes the rounding.
  for (int g = 0; g < n; g++) {
    for (int i = n - 1; i >= 0; i--) {
      expected(g, i) = (i == g) ? 1.0 : 0.0;
      for (int j = i + 1; j < n; j++) expected(g, i) = expected(g, i) - l(j, i) * expected(g, j);
      expected(g, i) = expected(g, i) / l(i, i);
    }
  }
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 7}) {
    omp_set_num_threads(threads);
    const Matrix x = invertLowerTriangular(l);
    // The bytes are compared because == takes 0.0 and -0.0 for equal. With the negated last pivot,
    // the last element of each row but the last is 0.0 divided by a negative number, which is
    // -0.0.
    for (int g = 0; g < n; g++)
      for (int i = 0; i < n; i++)
        ASSERT_EQ(std::memcmp(&x(g, i), &expected(g, i), sizeof(double)), 0) << g << "," << i;
  }
  omp_set_num_threads(saved);
}

TEST(InvertLowerTriangular, ZeroDiagonalGivesNonFiniteElementsWithoutAMessage) {
  Matrix l(2, 2);
  // The last pivot is 0, so the last element is 1 / 0. It is up to the caller to keep zeros off
  // the diagonal or to check the result.
  l = 1, 0, 1, 0;
  testing::internal::CaptureStderr();
  const Matrix x = invertLowerTriangular(l);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::isfinite(x(1, 1)));
}

TEST(MultLowerTriangular, IgnoresTheUpperTriangleAndExtraRowsOfB) {
  Matrix a(2, 2);
  a = 2, 1000, 3, 4;  // 1000 sits above the diagonal and is never read
  Matrix b(3, 3);
  b = 1, 2, 3, 4, 5, 6, 7, 8, 9;  // its last row is not needed
  const Matrix y = multLowerTriangular(a, b);
  ASSERT_EQ(y.rows(), 2);
  ASSERT_EQ(y.columns(), 3);
  const double expected[2][3] = {{2, 4, 6}, {3 * 1 + 4 * 4, 3 * 2 + 4 * 5, 3 * 3 + 4 * 6}};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(y(i, j), expected[i][j]);
  EXPECT_NE(y.data(), b.data());
}

TEST(MultLowerTriangular, SumsInAscendingOrder) {
  // 1 + 1e16 rounds to 1e16, so the ascending sum is 0; summed backwards it would be 1.
  Matrix a(3, 3);
  a = 1, 0, 0, 0, 1, 0, 1, 1e16, -1e16;
  Matrix b(3, 1);
  b = 1, 1, 1;
  EXPECT_EQ(multLowerTriangular(a, b)(2, 0), 0.0);
}

TEST(MultLowerTriangular, FactorTimesInverseIsTheIdentity) {
  const Matrix l = randomLowerTriangular(5, 21);
  expectNear(multLowerTriangular(l, invertLowerTriangular(l)), identity(5), 1e-12);
  // The transpose of b is upper triangular, so this right-hand side has values where the inverse
  // above had zeros.
  const Matrix b = randomLowerTriangular(5, 22);
  expectNear(multLowerTriangular(l, transposed(b)), product(l, transposed(b)), 1e-14);
}

}  // namespace

TEST(Cholesky, SameBitsAsTheColumnByColumnFactorisationWithAscendingSums) {
  // A correlation matrix of five variables with no binary-fraction entries:
  // every element of the factor from i on subtracts its products k = 0 .. i-1
  // in ascending order, one at a time.
  const int n = 5;
  Matrix a(n, n);
  // The entries are symmetric in i and j. Next to the diagonal they run from 0.45 - 0.07 = 0.38
  // down to 0.45 - 0.49 = -0.04.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) a(i, j) = i == j ? 1 : 0.9 / (1 + std::abs(i - j)) - 0.07 * (i + j);
  const Matrix l = cholesky(a, 1e-16);
  Matrix expected(n, n);
  // The loops below fill only the lower triangle, so these zeros are what the upper triangle of
  // the factor is compared with.
  expected = 0;
  for (int i = 0; i < n; i++) {
    // Starting at j = i sets the pivot expected(i, i) first; the rows below it divide by it.
    // Columns k < i are complete by then, because i is the outer loop.
    for (int j = i; j < n; j++) {
      double f = a(i, j);
      for (int k = 0; k < i; k++) f -= expected(j, k) * expected(i, k);
      if (j == i)
        expected(i, i) = std::sqrt(f);
      else
        expected(j, i) = f / expected(i, i);
    }
  }
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) EXPECT_EQ(l(i, j), expected(i, j)) << i << " " << j;
}
