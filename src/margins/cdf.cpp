#include "margins/cdf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "margins/element_blocks.hpp"

namespace {

// ---------------------------------------------------------------------------
// Ascending order of the values, equal values by scenario index, values that
// are not numbers last (among themselves by index).

// Below this many scenarios the comparison sort is the quicker one.
constexpr int minRadixScenarios = 256;

// The comparison sort of value and index pairs; stable, so that equal values
// keep the earlier scenario first.
std::vector<int> comparisonOrder(const double* v, int n) {
  std::vector<std::pair<double, int>> pairs(n);
  for (int s = 0; s < n; s++) pairs[s] = std::make_pair(v[s], s);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                     return a.first < b.first || (std::isnan(b.first) && !std::isnan(a.first));
                   });
  std::vector<int> order(n);
  for (int r = 0; r < n; r++) order[r] = pairs[r].second;
  return order;
}

// An unsigned key whose order is the order above for everything but the
// index: -0 is folded onto +0 (the two are equal values), every value that is
// not a number gets the largest key, above +inf.
std::uint64_t orderKey(double x) {
  if (std::isnan(x)) return ~std::uint64_t{0};
  if (x == 0) x = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::uint64_t sign = std::uint64_t{1} << 63;
  return (bits & sign) != 0 ? ~bits : bits | sign;
}

constexpr int digitBits = 11;
constexpr int digitCount = 6;  // 6 * 11 bits cover the 64 of a key
constexpr int bucketCount = 1 << digitBits;

inline int digitOf(std::uint64_t key, int d) {
  return static_cast<int>((key >> (d * digitBits)) & (bucketCount - 1));
}

// Least significant digit first radix sort of the keys with their scenario
// indices. Each pass is stable, so the final order breaks ties by index just
// as the stable comparison sort does. A digit that all keys share is skipped.
// With threads, each pass splits the array into one chunk per thread: chunk t
// places its keys of bucket b after those of the chunks before it, which is
// again the stable order, whatever the number of chunks.
std::vector<int> radixOrder(const double* v, int n) {
  std::vector<std::uint64_t> keys(n);
  std::vector<std::uint64_t> keysOut(n);
  std::vector<int> index(n);
  std::vector<int> indexOut(n);
  // Per element and pass: a read, a bucket and a write of key and index.
  const bool threaded = !omp_in_parallel() && worthThreads(static_cast<long long>(n) * 24);
  const int chunks = threaded ? omp_get_max_threads() : 1;
  // counts[(t * digitCount + d) * bucketCount + b]: keys of chunk t in bucket
  // b of digit d (first for all digits over the keys in scenario order, then
  // refreshed per pass for the digit of the pass).
  std::vector<int> counts(static_cast<size_t>(chunks) * digitCount * bucketCount, 0);
  std::vector<int> totals(static_cast<size_t>(digitCount) * bucketCount, 0);
  std::vector<int> passes;

#pragma omp parallel num_threads(chunks) if (threaded)
  {
    const int threads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    // Chunks beyond the threads the runtime gave stay empty.
    const int used = std::min(threads, chunks);
    const int begin = t < used ? static_cast<int>(static_cast<long long>(n) * t / used) : n;
    const int end = t < used ? static_cast<int>(static_cast<long long>(n) * (t + 1) / used) : n;
    int* own = t < chunks ? &counts[static_cast<size_t>(t) * digitCount * bucketCount] : nullptr;
    for (int s = begin; s < end; s++) {
      const std::uint64_t key = orderKey(v[s]);
      keys[s] = key;
      index[s] = s;
      for (int d = 0; d < digitCount; d++) own[d * bucketCount + digitOf(key, d)]++;
    }
#pragma omp barrier
#pragma omp single
    {
      for (int c = 0; c < chunks; c++)
        for (int i = 0; i < digitCount * bucketCount; i++)
          totals[i] += counts[static_cast<size_t>(c) * digitCount * bucketCount + i];
      for (int d = 0; d < digitCount; d++) {
        const int* total = &totals[static_cast<size_t>(d) * bucketCount];
        if (*std::max_element(total, total + bucketCount) < n) passes.push_back(d);
      }
    }  // implied barrier
    // Pass p reads the arrays it wrote in pass p - 1: the two pairs take
    // turns.
    for (size_t p = 0; p < passes.size(); p++) {
      const int d = passes[p];
      const std::uint64_t* fromKeys = p % 2 == 0 ? keys.data() : keysOut.data();
      const int* fromIndex = p % 2 == 0 ? index.data() : indexOut.data();
      std::uint64_t* toKeys = p % 2 == 0 ? keysOut.data() : keys.data();
      int* toIndex = p % 2 == 0 ? indexOut.data() : index.data();
      // One chunk has the totals as its counts; several count their keys
      // anew, as the passes before have moved them between the chunks.
      if (own != nullptr && chunks > 1) {
        int* hist = own;  // reused: this pass's counts of the chunk's keys
        std::fill(hist, hist + bucketCount, 0);
        for (int s = begin; s < end; s++) hist[digitOf(fromKeys[s], d)]++;
      }
#pragma omp barrier
      if (own != nullptr && begin < end) {
        // Start of each bucket for this chunk: all keys of lower buckets,
        // then this bucket's keys of the chunks before.
        std::vector<int> next(bucketCount);
        const int* total = &totals[static_cast<size_t>(d) * bucketCount];
        int base = 0;
        for (int b = 0; b < bucketCount; b++) {
          int start = base;
          for (int c = 0; c < t; c++)
            start += counts[static_cast<size_t>(c) * digitCount * bucketCount + b];
          next[b] = start;
          base += total[b];
        }
        for (int s = begin; s < end; s++) {
          const int pos = next[digitOf(fromKeys[s], d)]++;
          toKeys[pos] = fromKeys[s];
          toIndex[pos] = fromIndex[s];
        }
      }
#pragma omp barrier
    }
  }
  if (passes.size() % 2 == 1) index.swap(indexOut);
  return index;
}

