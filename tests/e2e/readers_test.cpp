// The input readers seen through the real binary: exact messages, exit
// status, and no scenario file after a fatal input error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::run;
using test_support::RunResult;
using test_support::TempDir;

const char* const identity2 = "2\n2\n1 0\n0 1\n";

TEST(ReadersEndToEndTest, MarginsFileEntryError) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2\nn 0 1\nn 1\n");
  const RunResult result = run(dir, {"10", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "\nERROR: wrong format of datafile tg_margins.txt [margin 2]\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST(ReadersEndToEndTest, DataVariableWithoutSpread) {
  TempDir dir;
  dir.write("hist.txt", "4\n2\n1 5\n2 5\n3 5\n4 5\n");
  const RunResult result = run(dir, {"10", "-d", "hist.txt", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "\nERROR: all observations of variable 2 in datafile hist.txt are equal!\n");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST(ReadersEndToEndTest, ProbabilitiesOfAnotherCount) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2 n 0 1 n 0 1");
  dir.write("probs.txt", "4 0.25 0.25 0.25 0.25");
  const RunResult result = run(dir, {"5", "-p", "probs.txt", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ERROR: wrong number of probabilities in file probs.txt!\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST(ReadersEndToEndTest, ProbabilitiesAreNormalisedOnceAndStartValuesWarnEveryTrial) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2 n 0 1 n 0 1");
  dir.write("probs.txt", "5 0.2 0.2 0.2 0.2 0.3");
  dir.write("start.txt", "5\n1\n0.1\n-0.4\n0.9\n-1.2\n0.3\n");
  // Three trials that cannot converge: every margin has the bound 0.
  const RunResult result = run(
      dir, {"5", "-p", "probs.txt", "-s", "start.txt", "-t", "3", "-i", "1", "-m", "0", "-r", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string normalised = "Warning: Probabilities do not sum up to 1 -> normalizing!\n";
  const std::string fewVariables =
      "WARNING: Not enough random variables in file start.txt!\n"
      "         Using a standard initialization for the rest..\n";
  EXPECT_EQ(result.err.find(normalised), 0u) << result.err;
  EXPECT_EQ(result.err.find(normalised, 1), std::string::npos) << result.err;
  int warnings = 0;
  for (std::size_t at = result.err.find(fewVariables); at != std::string::npos;
       at = result.err.find(fewVariables, at + 1))
    warnings++;
  EXPECT_EQ(warnings, 3) << result.err;
  EXPECT_EQ(test_support::lines(dir.read("out_scen.txt")).size(), 6u);
}

}  // namespace
