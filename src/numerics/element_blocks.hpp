// Element-wise work of one margin split into blocks of consecutive elements,
// run on several threads when there is enough of it. Each element is computed
// exactly as in a plain loop, so the results do not depend on the number of
// threads; failures are recorded instead of reported inside the threads.
#pragma once

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "numerics/functions.hpp"
#include "numerics/parallel.hpp"

// Calls body(begin, end) for consecutive blocks that cover [0, n) once. With
// n * costPerElement worth threads the blocks run on threadsFor of it, else
// one call covers all. A failure body throws is rethrown once all blocks are
// done, that of the lowest block, as parallelForThreads does.
template <class Body>
void forEachBlock(int n, long long costPerElement, const Body& body) {
  if (n <= 0) return;
  const int threads = threadsFor(static_cast<long long>(n) * costPerElement);
  if (threads <= 1) {
    body(0, n);
    return;
  }
  // Several blocks per thread, so that expensive elements even out.
  const int blocks = std::min(n, 8 * threads);
  parallelForThreads(blocks, threads, [&](int b) {
    const int begin = static_cast<int>(static_cast<long long>(n) * b / blocks);
    const int end = static_cast<int>(static_cast<long long>(n) * (b + 1) / blocks);
    body(begin, end);
  });
}

// The failure of the lowest element among those recorded from any thread:
// the one a plain loop over the elements would have met first. For loops
// whose blocks do not hold their elements in order (so the lowest block's
// failure need not be the lowest element's).
class FirstFailure {
 public:
  void record(int index, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < index_) {
      index_ = index;
      message_ = message;
    }
  }
  bool failed() const { return index_ != INT_MAX; }
  int index() const { return index_; }
  const std::string& message() const { return message_; }

 private:
  std::mutex mutex_;
  int index_ = INT_MAX;
  std::string message_;
};

// A pointer to the n elements of x in order: x's own storage when that is
// contiguous, else a copy in buffer.
inline const double* contiguousData(const Vector& x, int n, std::vector<double>& buffer) {
  if (n == 0 || x.stride(0) == 1) return x.data();
  buffer.resize(n);
  for (int i = 0; i < n; i++) buffer[i] = x(i);
  return buffer.data();
}

// A fresh Vector of x's size whose elements block(in, out, begin, end)
// computes from x's, in blocks as forEachBlock runs them: in and out point at
// element 0 of x (contiguous) and of the result.
template <class Block>
Vector mapBlocks(const Vector& x, long long costPerElement, const Block& block) {
  const int n = x.size();
  Vector result(n);
  std::vector<double> buffer;
  const double* in = contiguousData(x, n, buffer);
  double* out = result.data();
  forEachBlock(n, costPerElement, [&](int begin, int end) { block(in, out, begin, end); });
  return result;
}

// A fresh Vector with element(x(i)) at i, computed in blocks as
// forEachBlock runs them. element must not throw or print.
template <class Element>
Vector mapElements(const Vector& x, long long costPerElement, const Element& element) {
  return mapBlocks(x, costPerElement, [&](const double* in, double* out, int begin, int end) {
    for (int i = begin; i < end; i++) out[i] = element(in[i]);
  });
}

// Rough costs per element, in the units of worthThreads, of the library
// functions that the kinds evaluate.
constexpr long long costOfErf = 40;
constexpr long long costOfNormalQuantile = 60;
constexpr long long costOfBisection = 40;
constexpr long long costOfSegmentStep = 8;
constexpr long long costOfBetaFunction = 5000;
