// The rank order against a plain stable sort by the stated rule, for both
// the comparison and the radix sort, at several thread counts.
#include "numerics/rank_order.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Stable by index: ascending values, -0 equal to +0, NaNs last.
std::vector<int> referenceOrder(const std::vector<double>& v) {
  std::vector<int> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const double x = v[a], y = v[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return order;
}

// Values with many ties, both zeros, infinities and NaNs of both signs.
std::vector<double> awkwardSample(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 9);
  std::normal_distribution<double> normal;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(n);
  for (double& x : v) {
    switch (pick(gen)) {
      case 0:
        x = 0.0;
        break;
      case 1:
        x = -0.0;
        break;
      case 2:
        x = std::round(normal(gen) * 3) / 4;
        break;  // ties
      case 3:
        x = pick(gen) < 5 ? inf : -inf;
        break;
      case 4:
        x = pick(gen) < 5 ? nan : -nan;
        break;
      default:
        x = normal(gen) * std::pow(10.0, pick(gen) - 5);
    }
  }
  return v;
}

TEST(RankOrder, IsTheStableOrderOfTheRuleAtEverySizeAndThreadCount) {
  const int saved = omp_get_max_threads();
  // Below, at and above the switch to the radix sort, and large enough for
  // the threaded sample sort.
  for (int n : {0, 1, 2, 3, 255, 256, 257, 5000, 300000}) {
    const std::vector<double> v = awkwardSample(n, n + 11);
    const std::vector<int> expected = referenceOrder(v);
    for (int threads : {1, 2, 7}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(ascendingOrder(v.data(), n), expected) << "n " << n << " threads " << threads;
    }
  }
  omp_set_num_threads(saved);
}

// Values that only their lower bits tell apart: the upper halves of their
// keys are equal in long groups, whose order the lower halves decide (for
// both signs, ties among them), beside values that repeat exactly.
TEST(RankOrder, ValuesThatDifferOnlyInTheirLowerBitsRankByThem) {
  const int saved = omp_get_max_threads();
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> low(0, 1 << 20);
  std::uniform_int_distribution<int> pick(0, 5);
  for (int n : {300, 5000, 40000}) {
    std::vector<double> v(n);
    for (double& x : v) {
      const double sign = pick(gen) < 3 ? 1 : -1;
      switch (pick(gen)) {
        case 0:
          x = sign * 0.75;  // exact repeats
          break;
        case 1:
          x = sign * std::ldexp(1.0 + std::ldexp(low(gen) % 7, -45), pick(gen) % 2);
          break;
        default:
          x = sign * (1.0 + std::ldexp(low(gen), -50));
      }
    }
    const std::vector<int> expected = referenceOrder(v);
    for (int threads : {1, 2, 7}) {
      omp_set_num_threads(threads);
      EXPECT_EQ(ascendingOrder(v.data(), n), expected) << "n " << n << " threads " << threads;
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
