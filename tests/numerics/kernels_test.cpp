// The blocked kernels against plain loops in the stated order: every result
// must be the same double, bit for bit, whatever the sizes, the chunks and
// the number of threads.
#include "numerics/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/exact.hpp"

namespace {

Vector awkwardWeights(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  Vector w(n);
  for (int s = 0; s < n; s++) w(s) = uniform(gen) / n;
  if (n > 2) w(1) = 0;  // a scenario of probability 0
  return w;
}

// The sequential loops, each sum from +0.0 over s in order.
void referenceMoments(const Matrix& x, const Vector* w, int i, double& sum, double& sumSq) {
  sum = 0;
  sumSq = 0;
  for (int s = 0; s < x.columns(); s++) {
    if (w == nullptr) {
      sum += x(i, s);
      sumSq += x(i, s) * x(i, s);
    } else {
      sum += (*w)(s)*x(i, s);
      sumSq += (*w)(s) * (x(i, s) * x(i, s));
    }
  }
}

double referenceProduct(const Matrix& x, const Vector* w, int i, int j) {
  double sum = 0;
  for (int s = 0; s < x.columns(); s++) {
    if (w == nullptr) {
      sum += x(i, s) * x(j, s);
    } else {
      const double weight = (*w)(s);
      sum += weight * x(i, s) * x(j, s);
    }
  }
  return sum;
}

// One thread and several (an odd number among them), the chunk chosen by
// size and chunks that end inside a vector and inside the scenarios, with
// the AVX2 build where the processor has it and with the plain build.
const Kernels* const plainBuild = &plainKernels();
const KernelOptions optionsToTry[] = {{1, 0, nullptr},    {2, 0, nullptr},    {3, 7, nullptr},
                                      {7, 64, nullptr},   {4, 1, nullptr},    {5, 333, nullptr},
                                      {1, 0, plainBuild}, {3, 7, plainBuild}, {7, 64, plainBuild}};

const char* buildOf(const KernelOptions& options) {
  return (options.kernels != nullptr ? *options.kernels : activeKernels()).name;
}
const int rowCounts[] = {1, 2, 3, 5, 17, 33};
const int scenarioCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 63, 65, 333, 1000};

TEST(RowKernels, MomentAndPairSumsAreTheSequentialSums) {
  for (int n : rowCounts) {
    for (int nmbScen : scenarioCounts) {
      const Matrix x = awkwardValues(n, nmbScen, 100 * n + nmbScen);
      const Vector weights = awkwardWeights(nmbScen, nmbScen);
      for (const Vector* w : {static_cast<const Vector*>(nullptr), &weights}) {
        std::vector<double> sum(n), sumSq(n);
        for (int i = 0; i < n; i++) referenceMoments(x, w, i, sum[i], sumSq[i]);
        Matrix expected(n, n);
        for (int i = 0; i < n; i++)
          for (int j = 0; j < i; j++) expected(i, j) = referenceProduct(x, w, i, j);

        for (const KernelOptions& options : optionsToTry) {
          SCOPED_TRACE(testing::Message()
                       << "N " << n << " S " << nmbScen << " weighted " << (w != nullptr)
                       << " threads " << options.threads << " chunk " << options.chunkScenarios
                       << " build " << buildOf(options));
          Vector momentSum, momentSumSq, pairSum, pairSumSq;
          rowMomentSums(x, n, nmbScen, w, momentSum, momentSumSq, options);
          Matrix products(n, n);
          products = -7;  // the upper triangle and diagonal stay as they are
          rowProductSums(x, n, nmbScen, w, products, &pairSum, &pairSumSq, options);
          for (int i = 0; i < n; i++) {
            ASSERT_EQ(bitsOf(momentSum(i)), bitsOf(sum[i])) << "row " << i;
            ASSERT_EQ(bitsOf(momentSumSq(i)), bitsOf(sumSq[i])) << "row " << i;
            ASSERT_EQ(bitsOf(pairSum(i)), bitsOf(sum[i])) << "row " << i;
            ASSERT_EQ(bitsOf(pairSumSq(i)), bitsOf(sumSq[i])) << "row " << i;
            for (int j = 0; j < n; j++) {
              const double want = j < i ? expected(i, j) : -7.0;
              ASSERT_EQ(bitsOf(products(i, j)), bitsOf(want)) << "pair " << i << "," << j;
            }
          }
        }
      }
    }
  }
}

