#include "numerics/rank_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "numerics/parallel.hpp"

namespace {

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

// Least significant digit first radix sort of n keys with their indices, in
// place (the scratch arrays hold n of each), with digits of Bits bits. Each
// pass is stable, so keys that are equal keep the order they came in. A
// digit that all keys share is skipped.
template <int Bits, class Key = std::uint64_t>
void radixSortBy(Key* keys, int* index, Key* scratchKeys, int* scratchIndex, int n) {
  constexpr int digitCount = (8 * static_cast<int>(sizeof(Key)) + Bits - 1) / Bits;
  constexpr int bucketCount = 1 << Bits;
  const auto digitOf = [](Key key, int d) {
    return static_cast<int>((key >> (d * Bits)) & (bucketCount - 1));
  };
  std::vector<int> counts(static_cast<size_t>(digitCount) * bucketCount, 0);
  for (int i = 0; i < n; i++)
    for (int d = 0; d < digitCount; d++) counts[d * bucketCount + digitOf(keys[i], d)]++;
  Key* fromKeys = keys;
  int* fromIndex = index;
  Key* toKeys = scratchKeys;
  int* toIndex = scratchIndex;
  for (int d = 0; d < digitCount; d++) {
    int* next = &counts[static_cast<size_t>(d) * bucketCount];
    if (*std::max_element(next, next + bucketCount) == n) continue;
    int start = 0;
    for (int b = 0; b < bucketCount; b++) {
      const int count = next[b];
      next[b] = start;
      start += count;
    }
    for (int i = 0; i < n; i++) {
      const int pos = next[digitOf(fromKeys[i], d)]++;
      toKeys[pos] = fromKeys[i];
      toIndex[pos] = fromIndex[i];
    }
    std::swap(fromKeys, toKeys);
    std::swap(fromIndex, toIndex);
  }
  if (fromKeys != keys) {
    std::copy(fromKeys, fromKeys + n, keys);
    std::copy(fromIndex, fromIndex + n, index);
  }
}

// Wide digits take fewer passes; narrow ones keep the buckets that a pass
// writes to within the first caches, which pays off for the shorter arrays.
void radixSort(std::uint64_t* keys, int* index, std::uint64_t* scratchKeys, int* scratchIndex,
               int n) {
  if (n < 2) return;
  if (n <= 16384)
    radixSortBy<8>(keys, index, scratchKeys, scratchIndex, n);
  else
    radixSortBy<11>(keys, index, scratchKeys, scratchIndex, n);
}

// A key and its scenario: all such pairs differ, and their order is the
// order of the ranks.
struct KeyAndIndex {
  std::uint64_t key;
  int index;
  bool operator<(const KeyAndIndex& other) const {
    return key < other.key || (key == other.key && index < other.index);
  }
};

// The order on one thread: a radix sort of the upper halves of the keys
// (half the passes, and half the bytes moved by each), stable, so that pairs
// with equal upper halves stand in scenario order; such a group is then put
// in the order of the whole keys, which leaves equal keys in scenario order.
// Groups are rare and short unless values repeat, and repeated values keep
// their order.
std::vector<int> upperHalfOrder(const double* v, int n) {
  std::vector<std::uint32_t> upper(n);
  std::vector<int> index(n);
  for (int s = 0; s < n; s++) {
    upper[s] = static_cast<std::uint32_t>(orderKey(v[s]) >> 32);
    index[s] = s;
  }
  {
    std::vector<std::uint32_t> scratchKeys(n);
    std::vector<int> scratchIndex(n);
    // Digits as radixSort chooses them for the length.
    if (n <= 16384)
      radixSortBy<8>(upper.data(), index.data(), scratchKeys.data(), scratchIndex.data(), n);
    else
      radixSortBy<11>(upper.data(), index.data(), scratchKeys.data(), scratchIndex.data(), n);
  }
  std::vector<KeyAndIndex> group;
  for (int r = 0; r < n;) {
    int end = r + 1;
    while (end < n && upper[end] == upper[r]) end++;
    if (end - r > 1) {
      bool ordered = true;
      std::uint64_t before = orderKey(v[index[r]]);
      for (int i = r + 1; i < end && ordered; i++) {
        const std::uint64_t key = orderKey(v[index[i]]);
        ordered = before <= key;
        before = key;
      }
      if (!ordered) {
        group.clear();
        for (int i = r; i < end; i++) group.push_back({orderKey(v[index[i]]), index[i]});
        std::sort(group.begin(), group.end());
        for (int i = r; i < end; i++) index[i] = group[i - r].index;
      }
    }
    r = end;
  }
  return index;
}

// order[r] = scenario of rank r. On one thread a radix sort. On several,
// the pairs are first split into one range per thread by splitters taken
// from a sample (pairs at evenly spaced scenarios), every pair moving to its
// range in scenario order; each thread then radix-sorts its range. The ranges hold
// consecutive parts of the final order, which is the same whatever the
// number of threads.
std::vector<int> radixOrder(const double* v, int n) {
  // Per element: a key, a search among the splitters, two moves and the
  // passes of the radix sort.
  const int threadCount = threadsFor(static_cast<long long>(n) * 40);
  if (threadCount <= 1) return upperHalfOrder(v, n);
  std::vector<std::uint64_t> keyArray(n);
  std::vector<int> index(n);
  std::uint64_t* keys = keyArray.data();

  // The keys in scenario order, then the same array as the scratch of the
  // range sorts; likewise the ranges of the pairs, then the scratch indices.
  std::vector<std::uint64_t> rangeKeyArray(n);
  std::uint64_t* rangeKeys = rangeKeyArray.data();
  std::vector<int> rangeAndScratch(n);
  int* rangeOf = rangeAndScratch.data();
  std::vector<KeyAndIndex> splitters;
  std::vector<int> counts;  // counts[c * ranges + b]: pairs of chunk c in range b
  std::vector<int> rangeStart;
  // One team through steps that wait for each other (splitters, counts,
  // ranges), not a loop over independent elements.
#pragma omp parallel num_threads(threadCount)
  {
    const int threads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const int begin = static_cast<int>(static_cast<long long>(n) * t / threads);
    const int end = static_cast<int>(static_cast<long long>(n) * (t + 1) / threads);
    for (int s = begin; s < end; s++) keys[s] = orderKey(v[s]);
#pragma omp barrier
#pragma omp single
    {
      const int sampleSize = std::min(n, 32 * threads);
      std::vector<KeyAndIndex> sample(sampleSize);
      for (int i = 0; i < sampleSize; i++) {
        const int s = static_cast<int>((2LL * i + 1) * n / (2LL * sampleSize));
        sample[i] = {keys[s], s};
      }
      std::sort(sample.begin(), sample.end());
      for (int j = 1; j < threads; j++)
        splitters.push_back(sample[static_cast<size_t>(j) * sampleSize / threads]);
      counts.assign(static_cast<size_t>(threads) * threads, 0);
      rangeStart.assign(threads + 1, 0);
    }  // implied barrier
    // Range of each pair: the number of splitters below it.
    // Counted apart first: the rows of counts share cache lines.
    std::vector<int> own(threads, 0);
    const int splitterCount = static_cast<int>(splitters.size());
    int top = 1;
    while (top <= splitterCount) top *= 2;
    for (int s = begin; s < end; s++) {
      // Binary search without branches on the comparisons, which data in
      // random order would mispredict half the time.
      const std::uint64_t key = keys[s];
      int r = 0;
      for (int step = top / 2; step > 0; step /= 2) {
        const int probe = r + step - 1;
        if (probe < splitterCount) {
          const KeyAndIndex& sp = splitters[probe];
          const bool below = (sp.key < key) | ((sp.key == key) & (sp.index < s));
          r += below ? step : 0;
        }
      }
      rangeOf[s] = r;
      own[r]++;
    }
    std::copy(own.begin(), own.end(), &counts[static_cast<size_t>(t) * threads]);
#pragma omp barrier
    {
      // Within a range, the pairs of the chunks before this one come first.
      std::vector<int> next(threads);
      int base = 0;
      for (int r = 0; r < threads; r++) {
        int start = base;
        for (int c = 0; c < threads; c++) {
          if (c == t) next[r] = start;
          start += counts[static_cast<size_t>(c) * threads + r];
        }
        if (t == 0) rangeStart[r] = base;
        base = start;
      }
      if (t == 0) rangeStart[threads] = base;
      for (int s = begin; s < end; s++) {
        const int pos = next[rangeOf[s]]++;
        rangeKeys[pos] = keys[s];
        index[pos] = s;
      }
    }
#pragma omp barrier
    const int first = rangeStart[t];
    const int size = rangeStart[t + 1] - first;
    radixSort(&rangeKeys[first], &index[first], &keys[first], &rangeAndScratch[first], size);
  }
  return index;
}

}  // namespace

std::vector<int> ascendingOrder(const double* v, int n) {
  return n < minRadixScenarios ? comparisonOrder(v, n) : radixOrder(v, n);
}
