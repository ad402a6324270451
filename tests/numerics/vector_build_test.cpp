// Every vector kernel through every build this processor runs, on the same
// inputs: the same bits as the plain build and as plain loops. On a processor
// with AVX2 this runs the AVX2 build beside the SSE2 one; elsewhere only the
// plain build, which the test still checks against the plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "numerics/kernels.hpp"
#include "numerics/power_sums.hpp"
#include "numerics/simd/kernels.hpp"
#include "support/exact.hpp"

namespace {

// Holds each vector build to bit equality with a reference. Each kernel test draws deterministic
// inputs, runs a kernel through the builds from runnableKernels(), and compares the bits with the
// plain build's output, with a scalar loop or formula, or with both. Comparing bits rather than
// values tells +0.0 from -0.0 and lets no rounding difference pass. Output buffers are often
// prefilled with a marker, so a missing write or one outside the requested range shows. One
// further test checks the list of builds itself, on which the other tests depend.
void expectSameBits(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (int i = 0; i < a.rows(); i++)
    for (int j = 0; j < a.columns(); j++)
      ASSERT_EQ(bitsOf(a(i, j)), bitsOf(b(i, j))) << "(" << i << ", " << j << ")";
}

// A failed ASSERT here returns from this helper only; the calling test runs on to its next
// comparison.
void expectSameBits(const Vector& a, const Vector& b) {
  ASSERT_EQ(a.size(), b.size());
  for (int i = 0; i < static_cast<int>(a.size()); i++) ASSERT_EQ(bitsOf(a(i)), bitsOf(b(i))) << i;
}

const KernelOptions plainBuild = {1, 0, &plainKernels()};
// Sizes that end inside a vector of two and of four lanes, and inside a chunk.
const int rowCounts[] = {1, 3, 9, 14};
// With four lanes, 515 leaves three scenarios over, 6 leaves two and 13 leaves one; 1 and 3 never
// fill such a vector.
const int scenarioCounts[] = {1, 3, 4, 6, 13, 515};

TEST(VectorBuilds, CorrelationKernelsGiveTheSameBits) {
  for (const Kernels* build : runnableKernels()) {
    // Differs from plainBuild in the build alone, so a difference in bits comes from the kernels.
    const KernelOptions pickedBuild = {1, 0, build};
    for (int n : rowCounts) {
      for (int nmbScen : scenarioCounts) {
        SCOPED_TRACE(testing::Message() << build->name << " N " << n << " S " << nmbScen);
        const Matrix x = awkwardValues(n, nmbScen, 31 * n + nmbScen);
        Vector weights(nmbScen);
        // Uneven weights that mostly round: for three scenarios 1/9, 2/9 and 3/9. They need not
        // sum to one.
        for (int s = 0; s < nmbScen; s++) weights(s) = (s % 5 + 1) / (3.0 * nmbScen);
        const Vector* const weightings[] = {nullptr, &weights};
        for (const Vector* w : weightings) {
          Vector sumPlain, sumSqPlain, sumPicked, sumSqPicked;
          rowMomentSums(x, n, nmbScen, w, sumPlain, sumSqPlain, plainBuild);
          rowMomentSums(x, n, nmbScen, w, sumPicked, sumSqPicked, pickedBuild);
          expectSameBits(sumPlain, sumPicked);
          expectSameBits(sumSqPlain, sumSqPicked);

          Matrix productsPlain(n, n), productsPicked(n, n);
          // Both matrices start from the same zeros, so entries that neither build writes still
          // compare equal.
          productsPlain = 0;
          productsPicked = 0;
          rowProductSums(x, n, nmbScen, w, productsPlain, nullptr, nullptr, plainBuild);
          rowProductSums(x, n, nmbScen, w, productsPicked, nullptr, nullptr, pickedBuild);
          expectSameBits(productsPlain, productsPicked);
        }

        Vector mean(n), stDev(n);
        for (int i = 0; i < n; i++) {
          // Made-up moments, not those of x: the kernel only has to apply what it is given. The
          // deviations start at 1/3, so no division is by zero.
          mean(i) = 0.1 * i - 0.3;
          stDev(i) = 1.0 / 3 + i;
        }
        // Standardising overwrites its matrix, and x is still needed for the quotients below and
        // for the triangular product.
        Matrix standardPlain = x.copy(), standardPicked = x.copy();
        standardiseRows(standardPlain, n, nmbScen, mean, stDev, plainBuild);
        standardiseRows(standardPicked, n, nmbScen, mean, stDev, pickedBuild);
        expectSameBits(standardPlain, standardPicked);
        // Subtract, then divide: multiplying by a reciprocal of the deviation would round
        // differently and fail here.
        for (int i = 0; i < n; i++)
          for (int s = 0; s < nmbScen; s++)
            ASSERT_EQ(bitsOf(standardPicked(i, s)), bitsOf((x(i, s) - mean(i)) / stDev(i)));

        // The entries above the diagonal are filled too, not zero, so a build that alone took them
        // into its sums would give other bits.
        Matrix lower = awkwardValues(n, n, 7 * n);
        Matrix productPlain(n, nmbScen), productPicked(n, nmbScen);
        lowerTriangularProduct(lower, x, productPlain, plainBuild);
        lowerTriangularProduct(lower, x, productPicked, pickedBuild);
        expectSameBits(productPlain, productPicked);
      }
    }
  }
}

// The running power products summed in order, as the contract states.
std::vector<double> referencePowerSums(const std::vector<double>& v, const std::vector<double>* w,
                                       int k) {
  std::vector<double> sums(k, 0.0);
  for (std::size_t s = 0; s < v.size(); s++) {
    // p carries the unweighted power from one order to the next, and the weight enters only as a
    // term is added. For a value of 2 and k = 3, p runs through 2, 4, 8, so sums[j] holds power j
    // + 1.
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
    // At least one column is drawn even for n = 0, where v and weights stay empty and the expected
    // sums are all +0.0.
    const Matrix row = awkwardValues(1, std::max(n, 1), 5 + n);
    std::vector<double> v(n), weights(n);
    for (int s = 0; s < n; s++) {
      v[s] = row(0, s) / 1e5;  // powers up to 12 stay finite
      weights[s] = (s % 3 + 1) / (2.0 * n);
    }
    // The casts give both entries one type; a bare nullptr beside &weights would leave the list's
    // type undeducible.
    for (const std::vector<double>* w : {static_cast<const std::vector<double>*>(nullptr),
                                         static_cast<const std::vector<double>*>(&weights)}) {
      for (int k : {4, 12, 3, 7}) {
        SCOPED_TRACE(testing::Message()
                     << "S " << n << " k " << k << " weighted " << (w != nullptr));
        const std::vector<double> expected = referencePowerSums(v, w, k);
        const double* weightData = w != nullptr ? w->data() : nullptr;
        for (const Kernels* build : runnableKernels()) {
          // Starting from -1 shows whether powerSums sets its results or adds to what was there,
          // also for n = 0.
          std::vector<double> sums(k, -1.0);
          powerSums(v.data(), weightData, n, k, sums.data(), *build);
          for (int j = 0; j < k; j++)
            EXPECT_EQ(bitsOf(sums[j]), bitsOf(expected[j])) << build->name << " order " << j + 1;
        }
      }
    }
  }
}

TEST(VectorBuilds, TheAvx2BuildRunsWhereTheProcessorHasIt) {
  // Else the tests of this file would compare the plain build with itself.
  const std::vector<const Kernels*> builds = runnableKernels();
  // Stops the test here, since front() and back() on an empty vector are undefined.
  ASSERT_FALSE(builds.empty());
  EXPECT_EQ(builds.front(), &plainKernels());
  EXPECT_EQ(builds.back(), &activeKernels());
#if defined(__x86_64__) && !defined(QELGEN_NO_VECTOR_KERNELS)
  // Asked of the processor at run time, so one binary expects different lists on different
  // machines.
  const bool expectAvx2 = __builtin_cpu_supports("avx2");
#else
  const bool expectAvx2 = false;
#endif
  EXPECT_EQ(avx2Kernels() != nullptr, expectAvx2);
  // With AVX2 the plain build comes first and the active one last; without it, the single entry
  // must be both.
  EXPECT_EQ(builds.size(), expectAvx2 ? 2u : 1u);
}

// MT19937's regeneration as it is usually written: one word at a time, the
// indices modulo the state's size.
std::vector<unsigned int> referenceRegeneration(std::vector<unsigned int> w) {
  const int n = twisterWords;
  for (int i = 0; i < n; i++) {
    // Joins the top bit of one word to the low 31 bits of the next; the modulo pairs the last word
    // with word 0, by then already regenerated.
    const unsigned int y = (w[i] & 0x80000000u) | (w[(i + 1) % n] & 0x7fffffffu);
    // The update is in place, so order matters: with 624 words, from i = 227 on, the word 397
    // places ahead wraps round to one already replaced in this pass.
    w[i] = w[(i + 397) % n] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908b0dfu : 0u);
  }
  return w;
}