TEST(RowKernels, FixtureIsSensitiveToTheOrderOfTheSums) {
  // Were the kernels to sum in another order, the test above would see it.
  const Matrix x = awkwardValues(5, 1000, 3);
  int differing = 0;
  for (int i = 1; i < 5; i++) {
    double backwards = 0;
    for (int s = 999; s >= 0; s--) backwards += x(i, s) * x(0, s);
    if (bitsOf(backwards) != bitsOf(referenceProduct(x, nullptr, i, 0))) differing++;
  }
  EXPECT_GT(differing, 0);
}

TEST(RowKernels, ReadsRowsAndWeightsThroughStridedViews) {
  // Scenarios by variables, seen with rows and columns exchanged, as the
  // data road sees its file; weights every other element of a longer vector.
  const int n = 9, nmbScen = 77;
  const Matrix file = awkwardValues(nmbScen, n, 5);
  const Matrix x = file.transpose(blitz::secondDim, blitz::firstDim);
  ASSERT_NE(x.stride(1), 1);
  Vector longer = awkwardWeights(2 * nmbScen, 6);
  const Vector w = longer(blitz::Range(0, 2 * nmbScen - 2, 2));
  for (const KernelOptions& options : {KernelOptions{1, 10}, KernelOptions{3, 10, plainBuild}}) {
    Matrix products(n, n);
    Vector sum, sumSq;
    rowProductSums(x, n, nmbScen, &w, products, &sum, &sumSq, options);
    for (int i = 0; i < n; i++) {
      double refSum, refSumSq;
      referenceMoments(x, &w, i, refSum, refSumSq);
      EXPECT_EQ(bitsOf(sum(i)), bitsOf(refSum));
      EXPECT_EQ(bitsOf(sumSq(i)), bitsOf(refSumSq));
      for (int j = 0; j < i; j++)
        EXPECT_EQ(bitsOf(products(i, j)), bitsOf(referenceProduct(x, &w, i, j))) << i << "," << j;
    }
  }
}

TEST(RowKernels, UsesOnlyTheGivenRowsAndScenarios) {
  Matrix x = awkwardValues(6, 50, 8);
  x(5, 10) = std::numeric_limits<double>::quiet_NaN();  // row 5 is not asked for
  x(2, 45) = std::numeric_limits<double>::infinity();   // nor scenario 45
  const Matrix part = x(blitz::Range(0, 4), blitz::Range(0, 39)).copy();
  Matrix products(5, 5);
  Vector sum, sumSq;
  rowProductSums(x, 5, 40, nullptr, products, &sum, &sumSq, {2, 16});
  for (int i = 0; i < 5; i++) {
    double refSum, refSumSq;
    referenceMoments(part, nullptr, i, refSum, refSumSq);
    EXPECT_EQ(bitsOf(sum(i)), bitsOf(refSum));
    for (int j = 0; j < i; j++)
      EXPECT_EQ(bitsOf(products(i, j)), bitsOf(referenceProduct(part, nullptr, i, j)));
  }
}

TEST(RowKernels, StandardiseRowsSubtractsThenDivides) {
  for (int threads : {1, 2, 7}) {
    const Matrix original = awkwardValues(17, 333, 9);
    Matrix x = original.copy();
    Vector mean(17), stDev(17);
    for (int i = 0; i < 17; i++) {
      mean(i) = original(i, i) * 0.3;
      stDev(i) = 0.7 + i;
    }
    standardiseRows(x, 17, 333, mean, stDev, {threads, 0});
    for (int i = 0; i < 17; i++)
      for (int s = 0; s < 333; s++)
        ASSERT_EQ(bitsOf(x(i, s)), bitsOf((original(i, s) - mean(i)) / stDev(i))) << i << "," << s;
  }
}

TEST(RowKernels, CopyRowsCopiesTheGivenBlock) {
  const Matrix from = awkwardValues(5, 70, 10);
  for (int threads : {1, 3}) {
    Matrix to(6, 80);
    to = 2;
    copyRows(from, to, 5, 70, {threads, 0});
    for (int i = 0; i < 6; i++)
      for (int s = 0; s < 80; s++)
        ASSERT_EQ(bitsOf(to(i, s)), bitsOf(i < 5 && s < 70 ? from(i, s) : 2.0)) << i << "," << s;
  }
}

