// Vectors from literal lists, and their comparison.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "numerics/functions.hpp"

// Sizes the result from the list first, then fills it by index, keeping the list's order.
inline Vector vec(const std::vector<double>& v) {
  Vector out(static_cast<int>(v.size()));
  for (size_t i = 0; i < v.size(); i++) out(i) = v[i];
  return out;
}

inline void expectVectorNear(const Vector& actual, const std::vector<double>& expected,
                             double tol) {
  // A size mismatch ends this helper before the loop can index past the shorter vector, but the
  // calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_NEAR(actual(i), expected[i], tol) << "element " << i;
}
