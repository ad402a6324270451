#include "numerics/power_sums.hpp"

#include <algorithm>
#include <cstring>

#include "numerics/vector_build.hpp"

namespace {

// Sums over the scenarios, in order and from +0, of w[s] * v[s]^j for
// j = 1 .. K (w null: of v[s]^j), into sums[0 .. K-1]; K a multiple of 4. The
// powers are the running products v, v*v, (v*v)*v, ... of each value. Four
// scenarios at a time run their power chains side by side in vector lanes;
// the lanes are then exchanged so that each accumulator, four orders side by
// side, takes the scenarios one after the other.
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Index4 __attribute__((vector_size(32)));

// Lanes i0 .. i3 of the eight lanes of a followed by b.
#if defined(__clang__)
#define LANES(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define LANES(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, Index4{i0, i1, i2, i3})
#endif

template <int K>
inline __attribute__((always_inline)) void powerSumsOfOrder(const double* v, const double* w, int n,
                                                            double* sums) {
  static_assert(K % 4 == 0, "orders in groups of four");
  Double4 acc[K / 4] = {};
  int s = 0;
  for (; s + 4 <= n; s += 4) {
    Double4 x;
    std::memcpy(&x, v + s, sizeof x);
    Double4 power[K];
    power[0] = x;
    for (int j = 1; j < K; j++) power[j] = power[j - 1] * x;
    if (w != nullptr) {
      Double4 weight;
      std::memcpy(&weight, w + s, sizeof weight);
      for (int j = 0; j < K; j++) power[j] = weight * power[j];
    }
    for (int g = 0; g < K / 4; g++) {
      // Rows: orders 4g .. 4g+3; lanes: scenarios s .. s+3. Transposed, row l
      // holds the four orders of scenario s + l.
      const Double4 a = power[4 * g], b = power[4 * g + 1];
      const Double4 c = power[4 * g + 2], d = power[4 * g + 3];
      const Double4 ab02 = LANES(a, b, 0, 4, 2, 6);
      const Double4 ab13 = LANES(a, b, 1, 5, 3, 7);
      const Double4 cd02 = LANES(c, d, 0, 4, 2, 6);
      const Double4 cd13 = LANES(c, d, 1, 5, 3, 7);
      acc[g] += LANES(ab02, cd02, 0, 1, 4, 5);
      acc[g] += LANES(ab13, cd13, 0, 1, 4, 5);
      acc[g] += LANES(ab02, cd02, 2, 3, 6, 7);
      acc[g] += LANES(ab13, cd13, 2, 3, 6, 7);
    }
  }
  double total[K];
  for (int j = 0; j < K; j++) total[j] = acc[j / 4][j % 4];
  for (; s < n; s++) {
    double p = v[s];
    for (int j = 0; j < K; j++) {
      if (j > 0) p *= v[s];
      total[j] += w != nullptr ? w[s] * p : p;
    }
  }
  for (int j = 0; j < K; j++) sums[j] = total[j];
}

// The two builds of the kernels of orders 4 and 12.
struct PowerSumKernels {
  void (*orders4)(const double* v, const double* w, int n, double* sums);
  void (*orders12)(const double* v, const double* w, int n, double* sums);
};

void powerSums4Plain(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<4>(v, w, n, sums);
}
void powerSums12Plain(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<12>(v, w, n, sums);
}
const PowerSumKernels plainPowerSums = {powerSums4Plain, powerSums12Plain};

#ifdef QELGEN_AVX2_BUILD
QELGEN_AVX2 void powerSums4Avx2(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<4>(v, w, n, sums);
}
QELGEN_AVX2 void powerSums12Avx2(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<12>(v, w, n, sums);
}
const PowerSumKernels avx2PowerSums = {powerSums4Avx2, powerSums12Avx2};
#endif

const PowerSumKernels& powerSumKernels(bool plainVectors) {
#ifdef QELGEN_AVX2_BUILD
  if (useAvx2Build(plainVectors)) return avx2PowerSums;
#endif
  (void)plainVectors;
  return plainPowerSums;
}

// The same for any k, in groups of at most four orders (each group runs its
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

void powerSums(const double* v, const double* w, int n, int k, double* sums, bool plainVectors) {
  switch (k) {
    case 4:
      powerSumKernels(plainVectors).orders4(v, w, n, sums);
      break;
    case 12:
      powerSumKernels(plainVectors).orders12(v, w, n, sums);
      break;
    default:
      powerSumsAnyOrder(v, w, n, k, sums);
  }
}
