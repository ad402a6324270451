// Shared pieces of the end-to-end tests: the real binary run in a scratch
// directory, and readings of the reports and the scenario file it leaves.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace e2e {

// Two small targets of two variables correlated 0.5.
inline const char* const corrs2 = "2\n2\n1 0.5\n0.5 1\n";
inline const char* const margins2 = "2\nn 0 1\ntx 0 5 1\n";
inline const char* const halfCorrelated = "2 2\n1 0.5\n0.5 1\n";
inline const char* const twoMoments = "2\nm 0 1 0 3\nm 5 2 0.5 3.5\n";

// Writes the two small targets, corrs2 and margins2, as the run's target files.
inline void writeSmallTargets(const test_support::TempDir& dir) {
  dir.write("tg_corrs.txt", corrs2);
  dir.write("tg_margins.txt", margins2);
}

// Runs the real binary with args inside dir.
inline test_support::RunResult run(const test_support::TempDir& dir,
                                   const std::vector<std::string>& args) {
  return test_support::runProgram(QELGEN_BINARY, args, dir.path());
}

// Writes the files given as pairs of name and content into dir.
inline void writeFiles(const test_support::TempDir& dir,
                       const std::vector<std::string>& namesAndContents) {
  for (std::size_t k = 0; k + 1 < namesAndContents.size(); k += 2)
    dir.write(namesAndContents[k], namesAndContents[k + 1]);
}

// The timing is the one part of a report that differs between two runs.
inline std::string withoutTiming(const std::string& out) {
  return std::regex_replace(out, std::regex("in [-+0-9.e]+ seconds"), "in ? seconds");
}

// What expectCompleteOutput asks of each scenario line beyond its count of
// finite values.
enum class RowEnd { anything, nothingElse };

// A finished run wrote the count line and one line of finite values per
// scenario (by default nothing else).
inline void expectCompleteOutput(const test_support::TempDir& dir, int nmbScen, int nmbVars,
                                 RowEnd rowEnd = RowEnd::nothingElse) {
  ASSERT_TRUE(dir.exists("out_scen.txt"));
  const std::vector<std::string> lines = test_support::lines(dir.read("out_scen.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(nmbScen + 1));
  EXPECT_EQ(lines[0], std::to_string(nmbScen));
  for (std::size_t s = 1; s < lines.size(); s++) {
    std::istringstream row(lines[s]);
    int count = 0;
    for (double v; row >> v; count++) EXPECT_TRUE(std::isfinite(v)) << lines[s];
    if (rowEnd == RowEnd::nothingElse) {
      EXPECT_TRUE(row.eof()) << "not a number in: " << lines[s];
    }
    EXPECT_EQ(count, nmbVars) << lines[s];
  }
}

// The columns of a scenario file (a row-count line, then one line per
// scenario): columns[j][s] is variable j in scenario s.
inline std::vector<std::vector<double>> scenarioColumns(const std::string& text, int nmbVars) {
  std::istringstream in(text);
  int rows = 0;
  in >> rows;
  std::vector<std::vector<double>> columns(nmbVars, std::vector<double>(rows));
  for (int s = 0; s < rows; s++)
    for (int j = 0; j < nmbVars; j++) in >> columns[j][s];
  EXPECT_FALSE(in.fail());
  return columns;
}

inline double mean(const std::vector<double>& x) {
  return std::accumulate(x.begin(), x.end(), 0.0) / x.size();
}

}  // namespace e2e
