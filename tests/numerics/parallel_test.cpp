// The parallel loop: every element once at any thread count, and of several
// failures the one of the lowest element, which a plain loop meets first.
#include "numerics/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.hpp"

namespace {

class ParallelFor : public test_support::ThreadCountTest {};

TEST_P(ParallelFor, EveryElementOnce) {
  for (int n : {0, 1, 7, 100003}) {
    std::vector<std::atomic<int>> visits(n);
    // A cost worth threads for the larger size.
    parallelFor(n, 1000LL * n, [&](int i) { visits[i]++; });
    for (int i = 0; i < n; i++) ASSERT_EQ(visits[i].load(), 1) << "n " << n << " element " << i;
  }
}

TEST_P(ParallelFor, RethrowsTheLowestElementsFailure) {
  const int n = 100000;
  // Failures at elements far apart; on several threads the lowest one waits
  // (a while at most) until a later one has failed first.
  std::atomic<bool> laterFailed{false};
  const auto failAt = [&](int i) {
    if (i % 9973 != 4242) return;
    if (i == 4242 && omp_get_num_threads() > 1) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!laterFailed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    if (i != 4242) laterFailed = true;
    throw std::runtime_error("element " + std::to_string(i));
  };
  for (int threads : {1, GetParam(), 64}) {
    laterFailed = false;
    try {
      parallelForThreads(n, threads, failAt);
      FAIL() << "no failure on " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "element 4242") << threads << " threads";
    }
  }
  laterFailed = false;
  try {
    parallelFor(n, 1000LL * n, failAt);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "element 4242");
  }
}

TEST_P(ParallelFor, ThreadsFollowTheCostAndTheRequest) {
  std::atomic<int> most{0};
  const auto countTeam = [&](int) {
    const int team = omp_get_num_threads();
    int seen = most.load();
    while (team > seen && !most.compare_exchange_weak(seen, team)) {
    }
  };
  parallelFor(100, minParallelWork - 1, countTeam);
  EXPECT_EQ(most.load(), 1) << "a small loop stays on one thread";
  most = 0;
  parallelForThreads(3, GetParam(), countTeam);
  EXPECT_EQ(most.load(), std::min(3, GetParam())) << "no more threads than elements";
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelFor, ::testing::Values(1, 2, 7),
                         [](const ::testing::TestParamInfo<int>& threads) {
                           return "threads" + std::to_string(threads.param);
                         });

}  // namespace
