// Power sums of one variable's values: the raw moments' work, vectorised
// across scenarios without changing a bit.
#pragma once

#include "numerics/simd/kernels.hpp"

// sums[j-1] = the sum over s = 0 .. n-1, in that order and from +0.0, of
// w[s] * v[s]^j (w null: of v[s]^j) for j = 1 .. k, where v[s]^j is the
// running product v[s], v[s]*v[s], (v[s]*v[s])*v[s], ... For k of 4 and 12
// the given build's vector kernels run (the same bits in every build); other
// k take plain loops in groups of four orders.
void powerSums(const double* v, const double* w, int n, int k, double* sums,
               const Kernels& kernels = activeKernels());
