// Every vector kernel through its plain build and through the build this
// processor picks, on the same inputs: the same bits. On a processor with
// AVX2 this runs the AVX2 build beside the SSE2 one; elsewhere both calls
// take the plain build and the test still checks it against the plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numerics/kernels.hpp"
#include "numerics/power_sums.hpp"
#include "support/exact.hpp"

namespace {

// The shapes are compared first, so the loops never index outside b. Comparing bits tells -0 from
// +0 and lets a NaN match an identical NaN, which == would not. A failed assertion leaves only
// this helper, and the calling test goes on.
void expectSameBits(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (int i = 0; i < a.rows(); i++)
    for (int j = 0; j < a.columns(); j++)
      ASSERT_EQ(bitsOf(a(i, j)), bitsOf(b(i, j))) << "(" << i << ", " << j << ")";
}

void expectSameBits(const Vector& a, const Vector& b) {
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < static_cast<int>(a.size()); i++) ASSERT_EQ(bitsOf(a(i)), bitsOf(b(i))) << i;
}

// The two options differ in their last member alone, so any difference in the results comes from
// the choice of build.
const KernelOptions plainBuild = {1, 0, true};
const KernelOptions pickedBuild = {1, 0, false};
// Sizes that end inside a vector of two and of four lanes, and inside a chunk.
const int rowCounts[] = {1, 3, 9, 14};
// With four lanes, 6 leaves two values over, 13 leaves one and 515 leaves three, so the code for
// the remainder runs at each of these lengths.
const int scenarioCounts[] = {1, 3, 4, 6, 13, 515};

TEST(VectorBuilds, CorrelationKernelsGiveTheSameBits) {
  for (int n : rowCounts) {
    for (int nmbScen : scenarioCounts) {
      SCOPED_TRACE(testing::Message() << "N " << n << " S " << nmbScen);
      const Matrix x = awkwardValues(n, nmbScen, 31 * n + nmbScen);
      Vector weights(nmbScen);
      // The weights cycle through five sizes and need not add up to 1: for 6 scenarios they are
      // 1/18 to 5/18 and 1/18 again, 16/18 in all. A null pointer in the list below stands for the
      // unweighted call.
      for (int s = 0; s < nmbScen; s++) weights(s) = (s % 5 + 1) / (3.0 * nmbScen);
      const Vector* const weightings[] = {nullptr, &weights};
      for (const Vector* w : weightings) {
        Vector sumPlain, sumSqPlain, sumPicked, sumSqPicked;
        rowMomentSums(x, n, nmbScen, w, sumPlain, sumSqPlain, plainBuild);
        rowMomentSums(x, n, nmbScen, w, sumPicked, sumSqPicked, pickedBuild);
        expectSameBits(sumPlain, sumPicked);
        expectSameBits(sumSqPlain, sumSqPicked);

        Matrix productsPlain(n, n), productsPicked(n, n);
        // A new matrix holds arbitrary values, and the whole of it is compared, including entries
        // a kernel may leave alone, so both start from zero.
        productsPlain = 0;
        productsPicked = 0;
        rowProductSums(x, n, nmbScen, w, productsPlain, nullptr, nullptr, plainBuild);
        rowProductSums(x, n, nmbScen, w, productsPicked, nullptr, nullptr, pickedBuild);
        expectSameBits(productsPlain, productsPicked);
      }

      Vector mean(n), stDev(n);
      for (int i = 0; i < n; i++) {
        mean(i) = 0.1 * i - 0.3;
        // The deviations start at 1/3 and grow with i, so no row is divided by zero, and most
        // divisions round.
        stDev(i) = 1.0 / 3 + i;
      }
      // Rows are standardised in place, and copying a Blitz array shares its storage. Without
      // copy() both builds would work on x itself, the second on the output of the first.
      Matrix standardPlain = x.copy(), standardPicked = x.copy();
      standardiseRows(standardPlain, n, nmbScen, mean, stDev, plainBuild);
      standardiseRows(standardPicked, n, nmbScen, mean, stDev, pickedBuild);
      expectSameBits(standardPlain, standardPicked);

      Matrix lower = awkwardValues(n, n, 7 * n);
      Matrix productPlain(n, nmbScen), productPicked(n, nmbScen);
      lowerTriangularProduct(lower, x, productPlain, plainBuild);
      lowerTriangularProduct(lower, x, productPicked, pickedBuild);
      expectSameBits(productPlain, productPicked);
    }
  }
}

// The running power products summed in order, as the contract states.
std::vector<double> referencePowerSums(const std::vector<double>& v, const std::vector<double>* w,
                                       int k) {
  std::vector<double> sums(k, 0.0);
  for (std::size_t s = 0; s < v.size(); s++) {
    // p is the running power and is never weighted itself: for v[s] = 3 it is 3, 9, 27, and the
    // weight enters only the term added. Weighting p, or using pow, would round differently and
    // break the comparison of bits.
    double p = v[s];
    for (int j = 0; j < k; j++) {
      if (j > 0) p *= v[s];
      sums[j] += w != nullptr ? (*w)[s] * p : p;
    }
  }
  return sums;
}

TEST(VectorBuilds, PowerSumsGiveTheSameBitsAsEachOtherAndAsThePlainLoop) {
  for (int n : {0, 1, 3, 4, 5, 8, 11, 1001}) {
    // The matrix keeps at least one column, so a length of 0 still has valid input; the loop below
    // then copies nothing.
    const Matrix row = awkwardValues(1, std::max(n, 1), 5 + n);
    std::vector<double> v(n), weights(n);
    for (int s = 0; s < n; s++) {
      v[s] = row(0, s) / 1e5;  // powers up to 12 stay finite
      weights[s] = (s % 3 + 1) / (2.0 * n);
    }
    // The casts give both entries one type, which the braced list needs to be deduced.
    for (const std::vector<double>* w : {static_cast<const std::vector<double>*>(nullptr),
                                         static_cast<const std::vector<double>*>(&weights)}) {
      for (int k : {4, 12, 3, 7}) {
        SCOPED_TRACE(testing::Message()
                     << "S " << n << " k " << k << " weighted " << (w != nullptr));
        const std::vector<double> expected = referencePowerSums(v, w, k);
        // The fill of -1 shows that powerSums sets its results and does not add to them; at length
        // 0 it must still write +0.0 for each order.
        std::vector<double> plain(k, -1.0), picked(k, -1.0);
        const double* weightData = w != nullptr ? w->data() : nullptr;
        powerSums(v.data(), weightData, n, k, plain.data(), true);
        powerSums(v.data(), weightData, n, k, picked.data(), false);
        for (int j = 0; j < k; j++) {
          EXPECT_EQ(bitsOf(plain[j]), bitsOf(picked[j])) << "order " << j + 1;
          EXPECT_EQ(bitsOf(plain[j]), bitsOf(expected[j])) << "order " << j + 1;
        }
      }
    }
  }
}

}  // namespace
