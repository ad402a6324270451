/*
 * Factors a matrix into a lower triangle, inverts such a triangle and multiplies it with a general
 * matrix. The factorisation and the inverse are computed here; the products only settle where the
 * result is stored and leave the arithmetic to lowerTriangularProduct.
 */
#include <cmath>
#include <iostream>

#include "numerics/functions.hpp"
#include "numerics/kernels.hpp"
#include "numerics/parallel.hpp"

Matrix cholesky(const Matrix& A, double tolerance) {
  Matrix L;
  if (!tryCholesky(A, tolerance, L)) failNotPositiveDefinite();
  return L;
}

bool tryCholesky(const Matrix& A, double tolerance, Matrix& factor) {
  const int n = A.rows();
  Matrix L(n, n);
  for (int i = 0; i < n; i++) {
    for (int j = i; j < n; j++) {
      double f = A(i, j);
      // Column i needs only the finished columns k < i. For A = [4 2; 2 5], L(0,0) = 2, L(1,0) = 2
      // / 2 = 1 and the last pivot is 5 - 1 * 1 = 4, so L(1,1) = 2.
      for (int k = 0; k < i; k++) f -= L(j, k) * L(i, k);
      if (j == i) {
        if (tolerance > f) return false;
        L(i, i) = std::sqrt(f);
      } else {
        L(j, i) = f / L(i, i);
      }
    }
    for (int j = i + 1; j < n; j++) L(i, j) = 0;
  }
  factor.reference(L);
  return true;
}

void failNotPositiveDefinite() {
  throw Failure(std::string("ERROR: Cholesky failed, matrix not positive definite!\n"));
}

Matrix invertLowerTriangular(const Matrix& L) {
  const int n = L.rows();
  Matrix X(n, n);
  // Row g of X solves L^T x = e_g; the rows are independent of each other.
  parallelFor(n, static_cast<long long>(n) * n * n / 2, [&](int g) {
    // Runs downwards because entry i needs every entry j > i of the same row.
    for (int i = n - 1; i >= 0; i--) {
      X(g, i) = (i == g) ? 1.0 : 0.0;
      for (int j = i + 1; j < n; j++) X(g, i) = X(g, i) - L(j, i) * X(g, j);
      X(g, i) = X(g, i) / L(i, i);
    }
  });
  return X;
}

Matrix multLowerTriangular(const Matrix& A, const Matrix& B) {
  Matrix Y;
  multLowerTriangularInto(A, B, Y);
  return Y;
}

void multLowerTriangularInto(const Matrix& A, const Matrix& B, Matrix& Y) {
  const int m = A.rows();
  const int q = B.columns();
  // The kernel writes rows of adjacent elements; anything else gets fresh
  // storage of the right shape.
  if (Y.rows() != m || Y.columns() != q || (q > 1 && Y.stride(1) != 1)) Y.reference(Matrix(m, q));
  lowerTriangularProduct(A, B, Y);
}

void multLowerTriangularInPlace(const Matrix& A, Matrix& B) {
  // With one column at most, no row has neighbouring elements, so the stride does not matter.
  if (B.columns() <= 1 || B.stride(1) == 1) {
    lowerTriangularProduct(A, B, B);
    return;
  }
  Matrix product;
  multLowerTriangularInto(A, B, product);
  B = product;
}
