// Loaded into the program under test through LD_PRELOAD: every time the
// program's image starts, before its own code runs, writes the OpenMP wait
// policy it was given to the standard error stream, as
// "[probe] OMP_WAIT_POLICY=<value or (unset)>".
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void reportWaitPolicy() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  std::fprintf(stderr, "[probe] OMP_WAIT_POLICY=%s\n", policy != nullptr ? policy : "(unset)");
}

}  // namespace
