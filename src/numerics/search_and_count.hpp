// Searching a sorted vector, and counting.
#pragma once

#include "numerics/arrays.hpp"

// For an ascending v: the last j with v[j] <= x, -1 below v[0]. For a
// descending v: the last j with v[j] > x. x equal to v[0] gives 0 and x equal
// to the last element gives n-1. v must hold at least one element.
int bisectionSearch(const Vector& v, double x);
// True when every element equals the first (so also for fewer than two
// elements). A value that is not a number equals nothing.
bool allValuesEqual(const Vector& v);
// n over k as a product of double quotients, rounded; k <= 0 gives 1.
int binomialCoefficient(int n, int k);