// ---------------------------------------------------------------------------
// What the last error() measured, kept for a transform() or error() on the
// same margin and the same values right after it (the engine asks for the
// error and then transforms). One margin at a time holds it, so the memory
// stays a few vectors of one margin's length. Only the program's sequential
// part fills or reads it.

struct Measured {
  const Margin_CDF* owner = nullptr;
  // What the rank probabilities and the cdf values depend on.
  std::vector<double> values;
  bool isScaled = false;
  bool useExtremes = false;
  std::vector<double> params;
  double mean = 0;
  double stDev = 0;
  bool studentized = false;
  // The results.
  Vector rankProbs;
  Vector cdfValues;
};

Measured lastMeasured;

std::vector<double> paramsOf(const MarginParam* param) {
  std::vector<double> result;
  if (param == nullptr) return result;
  const Vector p = param->params();
  for (int i = 0; i < static_cast<int>(p.size()); i++) result.push_back(p(i));
  return result;
}

bool sameBits(const std::vector<double>& a, const double* b, size_t n) {
  return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n * sizeof(double)) == 0);
}

bool findMeasured(const Margin_CDF& margin, Vector& p, Vector& q) {
  if (omp_in_parallel() || lastMeasured.owner != &margin) return false;
  const Measured& m = lastMeasured;
  std::vector<double> buffer;
  const double* v = contiguousData(margin.values, margin.nmbScen, buffer);
  if (!sameBits(m.values, v, margin.nmbScen) || m.isScaled != margin.isScaled ||
      m.useExtremes != margin.useExtremes)
    return false;
  const std::vector<double> now = paramsOf(margin.param);
  if (!sameBits(m.params, now.data(), now.size())) return false;
  if (margin.param != nullptr) {
    if (m.studentized != margin.param->studentized) return false;
    if (std::memcmp(&m.mean, &margin.param->mean, sizeof(double)) != 0 ||
        std::memcmp(&m.stDev, &margin.param->stDev, sizeof(double)) != 0)
      return false;
  }
  p.reference(m.rankProbs);
  q.reference(m.cdfValues);
  return true;
}

