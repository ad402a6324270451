#include "numerics/power_sums.hpp"

#include <algorithm>

namespace {

// The power sums of any k, in groups of at most four orders (each group runs its
// own power chain up to its highest order).
void powerSumsAnyOrder(const double* v, const double* w, int n, int k, double* sums) {
  for (int first = 0; first < k; first += 4) {
    const int count = std::min(4, k - first);
    for (int j = 0; j < count; j++) sums[first + j] = 0;
    for (int s = 0; s < n; s++) {
      double p = v[s];
      for (int j = 1; j <= first; j++) p *= v[s];
      for (int j = 0; j < count; j++) {
        if (j > 0) p *= v[s];
        sums[first + j] += w != nullptr ? w[s] * p : p;
      }
    }
  }
}

}  // namespace

void powerSums(const double* v, const double* w, int n, int k, double* sums,
               const Kernels& kernels) {
  switch (k) {
    case 4:
      kernels.powerSums4(v, w, n, sums);
      break;
    case 12:
      kernels.powerSums12(v, w, n, sums);
      break;
    default:
      powerSumsAnyOrder(v, w, n, k, sums);
  }
}
