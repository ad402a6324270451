// Dense linear algebra: the Cholesky factor, the inverse of a lower-triangular
// matrix and its product with a general one.
#pragma once

#include "numerics/arrays.hpp"

// Lower triangular L with L * L^T = A, read from A's upper triangle and
// diagonal only. A pivot below tolerance fails with
// "ERROR: Cholesky failed, matrix not positive definite!". A pivot that is
// not a number is not below the tolerance and passes, on purpose: the test
// is "tolerance > pivot", and the NaN then runs through the factor into the
// entries that depend on it. Callers that must not see one check first.
Matrix cholesky(const Matrix& A, double tolerance);
// The same factorisation for a matrix that may fail without ending the
// program: false when a pivot is below tolerance (factor is then left as it
// was), else true with the factor in factor, newly allocated.
bool tryCholesky(const Matrix& A, double tolerance, Matrix& factor);
// What cholesky does with a matrix that is not positive definite: writes
// "ERROR: Cholesky failed, matrix not positive definite!" and fails.
[[noreturn]] void failNotPositiveDefinite();
// Inverse of a lower-triangular matrix, by back substitution, row by row.
Matrix invertLowerTriangular(const Matrix& L);
// A times B for a lower-triangular A (its upper triangle is never read); B has
// at least as many rows as A.
Matrix multLowerTriangular(const Matrix& A, const Matrix& B);
// The same into Y, written in place when it is already m by q with adjacent
// elements in each row and reallocated otherwise. Y must not overlap A or B.
void multLowerTriangularInto(const Matrix& A, const Matrix& B, Matrix& Y);
// B becomes A times B, in place when B's rows hold adjacent elements (B then
// keeps its storage), through a copy otherwise. B has A's row count.
void multLowerTriangularInPlace(const Matrix& A, Matrix& B);
