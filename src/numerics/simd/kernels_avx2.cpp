// The AVX2 build of the vector kernels: four lanes (AVX registers) where the
// bodies take lanes, and AVX2 instructions for the cdf margins' kernels.
// Every function is compiled for AVX2 by its own attribute, not the file by a
// flag, so that the inline functions it shares with other files keep their
// plain build.
#include "numerics/simd/kernels.hpp"

#ifndef QELGEN_AVX2_BUILD

const Kernels* avx2Kernels() { return nullptr; }

#else

#include <immintrin.h>

#include "numerics/simd/kernel_bodies.hpp"

#define QELGEN_AVX2 __attribute__((target("avx2")))

namespace {

using namespace kernel_bodies;

QELGEN_AVX2 void packPanel(const double* const* rows, int nmbRows, int panel, int s0, int len,
                           const double* weights, double* packed, double* weighted) {
  packPanelWith<Lanes4>(rows, nmbRows, panel, s0, len, weights, packed, weighted);
}
QELGEN_AVX2 void accumulateMoments(const double* packed, const double* weights, int len,
                                   double* sums) {
  accumulateMomentsWith<Lanes4>(packed, weights, len, sums);
}
// The sums of all six rows of a tile fill 12 of the 16 registers.
QELGEN_AVX2 void accumulatePanelTiles(const double* panel, const double* const* rows, int nmbRows,
                                      int s0, int len, int blockBegin, int blockEnd, double* sums) {
  accumulatePanelTilesWith<Lanes4, blockRows>(panel, rows, nmbRows, s0, len, blockBegin, blockEnd,
                                              sums);
}
QELGEN_AVX2 void productColumns(const double* packedA, const double* packedB, int m, int width,
                                double* const* rowsY, int j0) {
  productColumnsWith<Lanes4, productRows>(packedA, packedB, m, width, rowsY, j0);
}
QELGEN_AVX2 void standardiseRow(double* x, int len, double mean, double stDev) {
  standardiseRowWith(x, len, mean, stDev);
}
QELGEN_AVX2 void powerSums4(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<4>(v, w, n, sums);
}
QELGEN_AVX2 void powerSums12(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<12>(v, w, n, sums);
}
QELGEN_AVX2 void regenerateState(unsigned int* words) { regenerateStateWith(words); }
QELGEN_AVX2 void temperWords(const unsigned int* words, unsigned int* out, int count) {
  temperWordsWith(words, out, count);
}

// The divisions of four ranks at a time.
QELGEN_AVX2 void rankProbs(const int* rank, int n, bool extremes, double* out, int begin, int end) {
  if (extremes && n <= 1) {
    rankProbsWith(rank, n, extremes, out, begin, end);
    return;
  }
  const __m256d divisor = _mm256_set1_pd(extremes ? n - 1 : n);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m128i four = _mm_set1_epi32(4);
  __m128i ranks = _mm_setr_epi32(begin, begin + 1, begin + 2, begin + 3);
  alignas(32) double probs[4];
  int r = begin;
  for (; r + 4 <= end; r += 4) {
    const __m256d position = _mm256_cvtepi32_pd(ranks);
    const __m256d top = extremes ? position : _mm256_add_pd(position, half);
    _mm256_store_pd(probs, _mm256_div_pd(top, divisor));
    for (int k = 0; k < 4; k++) out[rank[r + k]] = probs[k];
    ranks = _mm_add_epi32(ranks, four);
  }
  rankProbsWith(rank, n, extremes, out, r, end);
}

// The same, four at a time, each through segmentCdfValue's operations in
// order.
QELGEN_AVX2 void segmentCdfs(const double* sorted, int points, const int* lo, const double* value,
                             double* result, int count) {
  const __m256d n = _mm256_set1_pd(points);
  const __m256d width = _mm256_set1_pd(1.0 / points);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + i));
    const __m256d x = _mm256_loadu_pd(value + i);
    // The masked gather: the plain one leaves its source undefined, which
    // the compiler warns of.
    const __m256d xLo = _mm256_mask_i32gather_pd(zero, sorted, left, allLanes, 8);
    const __m256d xHi = _mm256_mask_i32gather_pd(zero, sorted + 1, left, allLanes, 8);
    const __m256d node = _mm256_div_pd(_mm256_add_pd(_mm256_cvtepi32_pd(left), half), n);
    const __m256d rise =
        _mm256_div_pd(_mm256_mul_pd(width, _mm256_sub_pd(x, xLo)), _mm256_sub_pd(xHi, xLo));
    _mm256_storeu_pd(result + i, _mm256_add_pd(node, rise));
  }
  for (; i < count; i++) result[i] = segmentCdfValue(sorted, points, lo[i], lo[i] + 1, value[i]);
}

