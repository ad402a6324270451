// Checking a call that fails: the Failure it throws, and what it wrote to the
// standard streams before, all in this process.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "numerics/failure.hpp"

namespace test_support {

struct FailureOutcome {
  bool failed = false;  // the call threw a Failure
  int status = 0;       // its status
  std::string err;      // the error stream's text, then the failure's, as main writes them
  std::string out;      // what the call wrote to the standard output
};

inline FailureOutcome runToFailure(const std::function<void()>& call) {
  FailureOutcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string text;
  try {
    call();
  } catch (const Failure& failure) {
    outcome.failed = true;
    outcome.status = failure.status();
    text = failure.text();
  }
  outcome.err = testing::internal::GetCapturedStderr() + text;
  outcome.out = testing::internal::GetCapturedStdout();
  return outcome;
}

}  // namespace test_support

// The statement throws a Failure of status 1 whose text, after what the
// statement wrote to the error stream, contains a match of the regular
// expression pattern (POSIX extended syntax, as gtest's death tests take it);
// with quietly, it wrote nothing to the standard output before it failed (no
// report or registration came first).
#define EXPECT_FAILURE_OF(statement, pattern, quietly)                    \
  do {                                                                    \
    const test_support::FailureOutcome failureOutcome_ =                  \
        test_support::runToFailure([&]() { statement; });                 \
    EXPECT_TRUE(failureOutcome_.failed) << "no failure from " #statement; \
    EXPECT_EQ(failureOutcome_.status, 1);                                 \
    EXPECT_THAT(failureOutcome_.err, ::testing::ContainsRegex(pattern));  \
    if (quietly) {                                                        \
      EXPECT_EQ(failureOutcome_.out, "");                                 \
    }                                                                     \
  } while (0)

#define EXPECT_FAILURE(statement, pattern) EXPECT_FAILURE_OF(statement, pattern, false)
#define EXPECT_FAILURE_QUIETLY(statement, pattern) EXPECT_FAILURE_OF(statement, pattern, true)
