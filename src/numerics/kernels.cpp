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
#include "numerics/simd/kernels.hpp"

namespace {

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
  return ::threadsFor(work);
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

const Kernels& kernelsOf(const KernelOptions& options) {
  return options.kernels != nullptr ? *options.kernels : activeKernels();
}

}  // namespace

void rowMomentSums(const Matrix& x, int nmbRows, int nmbScen, const Vector* weights, Vector& sum,
                   Vector& sumSq, KernelOptions options) {
  const int nmbPanels = (nmbRows + panelRows - 1) / panelRows;
  std::vector<double> sums(static_cast<std::size_t>(nmbPanels) * 2 * panelRows, 0.0);
  if (nmbRows > 0 && nmbScen > 0) {
    const ContiguousRows rows(x, nmbRows, nmbScen);
    const ContiguousWeights w(weights, nmbScen);
    const Kernels& kernels = kernelsOf(options);
    const int chunk = std::min(nmbScen, options.chunkScenarios > 0 ? options.chunkScenarios : 512);
    const int threads =
        std::min(threadsFor(options, static_cast<long long>(nmbRows) * nmbScen), nmbPanels);
    const std::size_t panelSize = static_cast<std::size_t>(chunk) * panelRows;
    AlignedBuffer buffers(panelSize * threads);
    // Each thread sums its own panels over all scenarios: no sum is shared.
    // A team rather than parallelFor: each thread packs into its own buffer.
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
    const Kernels& kernels = kernelsOf(options);
    const int chunk = std::min(
        nmbScen, options.chunkScenarios > 0 ? options.chunkScenarios : defaultChunk(nmbRows));
    const long long pairs = static_cast<long long>(nmbRows) * (nmbRows - 1) / 2;
    const int threads = std::min(threadsFor(options, (pairs + nmbRows) * nmbScen), nmbTiles);
    const std::vector<std::vector<TileRun>> runs = shareTiles(tiles, nmbPanels, threads);
    // Each thread packs the panels of its own tiles: no thread waits for another.
    const std::size_t panelSize = static_cast<std::size_t>(chunk) * panelRows;
    AlignedBuffer buffers(2 * panelSize * threads);

    // A team rather than parallelFor: each thread takes its planned runs of
    // tiles and packs into its own buffer.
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
  const Kernels& kernels = kernelsOf(options);
  const int threads = threadsFor(options, static_cast<long long>(nmbRows) * nmbScen);
  parallelForThreads(nmbRows, threads,
                     [&](int i) { kernels.standardiseRow(&x(i, 0), nmbScen, mean(i), stDev(i)); });
}

void lowerTriangularProduct(const Matrix& A, const Matrix& B, Matrix& Y, KernelOptions options) {
  const int m = A.rows();
  const int q = B.columns();
  if (m == 0 || q == 0) return;
  const ContiguousRows rowsB(B, m, q);
  const Kernels& kernels = kernelsOf(options);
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
  // Each thread computes whole columns of Y: its own blocks of 8 columns,
  // packed into its own buffer (so a team rather than parallelFor).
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
  parallelForThreads(nmbRows, threads, [&](int i) { copyRow(&from(i, 0), &to(i, 0), nmbScen); });
}