void keepMeasured(const Margin_CDF& margin, const Vector& p, const Vector& q) {
  if (omp_in_parallel()) return;
  Measured& m = lastMeasured;
  m.owner = &margin;
  std::vector<double> buffer;
  const double* v = contiguousData(margin.values, margin.nmbScen, buffer);
  m.values.assign(v, v + margin.nmbScen);
  m.isScaled = margin.isScaled;
  m.useExtremes = margin.useExtremes;
  m.params = paramsOf(margin.param);
  m.mean = margin.param != nullptr ? margin.param->mean : 0;
  m.stDev = margin.param != nullptr ? margin.param->stDev : 0;
  m.studentized = margin.param != nullptr && margin.param->studentized;
  // Views of the caller's results; the caller does not change them.
  m.rankProbs.reference(p);
  m.cdfValues.reference(q);
}

void forgetMeasured() {
  if (omp_in_parallel()) return;
  // (Assigning a Vector would copy elements; the views are let go instead.)
  Measured& m = lastMeasured;
  m.owner = nullptr;
  std::vector<double>().swap(m.values);
  m.rankProbs.reference(Vector());
  m.cdfValues.reference(Vector());
}

}  // namespace

Margin_CDF::Margin_CDF(int nmbScen, Vector values, double maxError, bool equiProb, bool useExtremes)
    : Margin(nmbScen, values, maxError >= 0 ? maxError : 0.01, equiProb),
      useExtremes(useExtremes) {}

Margin_CDF::~Margin_CDF() {
  if (lastMeasured.owner == this) forgetMeasured();
}

Vector Margin_CDF::rankProbs() const {
  const int n = nmbScen;
  std::vector<double> buffer;
  const double* v = contiguousData(values, n, buffer);
  const std::vector<int> order = n < minRadixScenarios ? comparisonOrder(v, n) : radixOrder(v, n);

  Vector p(n);
  double* out = p.data();
  const bool extremes = useExtremes;
  forEachBlock(n, 4, [&](int begin, int end) {
    for (int r = begin; r < end; r++) {
      double prob;
      if (extremes)
        // A single scenario has no spread of ranks: it sits in the middle.
        prob = n > 1 ? static_cast<double>(r) / (n - 1) : 0.5;
      else
        prob = (r + 0.5) / n;
      out[order[r]] = prob;
    }
  });
  return p;
}

double Margin_CDF::error() {
  Vector p;
  Vector q;
  if (!findMeasured(*this, p, q)) {
    p.reference(rankProbs());
    q.reference(cdf(values));
    keepMeasured(*this, p, q);
  }
  double sum = 0;
  for (int s = 0; s < nmbScen; s++) sum += (q(s) - p(s)) * (q(s) - p(s));
  return std::sqrt(sum / nmbScen);
}

void Margin_CDF::transform(double corrErrRatio) {
  if (corrErrRatio > 1)
    mixWeight = (1 + mixWeight) * 0.5;
  else
    mixWeight = 0.8 * mixWeight;

  Vector p;
  Vector q;
  const bool measured = findMeasured(*this, p, q);
  if (lastMeasured.owner == this) forgetMeasured();  // the values are about to change
  if (mixWeight != 0) {
    if (!measured) {
      p.reference(rankProbs());
      q.reference(cdf(values));
    }
    Vector t(nmbScen);
    std::vector<double> pBuffer;
    std::vector<double> qBuffer;
    const double* pp = contiguousData(p, nmbScen, pBuffer);
    const double* qq = contiguousData(q, nmbScen, qBuffer);
    double* tt = t.data();
    const double w = mixWeight;
    forEachBlock(nmbScen, 2, [&](int begin, int end) {
      for (int s = begin; s < end; s++) tt[s] = w * qq[s] + (1 - w) * pp[s];
    });
    values = invCdf(t);
  } else {
    values = invCdf(measured ? p : rankProbs());
  }
  isScaled = false;
}