// Each step works on the bits the step before left, so their order is fixed. A word depends on no
// other word, which lets any count be checked.
unsigned int referenceTempering(unsigned int y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  return y ^ (y >> 18);
}

TEST(VectorBuilds, TwisterLoopsGiveTheSequentialWords) {
  std::mt19937 source(17);
  std::vector<unsigned int> words(twisterWords);
  // The outputs serve as arbitrary state words, not as the generator's own state. The cast is
  // there because the result type may be wider than 32 bits.
  for (unsigned int& word : words) word = static_cast<unsigned int>(source());
  // Three generations: each takes words of the one before.
  std::vector<unsigned int> expected = words;
  for (const Kernels* build : runnableKernels()) {
    SCOPED_TRACE(build->name);
    // Each build starts again from the same words, and state and want then advance together.
    std::vector<unsigned int> state = words;
    std::vector<unsigned int> want = words;
    for (int generation = 0; generation < 3; generation++) {
      build->regenerateState(state.data());
      want = referenceRegeneration(want);
      ASSERT_EQ(state, want) << "generation " << generation;
    }
    for (const int count : {0, 1, 7, 8, 9, twisterWords}) {
      // The extra element leaves a marker to check even when count is the whole state.
      std::vector<unsigned int> out(twisterWords + 1, 0xdeadbeefu);
      build->temperWords(state.data(), out.data(), count);
      for (int k = 0; k < count; k++) ASSERT_EQ(out[k], referenceTempering(state[k])) << k;
      // No word past count is written.
      for (int k = count; k <= twisterWords; k++) ASSERT_EQ(out[k], 0xdeadbeefu) << k;
    }
  }
}