// Four probabilities at a time, each through the operations of dataQuantile
// in its order; a group with a probability outside [0, 1) (or not a number)
// goes through dataQuantile itself.
QELGEN_AVX2 void dataQuantiles(const double* sorted, int n, const double* p, double* out,
                               int count) {
  const __m256d points = _mm256_set1_pd(n);
  const __m256d step = _mm256_set1_pd(1.0 / n);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minusHalf = _mm256_set1_pd(-0.5);
  const __m128i noNode = _mm_setzero_si128();
  const __m128i lastNode = _mm_set1_epi32(n - 1);
  const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d q = _mm256_loadu_pd(p + i);
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_GE_OQ), _mm256_cmp_pd(q, one, _CMP_LT_OQ));
    if (_mm256_movemask_pd(inside) != 0xF) {
      for (int j = i; j < i + 4; j++) out[j] = dataQuantile(sorted, n, p[j]);
      continue;
    }
    const __m128i d = _mm256_cvttpd_epi32(_mm256_mul_pd(q, points));
    const __m256d dd = _mm256_cvtepi32_pd(d);
    const __m256d f = _mm256_mul_pd(_mm256_sub_pd(q, _mm256_div_pd(dd, points)), points);
    const __m256d fBelowHalf = _mm256_cmp_pd(f, half, _CMP_LT_OQ);
    const __m256d dPositive =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(d, noNode)));
    const __m256d dLast = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(d, lastNode)));
    const __m256d leftOfNode = _mm256_or_pd(_mm256_and_pd(fBelowHalf, dPositive), dLast);
    const __m256d c =
        _mm256_div_pd(_mm256_add_pd(dd, _mm256_blendv_pd(half, minusHalf, leftOfNode)), points);
    const __m256d cNext = _mm256_add_pd(c, step);
    const __m128i k = _mm256_cvttpd_epi32(_mm256_mul_pd(c, points));
    const __m128i kNext = _mm256_cvttpd_epi32(_mm256_mul_pd(cNext, points));
    // The masked form: the plain one leaves its source undefined, which the
    // compiler warns of.
    const __m256d xk = _mm256_mask_i32gather_pd(zero, sorted, k, allLanes, 8);
    const __m256d xNext = _mm256_mask_i32gather_pd(zero, sorted, kNext, allLanes, 8);
    const __m256d x =
        _mm256_add_pd(xk, _mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(q, c), _mm256_sub_pd(cNext, c)),
                                        _mm256_sub_pd(xNext, xk)));
    _mm256_storeu_pd(out + i, x);
  }
  for (; i < count; i++) out[i] = dataQuantile(sorted, n, p[i]);
}

const Kernels avx2 = {"AVX2",          packPanel,      accumulateMoments, accumulatePanelTiles,
                      productColumns,  standardiseRow, powerSums4,        powerSums12,
                      regenerateState, temperWords,    rankProbs,         segmentCdfs,
                      dataQuantiles};

}  // namespace

const Kernels* avx2Kernels() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 ? &avx2 : nullptr;
}

#endif
