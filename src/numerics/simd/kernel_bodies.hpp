// The bodies of the vector kernels, written once for both builds: each
// build instantiates them with its own lanes, inlined into functions compiled
// for its instruction set. Included by kernels_plain.cpp and kernels_avx2.cpp
// only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "numerics/simd/kernels.hpp"

#define QELGEN_INLINE inline __attribute__((always_inline))

namespace kernel_bodies {

// Doubles side by side in one vector register, with the same IEEE operation
// done on every lane. Each vector kernel is built twice: with four lanes (AVX
// registers) for processors with AVX2, and with two (SSE2 registers, which
// every x86-64 has) for the others, picked by activeKernels(); a vector clone
// of the four-lane code would run slower without AVX than scalar code. Both
// do the same operations in the same order on every element, so they give
// the same bits.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes2 __attribute__((vector_size(16)));
template <typename V>
constexpr int lanesOf = sizeof(V) / sizeof(double);

// ThreadSanitizer does not check accesses wider than 16 bytes; the vector
// moves below are reported to it by hand.
#if defined(__SANITIZE_THREAD__)
#define QELGEN_REPORT_WIDE_ACCESSES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QELGEN_REPORT_WIDE_ACCESSES 1
#endif
#endif
#ifdef QELGEN_REPORT_WIDE_ACCESSES
extern "C" void __tsan_read_range(void* address, unsigned long size);
extern "C" void __tsan_write_range(void* address, unsigned long size);
#endif

// Lanes from or to any address of a double (one vector move).
template <typename V>
QELGEN_INLINE void loadLanes(V& v, const double* p) {
#ifdef QELGEN_REPORT_WIDE_ACCESSES
  __tsan_read_range(const_cast<double*>(p), sizeof v);
#endif
  std::memcpy(&v, p, sizeof v);
}
template <typename V>
QELGEN_INLINE void storeLanes(double* p, const V& v) {
#ifdef QELGEN_REPORT_WIDE_ACCESSES
  __tsan_write_range(p, sizeof v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// Rows of as many scenarios as lanes to scenarios of as many rows:
// out[k][r] = in[r][k]. Moves only, no arithmetic.
QELGEN_INLINE void transposeSquare(const Lanes2* in, Lanes2* out) {
  out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
  out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
}
#ifdef QELGEN_AVX2_BUILD
QELGEN_INLINE void transposeSquare(const Lanes4* in, Lanes4* out) {
  const Lanes4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
  const Lanes4 t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
  const Lanes4 t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
#endif

// Packs rows 8 p .. 8 p + 7 of scenarios s0 .. s0 + len - 1 (rows past
// nmbRows as zeros) into packed; with weighted also weighted[8 s + l] =
// w(s0 + s) * x(8 p + l, s0 + s), the first product of a weighted pair term.
template <typename V>
QELGEN_INLINE void packPanelWith(const double* const* rows, int nmbRows, int panel, int s0, int len,
                                 const double* weights, double* packed, double* weighted) {
  constexpr int lanes = lanesOf<V>;
  // Each group of rows fills the same lanes of every scenario.
  for (int group = 0; group < panelRows / lanes; group++) {
    const double* x[lanes];
    for (int r = 0; r < lanes; r++) {
      const int row = panel * panelRows + lanes * group + r;
      x[r] = row < nmbRows ? rows[row] + s0 : nullptr;
    }
    double* toPacked = packed + lanes * group;
    double* toWeighted = weighted == nullptr ? nullptr : weighted + lanes * group;
    int s = 0;
    for (; s + lanes <= len; s += lanes) {
      V in[lanes], out[lanes];
      for (int r = 0; r < lanes; r++) {
        if (x[r] != nullptr) {
          loadLanes(in[r], x[r] + s);
        } else {
          in[r] = V{};
        }
      }
      transposeSquare(in, out);
      for (int k = 0; k < lanes; k++) storeLanes(toPacked + panelRows * (s + k), out[k]);
      if (toWeighted != nullptr) {
        V w;
        loadLanes(w, weights + s0 + s);
        for (int r = 0; r < lanes; r++) in[r] = w * in[r];
        transposeSquare(in, out);
        for (int k = 0; k < lanes; k++) storeLanes(toWeighted + panelRows * (s + k), out[k]);
      }
    }
    for (; s < len; s++) {
      for (int r = 0; r < lanes; r++) {
        const double value = x[r] != nullptr ? x[r][s] : 0.0;
        toPacked[panelRows * s + r] = value;
        if (toWeighted != nullptr) toWeighted[panelRows * s + r] = weights[s0 + s] * value;
      }
    }
  }
}

// Adds one chunk of a packed panel to its running moment sums:
// sums[0..7] the sums of the rows, sums[8..15] the sums of their squares.
template <typename V>
QELGEN_INLINE void accumulateMomentsWith(const double* packed, const double* weights, int len,
                                         double* sums) {
  constexpr int lanes = lanesOf<V>;
  constexpr int vectors = panelRows / lanes;
  V sum[vectors], sumSq[vectors];
  for (int v = 0; v < vectors; v++) {
    loadLanes(sum[v], sums + lanes * v);
    loadLanes(sumSq[v], sums + panelRows + lanes * v);
  }
  for (int s = 0; s < len; s++) {
    for (int v = 0; v < vectors; v++) {
      V x;
      loadLanes(x, packed + panelRows * s + lanes * v);
      if (weights == nullptr) {
        sum[v] += x;
        sumSq[v] += x * x;
      } else {
        sum[v] += weights[s] * x;
        sumSq[v] += weights[s] * (x * x);
      }
    }
  }
  for (int v = 0; v < vectors; v++) {
    storeLanes(sums + lanes * v, sum[v]);
    storeLanes(sums + panelRows + lanes * v, sumSq[v]);
  }
}

// Adds one chunk of scenarios s0 .. s0 + len - 1 to the running sums of the
// tiles of one panel with blocks blockBegin .. blockEnd - 1:
// sums[48 t + 8 r + l] += panel(l, s) * x(6 b + r, s0 + s), s in order.
// panel is the packed chunk of the rows i, or of their weighted values
// w(s) * x(i, s); rows[j] points to row j (rows past nmbRows repeat the last).
// The rows of a block are taken rowsAtOnce at a time, as many as the
// registers hold sums for.
template <typename V, int rowsAtOnce>
QELGEN_INLINE void accumulatePanelTilesWith(const double* panel, const double* const* rows,
                                            int nmbRows, int s0, int len, int blockBegin,
                                            int blockEnd, double* sums) {
  constexpr int lanes = lanesOf<V>;
  constexpr int vectors = panelRows / lanes;
  static_assert(blockRows % rowsAtOnce == 0, "whole groups of rows");
  for (int b = blockBegin; b < blockEnd; b++) {
    double* out = sums + static_cast<std::size_t>(tileSums) * (b - blockBegin);
    for (int r0 = 0; r0 < blockRows; r0 += rowsAtOnce) {
      const double* x[rowsAtOnce];
      for (int r = 0; r < rowsAtOnce; r++)
        x[r] = rows[std::min(blockRows * b + r0 + r, nmbRows - 1)] + s0;
      // Row r0 + r of the block, lanes v of the panel.
      V c[rowsAtOnce][vectors];
      for (int r = 0; r < rowsAtOnce; r++)
        for (int v = 0; v < vectors; v++)
          loadLanes(c[r][v], out + panelRows * (r0 + r) + lanes * v);
      for (int s = 0; s < len; s++) {
        V a[vectors];
        for (int v = 0; v < vectors; v++) loadLanes(a[v], panel + panelRows * s + lanes * v);
        for (int r = 0; r < rowsAtOnce; r++) {
          const double y = x[r][s];
          for (int v = 0; v < vectors; v++) c[r][v] += a[v] * y;
        }
      }
      for (int r = 0; r < rowsAtOnce; r++)
        for (int v = 0; v < vectors; v++)
          storeLanes(out + panelRows * (r0 + r) + lanes * v, c[r][v]);
    }
  }
}

// Y(i, j0 + j) for all rows i and the packed columns j < width. The rows of
// a block of four are taken rowsAtOnce at a time.
template <typename V, int rowsAtOnce>
QELGEN_INLINE void productColumnsWith(const double* packedA, const double* packedB, int m,
                                      int width, double* const* rowsY, int j0) {
  constexpr int lanes = lanesOf<V>;
  constexpr int vectors = columnBlock / lanes;
  const int blocks = (width + columnBlock - 1) / columnBlock;
  for (int c = 0; c < blocks; c++) {
    const double* bc = packedB + static_cast<std::size_t>(c) * m * columnBlock;
    const int valid = std::min(columnBlock, width - c * columnBlock);
    for (int b = 0; b * productRows < m; b++) {
      const int i0 = productRows * b;
      const double* a = packedA + static_cast<std::size_t>(b) * m * productRows;
      for (int r0 = 0; r0 < productRows && i0 + r0 < m; r0 += rowsAtOnce) {
        // Row i0 + r0 + r, lanes v of the block of columns.
        V y[rowsAtOnce][vectors];
        for (int r = 0; r < rowsAtOnce; r++)
          for (int v = 0; v < vectors; v++) y[r][v] = V{};
        // Terms k <= i0 + r0 belong to every row of the group.
        const int common = i0 + r0;
        for (int k = 0; k <= common; k++) {
          V bk[vectors];
          for (int v = 0; v < vectors; v++) loadLanes(bk[v], bc + columnBlock * k + lanes * v);
          for (int r = 0; r < rowsAtOnce; r++)
            for (int v = 0; v < vectors; v++) y[r][v] += a[productRows * k + r0 + r] * bk[v];
        }
        // Then the triangle: term k = common + d belongs to rows r >= d only.
        for (int d = 1; d < rowsAtOnce && common + d < m; d++) {
          const int k = common + d;
          V bk[vectors];
          for (int v = 0; v < vectors; v++) loadLanes(bk[v], bc + columnBlock * k + lanes * v);
          for (int r = d; r < rowsAtOnce; r++)
            for (int v = 0; v < vectors; v++) y[r][v] += a[productRows * k + r0 + r] * bk[v];
        }
        double sums[rowsAtOnce * columnBlock];
        for (int r = 0; r < rowsAtOnce; r++)
          for (int v = 0; v < vectors; v++) storeLanes(sums + columnBlock * r + lanes * v, y[r][v]);
        for (int r = 0; r < rowsAtOnce && common + r < m; r++) {
          double* out = rowsY[common + r] + j0 + c * columnBlock;
          for (int l = 0; l < valid; l++) out[l] = sums[columnBlock * r + l];
        }
      }
    }
  }
}

// x[s] = (x[s] - mean) / stDev: subtract, then divide, element by element.
QELGEN_INLINE void standardiseRowWith(double* x, int len, double mean, double stDev) {
  for (int s = 0; s < len; s++) x[s] = (x[s] - mean) / stDev;
}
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
QELGEN_INLINE void powerSumsOfOrder(const double* v, const double* w, int n, double* sums) {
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

constexpr int twisterShift = 397;

QELGEN_INLINE unsigned int twistedWord(unsigned int word, unsigned int next, unsigned int shifted) {
  const unsigned int y = (word & 0x80000000u) | (next & 0x7fffffffu);
  return shifted ^ (y >> 1) ^ ((next & 1u) != 0 ? 0x9908b0dfu : 0u);
}

// The next generation of the state words, in place. Word i takes word
// i + 397 of the old generation for i < 227 and word i - 227 of the new one
// after; the distances let the loops run on vectors.
QELGEN_INLINE void regenerateStateWith(unsigned int* w) {
  constexpr int split = twisterWords - twisterShift;
  for (int i = 0; i < split; i++) w[i] = twistedWord(w[i], w[i + 1], w[i + twisterShift]);
  for (int i = split; i < twisterWords - 1; i++) w[i] = twistedWord(w[i], w[i + 1], w[i - split]);
  w[twisterWords - 1] = twistedWord(w[twisterWords - 1], w[0], w[twisterShift - 1]);
}

QELGEN_INLINE void temperWordsWith(const unsigned int* w, unsigned int* out, int count) {
  for (int k = 0; k < count; k++) {
    unsigned int y = w[k];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    out[k] = y;
  }
}

// out[rank[r]] = the probability of rank r among n, for r in [begin, end).
QELGEN_INLINE void rankProbsWith(const int* rank, int n, bool extremes, double* out, int begin,
                                 int end) {
  for (int r = begin; r < end; r++) {
    double prob;
    if (extremes)
      // A single scenario has no spread of ranks: it sits in the middle.
      prob = n > 1 ? static_cast<double>(r) / (n - 1) : 0.5;
    else
      prob = (r + 0.5) / n;
    out[rank[r]] = prob;
  }
}

// result[i] = segmentCDF(lo[i], lo[i] + 1, value[i]) for i < count.
QELGEN_INLINE void segmentCdfsWith(const double* sorted, int points, const int* lo,
                                   const double* value, double* result, int count) {
  for (int i = 0; i < count; i++)
    result[i] = segmentCdfValue(sorted, points, lo[i], lo[i] + 1, value[i]);
}

QELGEN_INLINE void dataQuantilesWith(const double* sorted, int n, const double* p, double* out,
                                     int count) {
  for (int i = 0; i < count; i++) out[i] = dataQuantile(sorted, n, p[i]);
}

}  // namespace kernel_bodies
