// The driver's trial loop and its reports per output level, run through the
// real binary on a small two-variable target.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::halfCorrelated;
using e2e::twoMoments;
using e2e::withoutTiming;
using test_support::RunResult;
using test_support::TempDir;

// Every test gets a fixture of its own, and with it a fresh directory holding the default targets.
// A test that needs other targets overwrites these files before it calls run, which starts the
// program on that directory.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("tg_margins.txt", twoMoments);
    dir.write("tg_corrs.txt", halfCorrelated);
  }
  RunResult run(const std::vector<std::string>& args) { return e2e::run(dir, args); }
  TempDir dir;
};

// The pattern may match anywhere in the text, so one that must cover the beginning or the end has
// to bring its own ^ or $.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// Accepts any run of digits, signs, points and e, so "nan" and "inf" do not pass for a number. It
// must be defined before closingLine, which is built from it when the program starts.
const std::string number = "[-+0-9.e]+";
const std::string closingLine =
    "\nGenerated 10 scenarios for 2 random variables in " + number + " seconds\\.\n$";

// The blocks printed after "Initial values are: ", each row sorted.
std::vector<std::vector<std::vector<double>>> sortedInitialRows(const std::string& out) {
  std::vector<std::vector<std::vector<double>>> blocks;
  const std::string marker = "Initial values are: ";
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
    // The ranges printed ahead of the matrix use round brackets, so the first square one opens the
    // values.
    const size_t open = out.find('[', at);
    const size_t close = out.find(']', open);
    std::istringstream rowsText(out.substr(open + 1, close - open - 1));
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(rowsText, line)) {
      std::istringstream values(line);
      std::vector<double> row;
      // Reading from a stream that holds a single line ends the row at the line's end, whatever
      // its length.
      for (double v; values >> v;) row.push_back(v);
      std::sort(row.begin(), row.end());
      rows.push_back(row);
    }
    blocks.push_back(rows);
  }
  return blocks;
}

}  // namespace

