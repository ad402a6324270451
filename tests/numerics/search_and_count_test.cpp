// The bisection search, the equal-values test and the binomial coefficient.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "numerics/functions.hpp"
#include "support/vectors.hpp"

namespace {

TEST(BisectionSearch, FindsTheCellInAscendingAndDescendingVectors) {
  struct Case {
    std::vector<double> v;
    double x;
    int expected;
  };
  // Ascending, cell i holds v[i] <= x < v[i+1], and among equal elements the last one counts: 2 in
  // {1, 2, 2, 3} gives 2. Descending, an inner element belongs to the cell before it, so 2 in {3,
  // 2, 1} gives 0. An x equal to the first or last element gives that end's index; -1 means before
  // the first.
  const std::vector<Case> cases = {
      {{1, 2, 3}, 0.5, -1}, {{1, 2, 3}, 1, 0},
      {{1, 2, 3}, 1.5, 0},  {{1, 2, 3}, 2, 1},
      {{1, 2, 3}, 2.5, 1},  {{1, 2, 3}, 3, 2},
      {{1, 2, 3}, 7, 2},    {{3, 2, 1}, 4, -1},
      {{3, 2, 1}, 3, 0},    {{3, 2, 1}, 2.5, 0},
      {{3, 2, 1}, 2, 0},    {{3, 2, 1}, 1.5, 1},
      {{3, 2, 1}, 1, 2},    {{3, 2, 1}, 0.5, 2},
      {{5}, 4, -1},         {{5}, 5, 0},
      {{5}, 6, 0},          {{2, 2, 2}, 2, 0},
      {{1, 2, 2, 3}, 2, 2}, {{0, 0.25, 0.5, 0.75, 1}, 0.6, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bisectionSearch(vec(c.v), c.x), c.expected) << "x = " << c.x << ", first " << c.v[0];
}

TEST(AllValuesEqual, OnlyWhenEveryElementEqualsTheFirst) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> v;
    bool expected;
  };
  // A single NaN passes because it has no other element to match, but two NaNs fail since NaN
  // equals nothing. The zeros compare equal despite their signs.
  const std::vector<Case> cases = {
      {{}, true},          {{4}, true},        {{nan}, true},        {{2, 2, 2}, true},
      {{0.0, -0.0}, true}, {{2, 2, 3}, false}, {{3, 2, 2}, false},   {{1, 1 + 1e-15}, false},
      {{nan, nan}, false}, {{2, nan}, false},  {{nan, 2, 2}, false},
  };
  for (std::size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(allValuesEqual(vec(cases[i].v)), cases[i].expected) << "case " << i;
}

TEST(BinomialCoefficient, KnownValues) {
  struct Case {
    int n, k, expected;
  };
  // A k of zero or less gives 1, and a k above n gives 0.
  const Case cases[] = {{5, 2, 10}, {4, 0, 1}, {10, 3, 120}, {3, 5, 0},
                        {4, -1, 1}, {4, 4, 1}, {0, 0, 1},    {1, 2, 0}};
  for (const Case& c : cases) EXPECT_EQ(binomialCoefficient(c.n, c.k), c.expected) << c.n << c.k;
}

TEST(BinomialCoefficient, AgreesWithPascalsTriangle) {
  std::vector<long long> row = {1};
  for (int n = 0; n <= 30; n++) {
    for (int k = 0; k <= n; k++) ASSERT_EQ(binomialCoefficient(n, k), row[k]) << n << " " << k;
    // The new row starts as all ones, which leaves its ends right; 1 2 1 becomes 1 3 3 1.
    std::vector<long long> next(n + 2, 1);
    for (int k = 1; k <= n; k++) next[k] = row[k - 1] + row[k];
    row = next;
  }
}

}  // namespace
