// The plain build of the vector kernels, for any x86-64: two lanes (SSE2
// registers) where the bodies take lanes.
#include "numerics/simd/kernel_bodies.hpp"
#include "numerics/simd/kernels.hpp"

namespace {

using namespace kernel_bodies;

// Each wrapper gives a template body one plain function whose address fits the table below. The
// unnamed namespace keeps the names local, so the AVX2 build can use the same ones.
void packPanel(const double* const* rows, int nmbRows, int panel, int s0, int len,
               const double* weights, double* packed, double* weighted) {
  packPanelWith<Lanes2>(rows, nmbRows, panel, s0, len, weights, packed, weighted);
}
void accumulateMoments(const double* packed, const double* weights, int len, double* sums) {
  accumulateMomentsWith<Lanes2>(packed, weights, len, sums);
}
// The sums of two rows of a tile fill 8 of the 16 registers.
void accumulatePanelTiles(const double* panel, const double* const* rows, int nmbRows, int s0,
                          int len, int blockBegin, int blockEnd, double* sums) {
  accumulatePanelTilesWith<Lanes2, 2>(panel, rows, nmbRows, s0, len, blockBegin, blockEnd, sums);
}
void productColumns(const double* packedA, const double* packedB, int m, int width,
                    double* const* rowsY, int j0) {
  // The AVX2 build passes productRows here, this one 2.
  productColumnsWith<Lanes2, 2>(packedA, packedB, m, width, rowsY, j0);
}
void standardiseRow(double* x, int len, double mean, double stDev) {
  standardiseRowWith(x, len, mean, stDev);
}
void powerSums4(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<4>(v, w, n, sums);
}
void powerSums12(const double* v, const double* w, int n, double* sums) {
  powerSumsOfOrder<12>(v, w, n, sums);
}
void regenerateState(unsigned int* words) { regenerateStateWith(words); }
void temperWords(const unsigned int* words, unsigned int* out, int count) {
  temperWordsWith(words, out, count);
}
// The ranks handled are begin up to but not including end. The AVX2 build calls the same body for
// its leftover ranks, so a change there reaches both builds.
void rankProbs(const int* rank, int n, bool extremes, double* out, int begin, int end) {
  rankProbsWith(rank, n, extremes, out, begin, end);
}
void segmentCdfs(const double* sorted, int points, const int* lo, const double* value,
                 double* result, int count) {
  segmentCdfsWith(sorted, points, lo, value, result, count);
}
void dataQuantiles(const double* sorted, int n, const double* p, double* out, int count) {
  dataQuantilesWith(sorted, n, p, out, count);
}

// The entries are matched to the fields by position. powerSums4 and powerSums12 have the same
// signature, so swapping them would still compile.
const Kernels plain = {"plain",         packPanel,      accumulateMoments, accumulatePanelTiles,
                       productColumns,  standardiseRow, powerSums4,        powerSums12,
                       regenerateState, temperWords,    rankProbs,         segmentCdfs,
                       dataQuantiles};

}  // namespace

const Kernels& plainKernels() { return plain; }

const Kernels& activeKernels() {
  // Chosen once, at the first call, and kept for the whole run. The reference binds to a table of
  // static storage, so nothing is copied.
  static const Kernels& active = avx2Kernels() != nullptr ? *avx2Kernels() : plainKernels();
  return active;
}

std::vector<const Kernels*> runnableKernels() {
  // The plain build comes first and is there on every machine, so the list has one or two entries.
  std::vector<const Kernels*> builds = {&plainKernels()};
  if (avx2Kernels() != nullptr) builds.push_back(avx2Kernels());
  return builds;
}
