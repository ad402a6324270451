// Shared set-up of the reader tests: the readers take fixed file names from
// the working directory, so each test runs inside a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"
#include "support/test_support.hpp"

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[PATH_MAX];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    oldCwd_ = buffer;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(oldCwd_.c_str()), 0); }

  test_support::TempDir dir;
  // The options the readers are given.
  RunOptions runOptions;
  // Those options for a run of nmbScen scenarios.
  const RunOptions& withScenarios(int nmbScen) {
    runOptions.nmbScen = nmbScen;
    return runOptions;
  }

 private:
  std::string oldCwd_;
};

// The settings of the readers' objects: an output level, and the shared
// generator taken as seeded (the readers never run the object).
inline QEL_AlgSettings seededAtLevel(int levOut) {
  QEL_AlgSettings settings;
  settings.levOut = levOut;
  settings.rngSeeded = true;
  return settings;
}

// Regular expression that matches text literally (POSIX extended syntax).
inline std::string literal(const std::string& text) {
  std::string re;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re;
}

// Matches exactly text, nothing before or after it.
inline std::string exactly(const std::string& text) { return "^" + literal(text) + "$"; }
