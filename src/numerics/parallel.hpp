// Threads and vector instructions that never change a result: work is split
// between threads by independent elements (each element's sums keep their
// own order); the build of the vector kernels is chosen as simd/kernels.hpp says.
#pragma once

#include <omp.h>

#include <algorithm>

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
