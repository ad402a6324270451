#include "numerics/kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "numerics/parallel.hpp"
#include "numerics/vector_build.hpp"

namespace {

// Doubles side by side in one vector register, with the same IEEE operation
// done on every lane. Each vector kernel is built twice: with four lanes (AVX
// registers) for processors with AVX2, and with two (SSE2 registers, which
// every x86-64 has) for the others, chosen when first used; a vector clone
// of the four-lane code would run slower without AVX than scalar code. Both
// do the same operations in the same order on every element, so they give
// the same bits.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes2 __attribute__((vector_size(16)));
template <typename V>
constexpr int lanesOf = sizeof(V) / sizeof(double);

#define QELGEN_INLINE inline __attribute__((always_inline))

// A packed panel holds 8 rows (two or four vectors of lanes) of one chunk of
// scenarios, scenario by scenario: panel[8 s + l] = x(8 p + l, s0 + s).
constexpr int panelRows = 8;
// A tile pairs the 8 rows of a panel with 6 other rows (one broadcast each).
constexpr int blockRows = 6;
constexpr int tileSums = blockRows * panelRows;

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

// Storage aligned to a cache line. Allocated before any parallel region, so
// that a failure is a std::bad_alloc on the calling thread.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::size_t count) {
    const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(double) + 63) / 64 * 64;
    data_ = static_cast<double*>(std::aligned_alloc(64, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~AlignedBuffer() { std::free(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  double* get() const { return data_; }

 private:
  double* data_;
};

// The first nmbRows rows of x with adjacent elements: pointers into x itself,
// or into a packed copy when its rows are strided (a transposed view).
class ContiguousRows {
 public:
  ContiguousRows(const Matrix& x, int nmbRows, int nmbScen) : rows_(nmbRows) {
    const Matrix* source = &x;
    if (x.stride(1) != 1 && nmbScen > 1) {
      copy_.resize(nmbRows, nmbScen);
      copy_ = x(blitz::Range(0, nmbRows - 1), blitz::Range(0, nmbScen - 1));
      source = &copy_;
    }
    for (int i = 0; i < nmbRows; i++) rows_[i] = &(*source)(i, 0);
  }
  const double* const* get() const { return rows_.data(); }

 private:
  Matrix copy_;
  std::vector<const double*> rows_;
};

// The weights with adjacent elements, or null for equal weights.
class ContiguousWeights {
 public:
  ContiguousWeights(const Vector* weights, int nmbScen) {
    if (weights == nullptr || nmbScen == 0) return;
    if (weights->stride(0) == 1) {
      data_ = &(*weights)(0);
    } else {
      copy_.assign(nmbScen, 0.0);
      for (int s = 0; s < nmbScen; s++) copy_[s] = (*weights)(s);
      data_ = copy_.data();
    }
  }
  const double* get() const { return data_; }

 private:
  std::vector<double> copy_;
  const double* data_ = nullptr;
};

int threadsFor(const KernelOptions& options, long long work) {
  if (options.threads > 0) return options.threads;
  return worthThreads(work) ? omp_get_max_threads() : 1;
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

// Even share t of n of count items: [begin, end).
void share(int count, int t, int n, int& begin, int& end) {
  begin = static_cast<int>(static_cast<long long>(count) * t / n);
  end = static_cast<int>(static_cast<long long>(count) * (t + 1) / n);
}

// A tile pairs the 8 rows i of panel p (the vector side) with the 6 rows j
// of block b (one broadcast each): the pairs (8 p + l, 6 b + r).
struct PairTile {
  int panel;
  int block;
};

// Consecutive tiles of one panel, blocks blockBegin .. blockEnd - 1, whose
// sums start at tile firstTile of the panel-by-panel order.
struct TileRun {
  int panel;
  int blockBegin;
  int blockEnd;
  int firstTile;
};

// Gives each of the threads an equal number of tiles, as runs panel by
// panel. The rows a thread reads are the 8 of each of its panels and the 6
// of each of its blocks, so its tiles form a compact region of the
// triangle: bands of a few panels, cut across the blocks.
std::vector<std::vector<TileRun>> shareTiles(const std::vector<PairTile>& tiles, int nmbPanels,
                                             int threads) {
  const int nmbTiles = static_cast<int>(tiles.size());
  std::vector<int> firstOfPanel(nmbPanels + 1, nmbTiles);
  for (int t = nmbTiles - 1; t >= 0; t--) firstOfPanel[tiles[t].panel] = t;
  // A band of about sqrt(6/8 tiles per thread) panels makes a thread's
  // region about as many rows high (8 per panel) as wide (6 per block).
  const double perThread = static_cast<double>(nmbTiles) / threads;
  const int band = std::clamp(
      static_cast<int>(std::lround(std::sqrt(perThread * blockRows / panelRows))), 1, nmbPanels);
  std::vector<int> order;
  order.reserve(nmbTiles);
  for (int first = 0; first < nmbPanels; first += band) {
    const int last = std::min(first + band, nmbPanels);
    const int widest = firstOfPanel[last] - firstOfPanel[last - 1];
    for (int b = 0; b < widest; b++) {
      for (int p = first; p < last; p++) {
        if (firstOfPanel[p] + b < firstOfPanel[p + 1]) order.push_back(firstOfPanel[p] + b);
      }
    }
  }
  std::vector<std::vector<TileRun>> runs(threads);
  for (int t = 0; t < threads; t++) {
    int begin, end;
    share(nmbTiles, t, threads, begin, end);
    std::vector<int> mine(order.begin() + begin, order.begin() + end);
    std::sort(mine.begin(), mine.end());
    for (std::size_t k = 0; k < mine.size(); k++) {
      const PairTile& tile = tiles[mine[k]];
      if (k > 0 && mine[k] == mine[k - 1] + 1 && tile.panel == runs[t].back().panel) {
        runs[t].back().blockEnd = tile.block + 1;
      } else {
        runs[t].push_back({tile.panel, tile.block, tile.block + 1, mine[k]});
      }
    }
  }
  return runs;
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

// Scenarios per chunk: on one thread the rows of a chunk are read once per
// panel, so the chunk of every row should stay in a core's second-level
// cache.
int defaultChunk(int nmbRows) {
  const std::size_t bytesPerScenario = static_cast<std::size_t>(nmbRows) * sizeof(double);
  const std::size_t targetBytes = 256 * 1024;
  return static_cast<int>(std::clamp<std::size_t>(targetBytes / bytesPerScenario, 64, 4096));
}

void storeMoments(const std::vector<double>& sums, int nmbRows, Vector& sum, Vector& sumSq) {
  if (sum.rows() != nmbRows) sum.resize(nmbRows);
  if (sumSq.rows() != nmbRows) sumSq.resize(nmbRows);
  for (int i = 0; i < nmbRows; i++) {
    const std::size_t base = static_cast<std::size_t>(i / panelRows) * 2 * panelRows;
    sum(i) = sums[base + i % panelRows];
    sumSq(i) = sums[base + panelRows + i % panelRows];
  }
}

// Columns of B packed at a time (8 blocks of 8), and the 8 columns of one
// block: packedB[8 m c + 8 k + l] = B(k, j0 + 8 c + l).
constexpr int productColumns = 64;
constexpr int columnBlock = 8;
// Rows of Y computed together, one broadcast of A each.
constexpr int productRows = 4;

// packedA[4 m b + 4 k + r] = A(4 b + r, k) for k <= 4 b + r; the elements
// above the diagonal are never read.
void packLowerTriangle(const Matrix& A, int m, double* packedA) {
  for (int b = 0; b * productRows < m; b++) {
    for (int k = 0; k < m; k++) {
      for (int r = 0; r < productRows; r++) {
        const int i = productRows * b + r;
        packedA[(static_cast<std::size_t>(b) * m + k) * productRows + r] =
            (i < m && k <= i) ? A(i, k) : 0.0;
      }
    }
  }
}

// Rows 0 .. m-1 of columns j0 .. j0 + width - 1 of B (width <= 64), blocks
// of 8 columns padded with zeros.
void packColumns(const double* const* rowsB, int m, int j0, int width, double* packedB) {
  const int blocks = (width + columnBlock - 1) / columnBlock;
  for (int k = 0; k < m; k++) {
    const double* from = rowsB[k] + j0;
    for (int c = 0; c < blocks; c++) {
      double* to = packedB + (static_cast<std::size_t>(c) * m + k) * columnBlock;
      for (int l = 0; l < columnBlock; l++) {
        const int j = c * columnBlock + l;
        to[l] = j < width ? from[j] : 0.0;
      }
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

// The two builds of each vector kernel, and the one this processor runs.
struct VectorKernels {
  void (*packPanel)(const double* const* rows, int nmbRows, int panel, int s0, int len,
                    const double* weights, double* packed, double* weighted);
  void (*accumulateMoments)(const double* packed, const double* weights, int len, double* sums);
  void (*accumulatePanelTiles)(const double* panel, const double* const* rows, int nmbRows, int s0,
                               int len, int blockBegin, int blockEnd, double* sums);
  void (*productColumns)(const double* packedA, const double* packedB, int m, int width,
                         double* const* rowsY, int j0);
  void (*standardiseRow)(double* x, int len, double mean, double stDev);
};

// x[s] = (x[s] - mean) / stDev: subtract, then divide, element by element.
QELGEN_INLINE void standardiseRowWith(double* x, int len, double mean, double stDev) {
  for (int s = 0; s < len; s++) x[s] = (x[s] - mean) / stDev;
}
void standardiseRowPlain(double* x, int len, double mean, double stDev) {
  standardiseRowWith(x, len, mean, stDev);
}

// Two lanes; the sums of two rows of a tile fill 8 of the 16 registers.
const VectorKernels plainKernels = {packPanelWith<Lanes2>, accumulateMomentsWith<Lanes2>,
                                    accumulatePanelTilesWith<Lanes2, 2>,
                                    productColumnsWith<Lanes2, 2>, standardiseRowPlain};

#ifdef QELGEN_AVX2_BUILD
QELGEN_AVX2 void packPanelAvx2(const double* const* rows, int nmbRows, int panel, int s0, int len,
                               const double* weights, double* packed, double* weighted) {
  packPanelWith<Lanes4>(rows, nmbRows, panel, s0, len, weights, packed, weighted);
}
QELGEN_AVX2 void accumulateMomentsAvx2(const double* packed, const double* weights, int len,
                                       double* sums) {
  accumulateMomentsWith<Lanes4>(packed, weights, len, sums);
}
// Four lanes; the sums of all six rows of a tile fill 12 of the 16 registers.
QELGEN_AVX2 void accumulatePanelTilesAvx2(const double* panel, const double* const* rows,
                                          int nmbRows, int s0, int len, int blockBegin,
                                          int blockEnd, double* sums) {
  accumulatePanelTilesWith<Lanes4, blockRows>(panel, rows, nmbRows, s0, len, blockBegin, blockEnd,
                                              sums);
}
QELGEN_AVX2 void productColumnsAvx2(const double* packedA, const double* packedB, int m, int width,
                                    double* const* rowsY, int j0) {
  productColumnsWith<Lanes4, productRows>(packedA, packedB, m, width, rowsY, j0);
}
QELGEN_AVX2 void standardiseRowAvx2(double* x, int len, double mean, double stDev) {
  standardiseRowWith(x, len, mean, stDev);
}
const VectorKernels avx2Kernels = {packPanelAvx2, accumulateMomentsAvx2, accumulatePanelTilesAvx2,
                                   productColumnsAvx2, standardiseRowAvx2};
#endif

const VectorKernels& vectorKernels(const KernelOptions& options) {
#ifdef QELGEN_AVX2_BUILD
  if (useAvx2Build(options.plainVectors)) return avx2Kernels;
#else
  (void)options;
#endif
  return plainKernels;
}

}  // namespace

void rowMomentSums(const Matrix& x, int nmbRows, int nmbScen, const Vector* weights, Vector& sum,
                   Vector& sumSq, KernelOptions options) {
  const int nmbPanels = (nmbRows + panelRows - 1) / panelRows;
  std::vector<double> sums(static_cast<std::size_t>(nmbPanels) * 2 * panelRows, 0.0);
  if (nmbRows > 0 && nmbScen > 0) {
    const ContiguousRows rows(x, nmbRows, nmbScen);
    const ContiguousWeights w(weights, nmbScen);
    const VectorKernels& kernels = vectorKernels(options);
    const int chunk = std::min(nmbScen, options.chunkScenarios > 0 ? options.chunkScenarios : 512);
    const int threads =
        std::min(threadsFor(options, static_cast<long long>(nmbRows) * nmbScen), nmbPanels);
    const std::size_t panelSize = static_cast<std::size_t>(chunk) * panelRows;
    AlignedBuffer buffers(panelSize * threads);
    // Each thread sums its own panels over all scenarios: no sum is shared.
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      double* packed = buffers.get() + panelSize * omp_get_thread_num();
#pragma omp for schedule(static)
      for (int p = 0; p < nmbPanels; p++) {
        for (int s0 = 0; s0 < nmbScen; s0 += chunk) {
          const int len = std::min(chunk, nmbScen - s0);
          kernels.packPanel(rows.get(), nmbRows, p, s0, len, nullptr, packed, nullptr);
          kernels.accumulateMoments(packed, w.get() == nullptr ? nullptr : w.get() + s0, len,
                                    &sums[static_cast<std::size_t>(p) * 2 * panelRows]);
        }
      }
    }
  }
  storeMoments(sums, nmbRows, sum, sumSq);
}

void rowProductSums(const Matrix& x, int nmbRows, int nmbScen, const Vector* weights,
                    Matrix& products, Vector* sum, Vector* sumSq, KernelOptions options) {
  if (products.rows() != nmbRows || products.columns() != nmbRows)
    products.resize(nmbRows, nmbRows);
  const bool moments = sum != nullptr && sumSq != nullptr;
  if (nmbRows < 2) {
    if (moments) rowMomentSums(x, nmbRows, nmbScen, weights, *sum, *sumSq, options);
    return;
  }
  const int nmbPanels = (nmbRows + panelRows - 1) / panelRows;
  const int nmbBlocks = (nmbRows + blockRows - 1) / blockRows;

  // The tiles that hold a pair j < i, panel by panel; every panel starts
  // with block 0. Their sums are stored in this order.
  std::vector<PairTile> tiles;
  for (int p = 0; p < nmbPanels; p++) {
    const int lastRow = std::min(panelRows * p + panelRows - 1, nmbRows - 1);
    for (int b = 0; b < nmbBlocks && blockRows * b < lastRow; b++) tiles.push_back({p, b});
  }
  const int nmbTiles = static_cast<int>(tiles.size());
  std::vector<double> pairSums(static_cast<std::size_t>(nmbTiles) * tileSums, 0.0);
  std::vector<double> momentSums(static_cast<std::size_t>(nmbPanels) * 2 * panelRows, 0.0);

  if (nmbScen > 0) {
    const ContiguousRows rows(x, nmbRows, nmbScen);
    const ContiguousWeights w(weights, nmbScen);
    const VectorKernels& kernels = vectorKernels(options);
    const int chunk = std::min(
        nmbScen, options.chunkScenarios > 0 ? options.chunkScenarios : defaultChunk(nmbRows));
    const long long pairs = static_cast<long long>(nmbRows) * (nmbRows - 1) / 2;
    const int threads = std::min(threadsFor(options, (pairs + nmbRows) * nmbScen), nmbTiles);
    const std::vector<std::vector<TileRun>> runs = shareTiles(tiles, nmbPanels, threads);
    // Each thread packs the panels of its own tiles: no thread waits for another.
    const std::size_t panelSize = static_cast<std::size_t>(chunk) * panelRows;
    AlignedBuffer buffers(2 * panelSize * threads);

#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      // Fewer threads than asked for share the runs of the missing ones.
      const int n = omp_get_num_threads();
      double* packed = buffers.get() + 2 * panelSize * omp_get_thread_num();
      double* weighted = packed + panelSize;
      for (int s0 = 0; s0 < nmbScen; s0 += chunk) {
        const int len = std::min(chunk, nmbScen - s0);
        const double* chunkWeights = w.get() == nullptr ? nullptr : w.get() + s0;
        for (int owner = omp_get_thread_num(); owner < threads; owner += n) {
          int packedPanel = -1;
          for (const TileRun& run : runs[owner]) {
            if (run.panel != packedPanel) {
              kernels.packPanel(rows.get(), nmbRows, run.panel, s0, len, w.get(), packed,
                                chunkWeights == nullptr ? nullptr : weighted);
              packedPanel = run.panel;
            }
            // The thread that has a panel's first tile sums its moments.
            if (moments && run.blockBegin == 0)
              kernels.accumulateMoments(
                  packed, chunkWeights, len,
                  &momentSums[static_cast<std::size_t>(run.panel) * 2 * panelRows]);
            kernels.accumulatePanelTiles(
                chunkWeights == nullptr ? packed : weighted, rows.get(), nmbRows, s0, len,
                run.blockBegin, run.blockEnd,
                &pairSums[static_cast<std::size_t>(tileSums) * run.firstTile]);
          }
        }
      }
    }
  }

  for (int t = 0; t < nmbTiles; t++) {
    for (int r = 0; r < blockRows; r++) {
      const int j = blockRows * tiles[t].block + r;
      for (int l = 0; l < panelRows; l++) {
        const int i = panelRows * tiles[t].panel + l;
        if (j < i && i < nmbRows)
          products(i, j) = pairSums[static_cast<std::size_t>(tileSums) * t + panelRows * r + l];
      }
    }
  }
  if (moments) storeMoments(momentSums, nmbRows, *sum, *sumSq);
}

void standardiseRows(Matrix& x, int nmbRows, int nmbScen, const Vector& mean, const Vector& stDev,
                     KernelOptions options) {
  if (x.stride(1) != 1) {
    for (int i = 0; i < nmbRows; i++) {
      for (int s = 0; s < nmbScen; s++) x(i, s) = (x(i, s) - mean(i)) / stDev(i);
    }
    return;
  }
  if (nmbScen == 0) return;
  const VectorKernels& kernels = vectorKernels(options);
  const int threads = threadsFor(options, static_cast<long long>(nmbRows) * nmbScen);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (int i = 0; i < nmbRows; i++) kernels.standardiseRow(&x(i, 0), nmbScen, mean(i), stDev(i));
}

void lowerTriangularProduct(const Matrix& A, const Matrix& B, Matrix& Y, KernelOptions options) {
  const int m = A.rows();
  const int q = B.columns();
  if (m == 0 || q == 0) return;
  const ContiguousRows rowsB(B, m, q);
  const VectorKernels& kernels = vectorKernels(options);
  std::vector<double*> rowsY(m);
  for (int i = 0; i < m; i++) rowsY[i] = &Y(i, 0);
  const int nmbBlocks = (m + productRows - 1) / productRows;
  AlignedBuffer packedA(static_cast<std::size_t>(nmbBlocks) * m * productRows);
  packLowerTriangle(A, m, packedA.get());

  const int columnBlocks = (q + columnBlock - 1) / columnBlock;
  const long long work = static_cast<long long>(m) * (m + 1) / 2 * q;
  const int threads = std::min(threadsFor(options, work), columnBlocks);
  const std::size_t packedSize = static_cast<std::size_t>(m) * productColumns;
  AlignedBuffer packedB(packedSize * threads);
  // Each thread computes whole columns of Y: its own blocks of 8 columns.
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    int first, last;
    share(columnBlocks, omp_get_thread_num(), omp_get_num_threads(), first, last);
    double* myPacked = packedB.get() + packedSize * omp_get_thread_num();
    for (int j0 = first * columnBlock; j0 < std::min(q, last * columnBlock); j0 += productColumns) {
      const int width = std::min({productColumns, q - j0, last * columnBlock - j0});
      packColumns(rowsB.get(), m, j0, width, myPacked);
      kernels.productColumns(packedA.get(), myPacked, m, width, rowsY.data(), j0);
    }
  }
}

namespace {

void copyRow(const double* from, double* to, int len) {
  std::memcpy(to, from, sizeof(double) * len);
}

}  // namespace

void copyRows(const Matrix& from, Matrix& to, int nmbRows, int nmbScen, KernelOptions options) {
  if (from.stride(1) != 1 || to.stride(1) != 1) {
    for (int i = 0; i < nmbRows; i++) {
      for (int s = 0; s < nmbScen; s++) to(i, s) = from(i, s);
    }
    return;
  }
  if (nmbScen == 0) return;
  const int threads = threadsFor(options, static_cast<long long>(nmbRows) * nmbScen);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (int i = 0; i < nmbRows; i++) copyRow(&from(i, 0), &to(i, 0), nmbScen);
}
