#include "engine/memory_model.hpp"

#include <algorithm>
#include <cmath>

#include "margins/margin.hpp"

// The coefficients below are fitted to the peaks measured with
// /usr/bin/time -v at 1 and at 15 threads (docs/memory.md has the table and
// how to measure again). Each names the arrays it stands for; where the heap
// keeps freed storage for a while, the fitted value is above that count.
namespace {

constexpr double MiB = 1024.0 * 1024;
constexpr double bytesPerValue = sizeof(double);

// The program, its libraries and the run-time, resident at any size.
constexpr double fixedBytes = 9 * MiB;
// What the measured peaks hold beyond the arrays counted below (the heap's
// own use, pages the allocator keeps): a share of them.
constexpr double unaccountedShare = 0.01;
// Per thread: its stack and heap as far as touched, and the packed panels
// of the correlation kernels (one column block of 64 values per variable).
constexpr double bytesPerThread = 0.25 * MiB;
constexpr double bytesPerThreadAndVariable = 64 * bytesPerValue;
// While the output is written: four blocks of text per thread of at most
// 256 KiB each, or of the whole output when that is less; a value takes at
// most 34 characters with its separator. On more than one thread the
// measured peaks of the output hold a quarter of the scenario matrix more,
// whatever the thread count (fitted: 50 x 400 000 and 4 x 1 M).
constexpr double outputBytesPerThread = 1 * MiB;
constexpr double outputThreadedShare = 0.25;
constexpr double outputBytesPerValue = 34;
// The target correlations and their Cholesky factor, kept for the run.
constexpr double keptCorrelationMatrices = 2;
// N by N matrices of one correlation step, which corrects the scenarios in
// place: the scenarios' correlations, their factor, its inverse, the map,
// the packed factor and the pair sums (fitted with a margin for the 8 %
// by which the peak of 2000 variables moves from run to run).
constexpr double correlationStepMatrices = 5.8;
constexpr double correlationStepMappedMatrices = 6.2;
// The discretised normal of a start, before and after its shuffle; of the
// address space its temporaries take twice as much (not all of it touched).
constexpr double startValuesPerScenario = 2;
constexpr double startMappedValuesPerScenario = 4;
// A CDF margin's step, in values per scenario: the ranks (half a value
// each), rank probabilities, cdf values and the probabilities mixed of
// both, the quantiles and the copy of the values that its error keeps;
// the radix sort's keys and scratch before them. The normal and log-normal
// kinds of a lone variable never mix (no correlation step moves them).
constexpr double closedFormCdfStepAlone = 3.6;
constexpr double closedFormCdfStep = 3.3;
constexpr double cdfStep = 3.5;
// What the address space holds beyond the resident part of the heap and the
// libraries mapped at the start: the run-time's own heap and buffers.
constexpr double mappedSlackBytes = 2 * MiB;
// The most doubles the CDF margins keep of their measurements for their next
// step (keptMeasurementRoom).
constexpr long long keptMeasurementValues = 1LL << 20;

}  // namespace

double marginStepValues(const Margin& margin, int nmbVars) {
  const MarginTraits traits = margin.traits();
  if (!traits.cdf) return 0;
  if (traits.normalCdf) return nmbVars > 1 ? closedFormCdfStep : closedFormCdfStepAlone;
  return cdfStep;
}

long long keptMeasurementRoom(long long nmbVars, long long nmbScen) {
  return std::max(0LL, std::min((nmbVars - 6) * nmbScen, keptMeasurementValues));
}

double peakMemoryBytes(const RunShape& shape, Footprint footprint) {
  const bool mapped = footprint == Footprint::addressSpace;
  const double N = shape.nmbVars;
  const double S = shape.nmbScen;
  // Values held from the set-up to the end: the scenario matrix, the
  // probabilities, the target correlations with their factor, the tables,
  // the observations and the starting-values file's numbers.
  const double kept = N * S + S + keptCorrelationMatrices * N * N + shape.tableValues +
                      shape.dataValues + shape.keptStartFileValues;

  // A trial's start: what is built of the starting-values file, or the
  // discretised normal; the probabilities file before the first trial.
  const double startCells = mapped ? startMappedValuesPerScenario : startValuesPerScenario;
  const double startNeed =
      std::max({shape.startFileValues - shape.keptStartFileValues,
                shape.discreteStart ? startCells * S : 0, shape.probabilityFile ? S : 0});
  const double start = kept + startNeed;
  // The iterations: a correlation step (in place: its N by N matrices), or
  // the margins' steps, as many at once as they take threads.
  const double correlationStep = mapped ? correlationStepMappedMatrices : correlationStepMatrices;
  const double marginSteps = std::max(1, std::min(shape.marginThreads, shape.threads));
  const double stepNeed =
      std::max(N > 1 ? correlationStep * N * N : 0, marginSteps * shape.marginStepValues * S);
  // Beside a margin's step, what the CDF margins kept of their measurements.
  const double keptMeasurements = shape.marginStepValues > 0
                                      ? static_cast<double>(keptMeasurementRoom(
                                            static_cast<long long>(N), static_cast<long long>(S)))
                                      : 0;
  const double iterations = kept + stepNeed + keptMeasurements;
  // The output: the blocks of text beside everything kept.
  const double outputBlocks = std::min(outputBytesPerThread * shape.threads,
                                       (S + 4.0 * shape.threads) * (outputBytesPerValue * N + 1));
  const double outputThreaded = shape.threads > 1 ? outputThreadedShare * N * S : 0;
  const double output = (kept + outputThreaded) * bytesPerValue + outputBlocks;

  const double threads = shape.threads * (bytesPerThread + bytesPerThreadAndVariable * N);
  return fixedBytes + threads +
         (1 + unaccountedShare) * std::max(std::max(start, iterations) * bytesPerValue, output);
}

int threadsWithinMemory(RunShape shape, const MemoryBudget& budget) {
  for (int threads = shape.threads; threads >= 1; threads--) {
    shape.threads = threads;
    const double peak = peakMemoryBytes(shape);
    const double addressSpace = budget.addressSpaceAtStart + mappedSlackBytes +
                                (peakMemoryBytes(shape, Footprint::addressSpace) - fixedBytes) +
                                (threads - 1) * budget.threadStackBytes;
    if (peak <= budget.residentBytes && addressSpace <= budget.addressSpaceBytes) return threads;
  }
  return 0;
}

int threadsForAddressSpace(int threads, const MemoryBudget& budget, double addressSpaceInUse) {
  if (!std::isfinite(budget.addressSpaceBytes) || !(budget.threadStackBytes > 0)) return threads;
  const double free = budget.addressSpaceBytes - addressSpaceInUse;
  const double stacks = free / 4 / budget.threadStackBytes;
  if (!(stacks >= 1)) return 1;
  return static_cast<int>(std::min<double>(threads, 1 + stacks));
}