TEST_F(DriverTest, LevelZeroPrintsNothingAndStillWritesTheFile) {
  // A bound of 0 cannot be met, so this run misses its target. Level 0 suppresses even the warning
  // about that, and the status is still 0.
  const RunResult result = run({"10", "-r", "7", "-l", "0", "-i", "1", "-m", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = test_support::lines(dir.read("out_scen.txt"));
  // The count of scenarios comes first, followed by one line for each of the 10.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "10");
  for (size_t s = 1; s < lines.size(); s++)
    EXPECT_TRUE(matches(lines[s], "^" + number + " \t" + number + "$")) << lines[s];
}

TEST_F(DriverTest, ReportsOfEachOutputLevel) {
  struct Level {
    std::string level;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string converged = "Algorithm converged in [0-9]+ iterations?\\.\n";
  const std::string finalErrors =
      "\nFinal error of margs = " + number + "\nFinal multivar error = " + number + "\n\n";
  // Each level lists what it must print and some text that only a higher level may add. The
  // present entries are regular expressions, hence the escaped brackets and points; the absent
  // ones are searched for as plain text. From level 3 on there are separate patterns for the
  // beginning and the end, because the number of iterations between them is not fixed.
  const std::vector<Level> levels = {
      {"1", {"^" + converged + closingLine}, {"Final error"}},
      {"2", {"^" + converged + finalErrors + closingLine}, {"Trial 1:"}},
      {"3",
       {"^QEL algorithm: generating 10 scenarios for 2 random variables\\.\n\nTrial 1:\n"
        "Initial error of margs = " +
            number + "\nInitial multivar error = " + number +
            "\n\n\nAfter iteration 1:\nAvg\\. marginal err\\. = " + number +
            "\nError of multivar\\. = " + number + "\n",
        converged + finalErrors + closingLine},
       {"Error of margin", "Initial values", "Initialized margin"}},
      {"4",
       {"\nAfter iteration 1:\nError of margin 1 = " + number + "\nError of margin 2 = " + number +
        "\nAvg\\. marginal err\\. = "},
       {"Initial values", "Initialized margin"}},
      {"5",
       {"^Initialized the multivariate structure as 'Correlations', with param\\. "
        "\\(0,1\\) x \\(0,1\\)\n\\[ 1 0\\.5 \n  0\\.5 1 \\]\n\n"
        "QEL algorithm: generating 10 scenarios for 2 random variables\\.\n"
        "Initialized margin 0 as 'moments', with parameters:\n  \\(0,3\\)\n\\[ 0 1 0 3 \\]\n\n"
        "Initialized margin 1 as 'moments', with parameters:\n  \\(0,3\\)\n"
        "\\[ 5 2 0\\.5 3\\.5 \\]\n\n\nTrial 1:\nInitial values are: \\(0,1\\) x \\(0,9\\)\n",
        "\nwith probabilities: \\(0,9\\)\n\\[ 0\\.1 0\\.1 0\\.1 0\\.1 0\\.1 0\\.1 0\\.1 0\\.1 "
        "0\\.1 "
        "0\\.1 \\]\n\nInitial error of margs = "},
       {"SCENARIOS"}},
      {"7", {converged + finalErrors + "\nSCENARIOS:\n\\(0,9\\) x \\(0,1\\)\n\\[ "}, {}},
  };
  for (const Level& level : levels) {
    // The same seed at each level keeps the levels comparable.
    const RunResult result = run({"10", "-r", "7", "-l", level.level});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "") << "level " << level.level;
    for (const std::string& pattern : level.present)
      EXPECT_TRUE(matches(result.out, pattern))
          << "level " << level.level << " lacks " << pattern << " in\n"
          << result.out;
    for (const std::string& text : level.absent)
      EXPECT_EQ(result.out.find(text), std::string::npos) << "level " << level.level;
  }
}

TEST_F(DriverTest, PrintedScenariosAreTheFilesScenarios) {
  const RunResult result = run({"10", "-r", "7", "-l", "7"});
  const size_t open = result.out.find("SCENARIOS:\n(0,9) x (0,1)\n[ ");
  ASSERT_NE(open, std::string::npos);
  // Skips the 27 characters of the heading just found, up to and including "[ ", so that the next
  // word is the first value.
  std::istringstream printed(result.out.substr(open + 27));
  std::istringstream file(dir.read("out_scen.txt"));
  int rows = 0;
  file >> rows;
  ASSERT_EQ(rows, 10);
  // Ten scenarios of two values, both texts scenario by scenario. The words are compared as text,
  // so the report and the file must print the same digits; reading by words ignores their
  // different separators.
  for (int k = 0; k < 20; k++) {
    std::string fromReport;
    std::string fromFile;
    printed >> fromReport;
    file >> fromFile;
    EXPECT_EQ(fromReport, fromFile);
  }
}

TEST_F(DriverTest, EveryTrialRunsUntilOneConverges) {
  // -m 0 cannot be met: every trial runs and the last one is written.
  const RunResult failing = run({"10", "-r", "7", "-l", "3", "-t", "3", "-i", "2", "-m", "0"});
  EXPECT_EQ(failing.status, 0);
  // The whole error stream is compared, so the warning comes once for the run and not once per
  // trial. Missing the bounds is no error: the status stays 0 and the file is written.
  EXPECT_EQ(failing.err, "\nWarning: failed to generate scenarios within given error bounds!\n");
  for (const char* header : {"\nTrial 1:\n", "\nTrial 2:\n", "\nTrial 3:\n"})
    EXPECT_NE(failing.out.find(header), std::string::npos) << header;
  EXPECT_EQ(failing.out.find("Trial 4:"), std::string::npos);
  EXPECT_EQ(test_support::lines(dir.read("out_scen.txt")).size(), 11u);

  // The same command without the impossible bound and the short iteration limit converges in the
  // first trial, and the two remaining trials are not started.
  const RunResult converging = run({"10", "-r", "7", "-l", "3", "-t", "3"});
  EXPECT_EQ(converging.err, "");
  EXPECT_NE(converging.out.find("\nTrial 1:\n"), std::string::npos);
  EXPECT_EQ(converging.out.find("Trial 2:"), std::string::npos);

  // With no trials asked for, one runs; with no iterations, no warning.
  const RunResult noTrials = run({"10", "-r", "7", "-l", "3", "-t", "0", "-i", "1", "-m", "0"});
  EXPECT_NE(noTrials.out.find("\nTrial 1:\n"), std::string::npos);
  EXPECT_EQ(noTrials.out.find("Trial 2:"), std::string::npos);
  const RunResult noIterations = run({"10", "-r", "7", "-l", "1", "-i", "0"});
  EXPECT_EQ(noIterations.err, "");
  EXPECT_TRUE(matches(noIterations.out,
                      "^Algorithm did not reach convergence in 0 iterations!\n" + closingLine));
}

TEST_F(DriverTest, FirstHalfOfTheTrialsStartFromTheDiscretisedNormal) {
  // A discretised start is a permutation of the same values in every trial;
  // a random start is not.
  const RunResult result = run({"10", "-r", "7", "-l", "5", "-t", "3", "-i", "1", "-m", "0"});
  const auto blocks = sortedInitialRows(result.out);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_NE(blocks[0], blocks[2]);

  // Another seed changes the permutation but not the values, so the sorted rows agree across runs.
  const RunResult otherSeed = run({"10", "-r", "8", "-l", "5", "-t", "1", "-i", "1"});
  EXPECT_EQ(sortedInitialRows(otherSeed.out)[0], blocks[0]);
  // With no trials asked for, the one that runs anyway does not belong to the first half, so it
  // starts at random.
  const RunResult randomStart = run({"10", "-r", "8", "-l", "5", "-t", "0", "-i", "1"});
  EXPECT_NE(sortedInitialRows(randomStart.out)[0], blocks[0]);
}

TEST_F(DriverTest, ASeedReproducesTheRun) {
  // Each run writes to a file of its own, as all three share the directory. The second gives the
  // seed twice, which must make no difference.
  const RunResult first = run({"10", "-r", "7", "-l", "4", "-o", "first.txt"});
  const RunResult again = run({"10", "-r", "7", "-r", "7", "-l", "4", "-o", "again.txt"});
  const RunResult other = run({"10", "-r", "8", "-l", "4", "-o", "other.txt"});
  // The closing line holds the elapsed seconds, which differ from run to run, so it cannot be
  // compared as it is.
  EXPECT_EQ(withoutTiming(first.out), withoutTiming(again.out));
  EXPECT_EQ(dir.read("first.txt"), dir.read("again.txt"));
  EXPECT_NE(dir.read("first.txt"), dir.read("other.txt"));
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST_F(DriverTest, AnOptionValueIsNeverTakenForAnOption) {
  const RunResult result = run({"10", "-r", "7", "-o", "-h", "-l", "0"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // The scenarios are in a file that is really named "-h"; had the word been taken for an option,
  // the help would have been printed.
  EXPECT_EQ(test_support::lines(dir.read("-h")).size(), 11u);
}

// A deviation whose scenarios would overflow in target units is refused with
// the targets, before any trial.
TEST_F(DriverTest, ScenariosThatWouldNotBeFiniteAreRefusedWithTheTargets) {
  // 1e308 is itself a finite double, but two such deviations from the mean exceed the largest one,
  // about 1.8e308. The message counts margins from 1, whereas the report of level 5 counts them
  // from 0.
  dir.write("tg_margins.txt", "2\nm 0 1e308 0 3\nm 5 2 0.5 3.5\n");
  const RunResult result = run({"10", "-r", "7", "-l", "0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "\nERROR: invalid parameters of margin 1: mean and standard deviation out of range "
            "(mean or standard deviation beyond 1e100)\n");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST_F(DriverTest, DataRoadStartsEveryTrialFromTheObservations) {
  // Five observations for the eight scenarios asked for leave three to be sampled, which is what
  // triggers the warning. As it is printed each time the file is used for a start, it reveals
  // whether every trial goes back to the data.
  dir.write("obs.txt", "5 2\n1 2\n2 2.5\n3 5\n4 4\n5 6.5\n");
  const RunResult result = run({"8", "-d", "obs.txt", "-r", "3", "-l", "3", "-t", "2", "-i", "1"});
  EXPECT_EQ(result.status, 0);
  // Level 3 prints this heading when the scenarios are generated from targets, so its absence
  // shows that the other road was taken.
  EXPECT_EQ(result.out.find("QEL algorithm: generating"), std::string::npos);
  const std::string padding =
      "WARNING: Not enough scenarios in file obs.txt!\n"
      "         Sampling the rest of values from N(0,1)..\n";
  const size_t first = result.err.find(padding);
  ASSERT_NE(first, std::string::npos) << result.err;
  // The search goes on one character after the first warning, so only a second copy can satisfy
  // it.
  EXPECT_NE(result.err.find(padding, first + 1), std::string::npos) << "once per trial";

  const RunResult missing = run({"8", "-d", "missing.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "\nERROR: Can not open datafile missing.txt\n\n");
}

TEST_F(DriverTest, StorageBeyondMemoryIsReportedNotCrashed) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers' allocator ends the process itself";
#else
  // Sixteen variables by two billion scenarios: 256 GB of scenario values.
  std::string corrs = "16 16\n";
  // Sixteen independent margins with an identity matrix are valid targets, so only the size of the
  // request can make the run fail. The count is below 2147483647 and therefore passes the command
  // line's range check.
  std::string margins = "16\n";
  for (int i = 0; i < 16; i++) {
    for (int j = 0; j < 16; j++) corrs += i == j ? "1 " : "0 ";
    margins += "m 0 1 0 3\n";
  }
  dir.write("tg_corrs.txt", corrs);
  dir.write("tg_margins.txt", margins);
  const RunResult result = run({"2000000000", "-l", "3"});
  // Status 1 together with the message shows an orderly end.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "\nERROR: not enough memory!\n");
  // The storage itself could not be had: the targets were never read to the
  // end, so the run's estimate of its memory never came into play.
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
#endif
}

TEST_F(DriverTest, ReportedTimeIsElapsedNotTheThreadsProcessorTime) {
  // Large enough that the correlation step and the margins run on several
  // threads, whose processor times would add up to more than the run took.
  const int nmbVars = 40;
  std::string corrs = std::to_string(nmbVars) + " " + std::to_string(nmbVars) + "\n";
  std::string margins = std::to_string(nmbVars) + "\n";
  for (int i = 0; i < nmbVars; i++) {
    // Equal correlations of 0.2 make a valid matrix for 40 variables: its eigenvalues are 0.8 and
    // 1 + 39 * 0.2 = 8.8, all positive.
    for (int j = 0; j < nmbVars; j++) corrs += i == j ? "1 " : "0.2 ";
    margins += "n 0 1\n";
  }
  dir.write("tg_corrs.txt", corrs);
  dir.write("tg_margins.txt", margins);
  // The program inherits this from the test's environment. With 7 busy threads the summed
  // processor time could reach 7 times the elapsed time.
  setenv("OMP_NUM_THREADS", "7", 1);
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = run({"40000", "-r", "3", "-t", "1", "-i", "3", "-l", "1"});
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Removed ahead of the assertion, which leaves the function when it fails and would pass the
  // setting on to later tests.
  unsetenv("OMP_NUM_THREADS");
  ASSERT_EQ(result.status, 0) << result.err;
  std::smatch seconds;
  ASSERT_TRUE(std::regex_search(result.out, seconds, std::regex("in ([-+0-9.e]+) seconds")));
  // The time measured here also covers starting and ending the process, so it is an upper limit
  // for the elapsed time that the program reports.
  EXPECT_LE(std::stod(seconds[1]), wall);
}

TEST_F(DriverTest, StartValuesAreInTargetUnitsFromLevelFiveOn) {
  // One moments variable, one iteration with a bound that forces a cubic
  // pass: the pass starts from whatever units the start values are in, so
  // levels 5 and above (whose report first scales the start values to the
  // target) write other scenarios than levels 4 and below.
  dir.write("tg_margins.txt", "1\nm 50 20 0.5 3.5\n");
  dir.write("tg_corrs.txt", "1 1\n1\n");
  std::vector<std::string> files;
  // Level 1 is not run, so an index is not a level: indices 0 to 3 are levels 0, 2, 3 and 4, and
  // indices 4 to 6 are levels 5, 6 and 7. The two loops below depend on this order.
  for (const char* level : {"0", "2", "3", "4", "5", "6", "7"}) {
    const RunResult result = run({"12", "-r", "5", "-i", "1", "-m", "0", "-l", level});
    ASSERT_EQ(result.status, 0) << level << result.err;
    files.push_back(dir.read("out_scen.txt"));
  }
  for (size_t k = 1; k < 4; k++) EXPECT_EQ(files[k], files[0]) << "level index " << k;
  EXPECT_NE(files[4], files[0]);
  for (size_t k = 5; k < files.size(); k++) EXPECT_EQ(files[k], files[4]) << "level index " << k;

  // The values shown at level 5 have the target's mean and deviation.
  const RunResult shown = run({"12", "-r", "5", "-i", "1", "-m", "0", "-l", "5"});
  const size_t open = shown.out.find("Initial values are: (0,0) x (0,11)\n[ ");
  ASSERT_NE(open, std::string::npos) << shown.out;
  // The text searched for is 37 characters long, so reading starts at the first value.
  std::istringstream printed(shown.out.substr(open + 37));
  double sum = 0;
  double sumSq = 0;
  for (int s = 0; s < 12; s++) {
    double x = 0;
    ASSERT_TRUE(printed >> x);
    sum += x;
    sumSq += x * x;
  }
  const double mean = sum / 12;
  EXPECT_NEAR(mean, 50, 1e-3);
  // The sum of squares is divided by 12, not 11. A mean of 50 and a deviation of 20 need an
  // average square of 2900, and 2900 - 2500 = 400 has the root 20. The tolerance allows for the
  // rounding of the printed values.
  EXPECT_NEAR(std::sqrt(sumSq / 12 - mean * mean), 20, 1e-3);
}
