#include "driver/process.hpp"

#include <cmath>
#include <csignal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "driver/wait_policy.hpp"
#include "engine/memory_limit.hpp"
#include "numerics/output_file.hpp"

namespace {

// The arrays of a margin's step, a few of the scenarios' length, are
// allocated and freed at every call. With the allocator's defaults, arrays
// above 128 KiB are mapped afresh or the heap is trimmed after each call,
// and every page of them is faulted in again; kept in the heap they are
// served again from pages at hand. Arrays above 4 MiB are still mapped, and
// the heap gives back what is free beyond 8 MiB. Under a limit on the
// address space, every thread's own heap would reserve 64 MB of it; the
// threads share the one heap instead.
void setUpAllocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (std::isfinite(addressSpaceLimitBytes())) mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

void prepareProcess(char* argv[]) {
  waitPassivelyWhenBusy(argv);
  setUpAllocator();
  protectPendingFiles();
  // A closed standard output (a pager or head that has quit) must not end
  // the run: the reports then fail silently and the scenario file is still
  // written. The output file's own writes report their failure.
  std::signal(SIGPIPE, SIG_IGN);
}
