// The OpenMP runtime's thread count for the life of a test object.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <optional>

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

// A test run at the thread count of its parameter; the count before is put
// back when the test ends.
class ThreadCountTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { count_.emplace(GetParam()); }
  void TearDown() override { count_.reset(); }

 private:
  std::optional<ThreadCount> count_;
};

}  // namespace test_support
