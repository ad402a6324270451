// The OpenMP runtime's thread count for the life of a test object.
#pragma once

#include <omp.h>

namespace test_support {

// Sets the thread count; restores the one before when the object goes.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

}  // namespace test_support
