// Sums over the scenarios of the rows of a scenario matrix (one row per
// variable, one column per scenario) and the standardisation of its rows:
// the O(N^2 S) work of the correlation structure.
//
// Every sum runs over the scenarios s = 0, 1, ..., S-1 in that order and
// starts from +0.0, so each result is bit for bit what the plain sequential
// loop gives. The kernels vectorise across rows and pairs of rows and split
// the rows and pairs between threads; neither changes a bit.
#pragma once

#include "numerics/functions.hpp"
#include "numerics/simd/kernels.hpp"

// How a kernel runs. The defaults decide by the size of the work and the
// processor; tests set them to exercise every path. Results never depend on
// them.
struct KernelOptions {
  int threads = 0;                   // 0: all of the OpenMP runtime's when worthThreads, else 1
  int chunkScenarios = 0;            // scenarios per chunk of the pair sums; 0: by size
  const Kernels* kernels = nullptr;  // the build of the vector kernels; null: activeKernels()
};

// For rows i = 0 .. nmbRows-1 of x, over the scenarios s = 0 .. nmbScen-1:
//   weights null:  sum(i) = sum of x(i,s),        sumSq(i) = sum of x(i,s) * x(i,s)
//   weights given: sum(i) = sum of w(s) * x(i,s), sumSq(i) = sum of w(s) * (x(i,s) * x(i,s))
// sum and sumSq are resized to nmbRows when their size differs. Rows of x
// need not be contiguous.
void rowMomentSums(const Matrix& x, int nmbRows, int nmbScen, const Vector* weights, Vector& sum,
                   Vector& sumSq, KernelOptions options = {});

// For every pair of rows j < i < nmbRows, over the scenarios s = 0 .. nmbScen-1:
//   weights null:  products(i,j) = sum of x(i,s) * x(j,s)
//   weights given: products(i,j) = sum of (w(s) * x(i,s)) * x(j,s)
// products is resized to nmbRows by nmbRows when its shape differs; elements
// (i,j) with j >= i are left as they are. When sum and sumSq are given, the
// row moment sums of rowMomentSums come from the same pass.
void rowProductSums(const Matrix& x, int nmbRows, int nmbScen, const Vector* weights,
                    Matrix& products, Vector* sum = nullptr, Vector* sumSq = nullptr,
                    KernelOptions options = {});

// x(i,s) = (x(i,s) - mean(i)) / stDev(i) for rows i = 0 .. nmbRows-1 and
// scenarios s = 0 .. nmbScen-1: subtract, then divide.
void standardiseRows(Matrix& x, int nmbRows, int nmbScen, const Vector& mean, const Vector& stDev,
                     KernelOptions options = {});

// Y = A B for a lower-triangular A (m by m; its upper triangle is never
// read) and a B of at least m rows and q columns: Y(i,j) = the sum over
// k = 0 .. i in ascending order of A(i,k) * B(k,j), from +0.0. Y must be m
// by q with adjacent elements in each row, and share no storage with A; it
// may be B itself (the same m rows, in place): each block of B's columns is
// copied before the products of those columns are written over it, and no
// other block reads them. Otherwise it shares no storage with B.
void lowerTriangularProduct(const Matrix& A, const Matrix& B, Matrix& Y,
                            KernelOptions options = {});

// to(i,s) = from(i,s) for rows i = 0 .. nmbRows-1 and s = 0 .. nmbScen-1.
void copyRows(const Matrix& from, Matrix& to, int nmbRows, int nmbScen, KernelOptions options = {});
