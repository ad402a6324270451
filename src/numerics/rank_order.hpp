// The rank order of a variable's values: which scenario holds the smallest
// value, the next, and so on. Large orders are found by a radix sort of the
// values' bits, split between threads by ranges of values (a sample sort);
// small ones by a comparison sort. Every way gives the same order.
#pragma once

#include <vector>

// order[r] = the scenario of rank r among v[0 .. n-1]: ascending values,
// equal values (-0 and +0 among them) by scenario index, values that are not
// numbers last, among themselves by index.
std::vector<int> ascendingOrder(const double* v, int n);
