// Every vector kernel of the program, in one table per build: the plain
// build for any x86-64 (SSE2) in kernels_plain.cpp, the AVX2 build in
// kernels_avx2.cpp. activeKernels() picks the build this processor runs once,
// and is the only place that picks. Both builds do the same operations in the
// same order on every element (the build contracts no multiply and add), so
// they give the same bits. Defining QELGEN_NO_VECTOR_KERNELS at build time
// leaves only the plain build.
#pragma once

#include <cmath>
#include <vector>

#if defined(__x86_64__) && !defined(QELGEN_NO_VECTOR_KERNELS)
#define QELGEN_AVX2_BUILD 1
#endif

// The layout the correlation kernels share with their callers. A packed
// panel holds 8 rows of one chunk of scenarios, scenario by scenario:
// panel[8 s + l] = x(8 p + l, s0 + s). A tile pairs the 8 rows of a panel
// with 6 other rows (one broadcast each), 48 sums.
constexpr int panelRows = 8;
constexpr int blockRows = 6;
constexpr int tileSums = blockRows * panelRows;
// The triangular product packs 64 columns of B at a time (8 blocks of 8):
// packedB[8 m c + 8 k + l] = B(k, j0 + 8 c + l); and 4 rows of A at a time:
// packedA[4 m b + 4 k + r] = A(4 b + r, k).
constexpr int productColumns = 64;
constexpr int columnBlock = 8;
constexpr int productRows = 4;

// MT19937's state words.
constexpr int twisterWords = 624;

struct Kernels {
  // The name of the build, for messages of tests.
  const char* name;

  // --- Correlation panels and row standardisation

  // Packs rows 8 p .. 8 p + 7 of scenarios s0 .. s0 + len - 1 (rows past
  // nmbRows as zeros) into packed; with weighted also weighted[8 s + l] =
  // w(s0 + s) * x(8 p + l, s0 + s), the first product of a weighted pair term.
  void (*packPanel)(const double* const* rows, int nmbRows, int panel, int s0, int len,
                    const double* weights, double* packed, double* weighted);
  // Adds one chunk of a packed panel to its running moment sums:
  // sums[0..7] the sums of the rows, sums[8..15] the sums of their squares.
  void (*accumulateMoments)(const double* packed, const double* weights, int len, double* sums);
  // Adds one chunk of scenarios s0 .. s0 + len - 1 to the running sums of the
  // tiles of one panel with blocks blockBegin .. blockEnd - 1:
  // sums[48 t + 8 r + l] += panel(l, s) * x(6 b + r, s0 + s), s in order.
  // rows[j] points to row j (rows past nmbRows repeat the last).
  void (*accumulatePanelTiles)(const double* panel, const double* const* rows, int nmbRows, int s0,
                               int len, int blockBegin, int blockEnd, double* sums);
  // Y(i, j0 + j) for all m rows i and the packed columns j < width (at most
  // 64) of the lower-triangular product: the sum over k <= i in ascending
  // order of A(i,k) * B(k,j), from +0.0.
  void (*productColumns)(const double* packedA, const double* packedB, int m, int width,
                         double* const* rowsY, int j0);
  // x[s] = (x[s] - mean) / stDev: subtract, then divide, element by element.
  void (*standardiseRow)(double* x, int len, double mean, double stDev);

  // --- Power sums

  // sums[j-1] = the sum over s = 0 .. n-1, in that order and from +0.0, of
  // w[s] * v[s]^j (w null: of v[s]^j), for j = 1 .. 4 and j = 1 .. 12; v[s]^j
  // is the running product v[s], v[s]*v[s], (v[s]*v[s])*v[s], ...
  void (*powerSums4)(const double* v, const double* w, int n, double* sums);
  void (*powerSums12)(const double* v, const double* w, int n, double* sums);

  // --- The twister's loops (integer operations)

  // The next generation of the 624 state words of MT19937, in place.
  void (*regenerateState)(unsigned int* words);
  // out[k] = the tempered words[k], k < count.
  void (*temperWords)(const unsigned int* words, unsigned int* out, int count);

  // --- The cdf margins

  // out[rank[r]] = the probability of rank r among n, for r in [begin, end):
  // r / (n - 1) with extremes (0.5 for a single scenario), else (r + 0.5) / n.
  void (*rankProbs)(const int* rank, int n, bool extremes, double* out, int begin, int end);
  // result[i] = segmentCdfValue(sorted, points, lo[i], lo[i] + 1, value[i])
  // for i < count.
  void (*segmentCdfs)(const double* sorted, int points, const int* lo, const double* value,
                      double* result, int count);
  // out[i] = dataQuantile(sorted, n, p[i]) for i < count.
  void (*dataQuantiles)(const double* sorted, int n, const double* p, double* out, int count);
};

// The plain build, which every x86-64 runs.
const Kernels& plainKernels();
// The AVX2 build, or null where it is not built or the processor lacks AVX2.
const Kernels* avx2Kernels();
// The build the program runs: AVX2 where there is one, else the plain one.
const Kernels& activeKernels();
// Every build this processor runs, the plain one first.
std::vector<const Kernels*> runnableKernels();

// The data margin's cdf on the segment from sorted point lo to point hi,
// which holds x.
inline double segmentCdfValue(const double* sorted, int points, int lo, int hi, double x) {
  return (lo + 0.5) / points +
         (static_cast<double>(hi - lo) / points) * (x - sorted[lo]) / (sorted[hi] - sorted[lo]);
}

// The quantile of the data margin whose standardized sample, ascending, is
// sortedData[0 .. n-1], at probability p.
inline double dataQuantile(const double* sortedData, int n, double p) {
  if (p < 0) return sortedData[0];
  if (p > 1) return sortedData[n - 1];
  // The node indices below come from truncating p; a nan has none.
  if (std::isnan(p)) return p;

  // c is the probability of the left node of the segment that holds p; the
  // first and last segments extend beyond the outer nodes.
  double c;
  if (p == 1) {
    c = (n - 1 - 0.5) / n;
  } else {
    const int d = static_cast<int>(p * n);
    const double f = (p - static_cast<double>(d) / n) * n;
    // d - 0.5 is d + (-0.5) exactly; choosing the half rather than the
    // formula spares a branch that random probabilities mispredict.
    const bool leftOfNode = ((f < 0.5) & (d > 0)) | (d == n - 1);
    c = (d + (leftOfNode ? -0.5 : 0.5)) / n;
  }
  const int k = static_cast<int>(c * n);
  const int kNext = static_cast<int>((c + 1.0 / n) * n);
  return sortedData[k] + (p - c) / ((c + 1.0 / n) - c) * (sortedData[kNext] - sortedData[k]);
}
