// The element-block map: every element once, computed as a plain loop would,
// at any thread count; the failure a plain loop meets first is the one kept.
#include "numerics/element_blocks.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "support/exact.hpp"
#include "support/thread_count.hpp"

namespace {

class ElementBlocks : public test_support::ThreadCountTest {};

TEST_P(ElementBlocks, BlocksCoverEveryElementOnce) {
  for (int n : {0, 1, 7, 1000, 100003}) {
    std::vector<std::atomic<int>> visits(n);
    // A cost that is worth threads for the larger sizes.
    forEachBlock(n, 1000, [&](int begin, int end) {
      ASSERT_LE(0, begin);
      ASSERT_LE(begin, end);
      ASSERT_LE(end, n);
      for (int i = begin; i < end; i++) visits[i]++;
    });
    for (int i = 0; i < n; i++) ASSERT_EQ(visits[i].load(), 1) << "n " << n << " element " << i;
  }
}

double element(double v) { return std::exp(v / 1e3) / 3; }

// The map of every other element of values: a view that is not contiguous.
std::vector<double> mapEveryOther(const Vector& values) {
  const Vector view = values(blitz::Range(0, 2 * ((values.size() - 1) / 2), 2));
  const Vector mapped = mapElements(view, 1000, element);
  return std::vector<double>(mapped.begin(), mapped.end());
}

TEST_P(ElementBlocks, MapGivesThePlainLoopsBitsFromAStridedView) {
  const int n = 50001;
  Vector both(2 * n);
  for (int s = 0; s < n; s++) {
    both(2 * s) = std::sin(s * 0.37) * 1e3;
    both(2 * s + 1) = -1;
  }
  const std::vector<double> y = mapEveryOther(both);
  ASSERT_EQ(static_cast<int>(y.size()), n);
  for (int s = 0; s < n; s++) ASSERT_EQ(bitsOf(y[s]), bitsOf(element(both(2 * s)))) << s;
}

TEST_P(ElementBlocks, FirstFailureKeepsTheLowestElementWhateverTheOrder) {
  FirstFailure failure;
  EXPECT_FALSE(failure.failed());
  const int n = 100000;
  forEachBlock(n, 1000, [&](int begin, int end) {
    for (int i = begin; i < end; i++)
      if (i % 9973 == 4242) failure.record(i, "element " + std::to_string(i));
  });
  ASSERT_TRUE(failure.failed());
  EXPECT_EQ(failure.index(), 4242);
  EXPECT_EQ(failure.message(), "element 4242");
}

INSTANTIATE_TEST_SUITE_P(Threads, ElementBlocks, ::testing::Values(1, 2, 7),
                         [](const ::testing::TestParamInfo<int>& threads) {
                           return "threads" + std::to_string(threads.param);
                         });

}  // namespace
