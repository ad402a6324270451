// Threads and vector instructions that never change a result: work is split
// between threads by independent elements (each element's sums keep their
// own order); the build of the vector kernels is chosen as simd/kernels.hpp says.
#pragma once

#include <omp.h>

#include <algorithm>
#include <exception>
#include <vector>

// Loops with less work than this (in multiply-adds or comparable steps, a
// few milliseconds on one thread) stay on one thread: starting threads would
// cost more than it saves. On a busy machine a loop on several threads waits
// until every one of them has been given a core, which can take longer than
// a small loop takes on one thread.
constexpr long long minParallelWork = 8000000;

// Once a loop is worth threads, how much of its work each thread should get
// at least: a team sized by this keeps threads from waiting on each other
// over too little work.
constexpr long long minWorkPerThread = 200000;

// Whether a loop of the given work should run on several threads.
inline bool worthThreads(long long work) {
  return work >= minParallelWork && omp_get_max_threads() > 1;
}

// How many threads a loop of the given work is worth: one unless it is worth
// threads at all, then one per minWorkPerThread, at most the runtime's count. Fewer threads for
// smaller work also keep a loop from waiting on threads that the machine
// has lent to other programs. 1 inside a parallel region.
inline int threadsFor(long long work) {
  if (omp_in_parallel() || !worthThreads(work)) return 1;
  return static_cast<int>(std::min<long long>(omp_get_max_threads(), work / minWorkPerThread));
}

// Calls body(i) once for every i in [0, n): on up to `threads` threads when
// that is more than one (each i on one thread, in no set order), else in
// order on this thread. A failure thrown by body leaves the threads once all
// elements are done: the one of the lowest i, which a plain loop meets first.
// For loops whose thread count another limit (such as memory) has set.
template <class Body>
void parallelForThreads(int n, int threads, const Body& body) {
  if (std::min(threads, n) <= 1) {
    for (int i = 0; i < n; i++) body(i);
    return;
  }
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(n));
#pragma omp parallel for num_threads(std::min(threads, n)) schedule(dynamic, 1)
  for (int i = 0; i < n; i++) {
    try {
      body(i);
    } catch (...) {
      failures[static_cast<std::size_t>(i)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// body(i) for every i in [0, n), on as many threads as threadsFor gives for
// the whole loop's cost (in the units of worthThreads), as parallelForThreads.
template <class Body>
void parallelFor(int n, long long cost, const Body& body) {
  parallelForThreads(n, threadsFor(cost), body);
}