TEST(VectorBuilds, RankProbabilitiesGiveTheStatedQuotients) {
  for (const Kernels* build : runnableKernels()) {
    for (const int n : {1, 2, 3, 5, 8, 13, 100}) {
      // A permutation of the scenarios: rank r goes to scenario rank[r].
      std::vector<int> rank(n);
      // 7 shares no factor with any n listed, so each scenario appears once: n = 5 gives 3, 0, 2,
      // 4, 1.
      for (int r = 0; r < n; r++) rank[r] = (7 * r + 3) % n;
      if (n % 7 == 0) std::reverse(rank.begin(), rank.end());
      for (const bool extremes : {false, true}) {
        // The whole range and a part that starts and ends inside a vector.
        for (const std::pair<int, int>& range :
             {std::make_pair(0, n), std::make_pair(n / 3, n - 1)}) {
          SCOPED_TRACE(testing::Message() << build->name << " n " << n << " extremes " << extremes
                                          << " ranks " << range.first << ".." << range.second);
          // Scenarios whose rank lies outside the range must keep -1. For n = 8 the partial range
          // covers ranks 2 to 6; for n = 1 it is empty.
          std::vector<double> out(n, -1.0);
          build->rankProbs(rank.data(), n, extremes, out.data(), range.first, range.second);
          std::vector<double> want(n, -1.0);
          // With extremes the ranks spread from 0 to 1, otherwise they sit at midpoints: rank 3 of
          // 5 gives 3/4 or 3.5/5. A single scenario with extremes gets 0.5, avoiding 0/0.
          for (int r = range.first; r < range.second; r++)
            want[rank[r]] =
                extremes ? (n > 1 ? static_cast<double>(r) / (n - 1) : 0.5) : (r + 0.5) / n;
          for (int s = 0; s < n; s++)
            ASSERT_EQ(bitsOf(out[s]), bitsOf(want[s])) << "scenario " << s;
        }
      }
    }
  }
}

TEST(VectorBuilds, SegmentCdfsGiveTheSegmentFormulasBits) {
  // Uneven gaps, tiny ones among them, so that the quotient rounds.
  std::vector<double> sorted = {-3.0, -1.25, -1.2499999999, -0.1, 0.0, 1e-9, 0.7, 2.5, 11.0};
  const int points = sorted.size();
  std::vector<int> lo;
  std::vector<double> value;
  for (int k = 0; k < 41; k++) {
    // 5 and the 8 segments share no factor, so every eight steps visit each segment once: 0, 5, 2,
    // 7, 4, 1, 6, 3. The largest is 7, so lo + 1 stays a valid index.
    const int segment = (5 * k) % (points - 1);
    // The fractional part lies in [0, 1), which places the value within its segment.
    const double share = std::fmod(0.6180339887 * (k + 1), 1.0);
    lo.push_back(segment);
    value.push_back(sorted[segment] + share * (sorted[segment + 1] - sorted[segment]));
  }
  for (const Kernels* build : runnableKernels()) {
    for (const int count : {0, 3, 4, 5, 41}) {
      SCOPED_TRACE(testing::Message() << build->name << " count " << count);
      std::vector<double> result(lo.size(), -1.0);
      build->segmentCdfs(sorted.data(), points, lo.data(), value.data(), result.data(), count);
      // Runs over all 41 results, not just count, so that writes past count are caught by the -1
      // left there.
      for (int i = 0; i < static_cast<int>(lo.size()); i++) {
        const double want =
            i < count ? segmentCdfValue(sorted.data(), points, lo[i], lo[i] + 1, value[i]) : -1.0;
        ASSERT_EQ(bitsOf(result[i]), bitsOf(want)) << i;
      }
    }
  }
}

}  // namespace
