// Comparing results bit for bit: the bits of a double, and the triangular
// matrix product summed in its stated order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "numerics/functions.hpp"

inline std::uint64_t bitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

inline double fromBits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// The triangular product, Y(i,j) from +0.0 over k = 0 .. i in order.
inline Matrix referenceLowerProduct(const Matrix& a, const Matrix& b) {
  Matrix y(a.rows(), b.columns());
  for (int i = 0; i < a.rows(); i++) {
    for (int j = 0; j < b.columns(); j++) {
      y(i, j) = 0;
      for (int k = 0; k <= i; k++) y(i, j) += a(i, k) * b(k, j);
    }
  }
  return y;
}

// Values over many orders of magnitude, so that summing in another order
// changes the rounding of most sums.
inline Matrix awkwardValues(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-6, 6);
  Matrix x(rows, cols);
  for (int i = 0; i < rows; i++)
    for (int s = 0; s < cols; s++) x(i, s) = normal(gen) * std::pow(10.0, exponent(gen));
  return x;
}