TEST(LowerTriangularProduct, IsTheSequentialSumForAwkwardSizes) {
  const int columnCounts[] = {1, 3, 7, 8, 9, 63, 64, 65, 200, 1000};
  for (int m : rowCounts) {
    Matrix a = awkwardValues(m, m, 20 + m);
    // Above the diagonal: never read, so not a number changes nothing.
    for (int i = 0; i < m; i++)
      for (int k = i + 1; k < m; k++) a(i, k) = std::numeric_limits<double>::quiet_NaN();
    for (int q : columnCounts) {
      // One more row than needed, with an infinity that no sum may touch.
      Matrix b = awkwardValues(m + 1, q, 30 + q);
      b(m, q / 2) = std::numeric_limits<double>::infinity();
      const Matrix expected = referenceLowerProduct(a, b);
      for (const KernelOptions& options :
           {KernelOptions{1}, KernelOptions{2}, KernelOptions{3}, KernelOptions{7},
            KernelOptions{1, 0, plainBuild}, KernelOptions{3, 0, plainBuild}}) {
        SCOPED_TRACE(testing::Message() << "m " << m << " q " << q << " threads " << options.threads
                                        << " build " << buildOf(options));
        Matrix y(m, q);
        lowerTriangularProduct(a, b, y, options);
        // In place: the product written over the m rows of B it is made of.
        Matrix inPlace(m, q);
        inPlace = b(blitz::Range(0, m - 1), blitz::Range::all());
        lowerTriangularProduct(a, inPlace, inPlace, options);
        for (int i = 0; i < m; i++)
          for (int j = 0; j < q; j++) {
            ASSERT_EQ(bitsOf(y(i, j)), bitsOf(expected(i, j))) << i << "," << j;
            ASSERT_EQ(bitsOf(inPlace(i, j)), bitsOf(expected(i, j)))
                << "in place " << i << "," << j;
          }
      }
    }
  }
}

TEST(LowerTriangularProduct, TermsBeyondTheDiagonalAreNeverAdded) {
  // 0 * inf would turn a sum into nan: row i must not see rows k > i of B,
  // even inside a register block of four rows.
  const int m = 6, q = 11;
  Matrix a = awkwardValues(m, m, 40);
  for (int i = 0; i < m; i++)
    for (int k = i + 1; k < m; k++) a(i, k) = 0;
  Matrix b = awkwardValues(m, q, 41);
  for (int j = 0; j < q; j++) b(m - 1, j) = std::numeric_limits<double>::infinity();
  for (const Kernels* build : runnableKernels()) {
    Matrix y(m, q);
    lowerTriangularProduct(a, b, y, {1, 0, build});
    for (int i = 0; i + 1 < m; i++)
      for (int j = 0; j < q; j++) EXPECT_TRUE(std::isfinite(y(i, j))) << i << "," << j;
  }
}

TEST(LowerTriangularProduct, InPlaceKeepsTheStorageOfContiguousRowsAndCopiesOthers) {
  const Matrix a = awkwardValues(5, 5, 52);
  const Matrix b = awkwardValues(5, 40, 53);
  const Matrix expected = referenceLowerProduct(a, b);

  Matrix rows(5, 40);
  rows = b;
  const Matrix view = rows;  // as a margin's view of the scenario matrix
  multLowerTriangularInPlace(a, rows);
  EXPECT_EQ(rows.data(), view.data());

  Matrix wide(40, 5);
  Matrix strided = wide.transpose(blitz::secondDim, blitz::firstDim);
  strided = b;
  const Matrix stridedView = strided;
  multLowerTriangularInPlace(a, strided);
  EXPECT_EQ(strided.data(), stridedView.data());
  for (const Matrix* y : {&view, &stridedView})
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 40; j++) ASSERT_EQ(bitsOf((*y)(i, j)), bitsOf(expected(i, j)));
}

TEST(LowerTriangularProduct, IntoKeepsFittingStorageAndReplacesOther) {
  const Matrix a = awkwardValues(5, 5, 50);
  const Matrix b = awkwardValues(5, 40, 51);
  const Matrix expected = referenceLowerProduct(a, b);

  Matrix fits(5, 40);
  const Matrix sharer = fits;  // a view of the same storage
  multLowerTriangularInto(a, b, fits);
  EXPECT_EQ(fits.data(), sharer.data());
  EXPECT_EQ(bitsOf(sharer(4, 39)), bitsOf(expected(4, 39)));

  Matrix wrongShape(3, 3);
  const Matrix oldStorage = wrongShape;
  multLowerTriangularInto(a, b, wrongShape);
  ASSERT_EQ(wrongShape.rows(), 5);
  ASSERT_EQ(wrongShape.columns(), 40);
  EXPECT_NE(wrongShape.data(), oldStorage.data());

  Matrix wide(40, 5);
  Matrix strided = wide.transpose(blitz::secondDim, blitz::firstDim);
  multLowerTriangularInto(a, b, strided);
  EXPECT_EQ(strided.stride(1), 1);
  for (const Matrix* y : {&wrongShape, &strided})
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 40; j++) ASSERT_EQ(bitsOf((*y)(i, j)), bitsOf(expected(i, j)));
}

}  // namespace
