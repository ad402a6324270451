// Option -j through the real binary: the JSON summary of a seeded run, what
// it says against the run's own reports, that it changes nothing else the
// run writes, the seed taken from the clock, and a name that can not be
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::RunResult;
using test_support::TempDir;

// The program's thread count set for the test, and put back after it.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* threads = std::getenv("OMP_NUM_THREADS");
    hadThreads = threads != nullptr;
    if (hadThreads) savedThreads = threads;
    setenv("OMP_NUM_THREADS", "3", 1);
    e2e::writeSmallTargets(dir);
  }
  void TearDown() override {
    if (hadThreads)
      setenv("OMP_NUM_THREADS", savedThreads.c_str(), 1);
    else
      unsetenv("OMP_NUM_THREADS");
  }
  RunResult run(const std::vector<std::string>& args) { return e2e::run(dir, args); }

  TempDir dir;
  bool hadThreads = false;
  std::string savedThreads;
};

// The first group of pattern in text ("" when it does not match).
std::string found(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// Every first group of pattern in text, in order.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
  std::vector<std::string> groups;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    groups.push_back((*it)[1].str());
  return groups;
}

// A number of the summary as the reports print it (six significant digits).
std::string printed(const std::string& number) {
  std::ostringstream text;
  text << std::stod(number);
  return text.str();
}

// The summary's seconds as its own number: the one thing that differs
// between two runs of the same seed.
std::string withoutSeconds(const std::string& summary) {
  return std::regex_replace(summary, std::regex("\"seconds\": [^,]+,"), "\"seconds\": ?,");
}

// "qelgen 30 -r 2 -m 0.012 -c 0.005": trial 1 does not converge, trial 2
// reaches its bounds in 3 iterations. The triangular margin meets its bound
// in standardized units (ratio 0.90) and not in target units
// (0.0151 > 0.012), so the run has not converged.
const char* const seededSummary = R"({
  "program": "qelgen",
  "version": "VERSION",
  "scenarios": 30,
  "variables": 2,
  "seed": 2,
  "seed_from_clock": false,
  "threads": 3,
  "seconds": ?,
  "converged": false,
  "trials": [
    {"trial": 1, "iterations": 20, "converged": false, "abandoned": false, "collapsed": false, "standardized_margin_error": 0.005619789826752323, "standardized_corr_error": 0.010385131441747464},
    {"trial": 2, "iterations": 3, "converged": true, "abandoned": false, "collapsed": false, "standardized_margin_error": 0.006184642713349193, "standardized_corr_error": 0.00186322440450859}
  ],
  "margins": [
    {"variable": 1, "type": "normal", "bound": 0.012, "standardized_error": 0.001530574156211494, "ratio": 0.12754784635095784, "within_bound": true, "target_units_error": 0.0015305741562115264},
    {"variable": 2, "type": "triang", "bound": 0.012, "standardized_error": 0.010838711270486892, "ratio": 0.903225939207241, "within_bound": true, "target_units_error": 0.01511929893272207}
  ],
  "average_margin": {"standardized_error": 0.006184642713349193, "target_units_error": 0.008324936544466798},
  "correlations": {"type": "Correlations", "bound": 0.005, "standardized_error": 0.00186322440450859, "ratio": 0.372644880901718, "within_bound": true, "target_units_error": 0.001863224404508368}
}
)";

TEST_F(SummaryTest, SeededRunGivesEveryTrialAndBothKindsOfFinalError) {
  const RunResult result =
      run({"30", "-r", "2", "-m", "0.012", "-c", "0.005", "-l", "4", "-j", "run.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string summary = dir.read("run.json");
  const std::string version = found(run({}).out, "\nqelgen ([^ ]+) - ");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(withoutSeconds(summary),
            std::regex_replace(seededSummary, std::regex("VERSION"), version));

  // What the summary says, against the report of the same run.
  const std::string out = result.out;
  EXPECT_EQ(out.find("Algorithm converged in "), std::string::npos) << out;
  EXPECT_NE(out.find("Algorithm did not reach convergence in 3 iterations: the final errors in "
                     "target units are above their bounds!\n\nFinal error of margs = "),
            std::string::npos)
      << out;
  EXPECT_EQ(result.err, "\nWarning: failed to generate scenarios within given error bounds!\n");
  EXPECT_EQ(printed(found(summary, "\"seconds\": ([^,]+),")),
            found(out, "random variables in ([^ ]+) seconds"));
  // Each trial's errors are those of its last iteration's report.
  const std::vector<std::string> trialEnds = all(out,
                                                 "(Avg\\. marginal err\\. = [^\\n]+\\n"
                                                 "Error of multivar\\. = [^\\n]+\\n)Algorithm");
  const std::vector<std::string> trialMargins =
      all(summary, "\"standardized_margin_error\": ([^,]+)");
  const std::vector<std::string> trialCorrs = all(summary, "\"standardized_corr_error\": ([^}]+)");
  ASSERT_EQ(trialEnds.size(), 2u);
  ASSERT_EQ(trialMargins.size(), 2u);
  ASSERT_EQ(trialCorrs.size(), 2u);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(trialEnds[k], "Avg. marginal err. = " + printed(trialMargins[k]) +
                                "\nError of multivar. = " + printed(trialCorrs[k]) + "\n");
  }
  // The final standardized errors are the last iteration's.
  const std::string lastIteration = out.substr(out.rfind("After iteration"));
  const std::vector<std::string> standardized = all(summary, "\"standardized_error\": ([^,]+)");
  ASSERT_EQ(standardized.size(), 4u);  // two margins, the average, the correlations
  for (int j = 0; j < 2; j++) {
    EXPECT_NE(lastIteration.find("Error of margin " + std::to_string(j + 1) + " = " +
                                 printed(standardized[j]) + "\n"),
              std::string::npos);
  }
  // The errors in target units are those of the report's last lines.
  const std::vector<std::string> targetUnits = all(summary, "\"target_units_error\": ([^,}]+)");
  ASSERT_EQ(targetUnits.size(), 4u);
  EXPECT_NE(out.find("\nFinal error of margs = " + printed(targetUnits[2]) +
                     "\nFinal multivar error = " + printed(targetUnits[3]) + "\n"),
            std::string::npos);
  // Ratios are errors divided by bounds.
  const std::vector<std::string> bounds = all(summary, "\"bound\": ([^,]+)");
  const std::vector<std::string> ratios = all(summary, "\"ratio\": ([^,]+)");
  ASSERT_EQ(bounds.size(), 3u);
  ASSERT_EQ(ratios.size(), 3u);
  for (int k = 0; k < 3; k++) {
    const int entry = k < 2 ? k : 3;
    EXPECT_EQ(std::stod(ratios[k]), std::stod(standardized[entry]) / std::stod(bounds[k]));
  }
}

TEST_F(SummaryTest, ChangesNoReportNoOutputFileAndNoDrawAtAnyLevel) {
  // A beta margin's error is not quiet: below level 2, where the report
  // does not measure it, the summary leaves its error in target units out.
  dir.write("tg_corrs.txt", "3\n3\n1 0.5 0.2\n0.5 1 0.1\n0.2 0.1 1\n");
  dir.write("tg_margins.txt", "3\nn 0 1\ntx 0 5 1\nb 2 5 0 1\n");
  std::string reported;
  for (const char* level : {"0", "1", "2", "4"}) {
    const std::vector<std::string> args = {"40", "-r",  "9",  "-t",      "3",
                                           "-l", level, "-b", "scen.npy"};
    const RunResult plain = run(args);
    const std::string text = dir.read("out_scen.txt");
    const std::string npy = dir.read("scen.npy");
    std::vector<std::string> withSummary = args;
    withSummary.insert(withSummary.end(), {"-j", "run.json"});
    const RunResult summarized = run(withSummary);
    ASSERT_EQ(summarized.status, 0) << summarized.err;
    EXPECT_EQ(e2e::withoutTiming(summarized.out), e2e::withoutTiming(plain.out)) << level;
    EXPECT_EQ(summarized.err, plain.err) << level;
    EXPECT_EQ(dir.read("out_scen.txt"), text) << level;
    EXPECT_EQ(dir.read("scen.npy"), npy) << level;

    const std::string summary = withoutSeconds(dir.read("run.json"));
    const std::vector<std::string> targetUnits = all(summary, "\"target_units_error\": ([^,}]+)");
    ASSERT_EQ(targetUnits.size(), 5u) << summary;
    if (level[0] < '2') {
      // The quiet errors are the ones the report would print.
      EXPECT_EQ(targetUnits[2], "null");  // the beta margin
      EXPECT_EQ(targetUnits[3], "null");  // and so their average
      EXPECT_NE(targetUnits[0], "null");
      EXPECT_NE(targetUnits[1], "null");
      EXPECT_NE(targetUnits[4], "null");
    } else if (reported.empty()) {
      reported = summary;
      for (const std::string& error : targetUnits) EXPECT_NE(error, "null");
    } else {
      EXPECT_EQ(summary, reported);
    }
  }
  // Below level 2 the same summary, but for what only the report measures.
  const RunResult quiet = run({"40", "-r", "9", "-t", "3", "-l", "0", "-j", "run.json"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  const std::string beta = "(\"type\": \"beta\"[^}]*\"target_units_error\": )[^}]+";
  const std::string average = "(\"average_margin\": \\{[^}]*\"target_units_error\": )[^}]+";
  std::string expected = std::regex_replace(reported, std::regex(beta), "$1null");
  expected = std::regex_replace(expected, std::regex(average), "$1null");
  EXPECT_EQ(withoutSeconds(dir.read("run.json")), expected);
}

TEST_F(SummaryTest, SeedFromTheClockIsRecordedAndRepeatsTheRun) {
  const std::time_t before = std::time(nullptr);
  const RunResult unseeded = run({"30", "-l", "1", "-j", "run.json"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(unseeded.status, 0) << unseeded.err;
  const std::string summary = dir.read("run.json");
  const std::string text = dir.read("out_scen.txt");
  EXPECT_EQ(found(summary, "\"seed_from_clock\": ([a-z]+)"), "true");
  const long long seed = std::stoll(found(summary, "\"seed\": ([0-9]+),"));
  EXPECT_GE(seed, static_cast<long long>(before));
  EXPECT_LE(seed, static_cast<long long>(after));

  const RunResult repeated = run({"30", "-l", "1", "-r", std::to_string(seed), "-j", "again.json"});
  ASSERT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_EQ(dir.read("out_scen.txt"), text);
  EXPECT_EQ(e2e::withoutTiming(repeated.out), e2e::withoutTiming(unseeded.out));
  EXPECT_EQ(withoutSeconds(dir.read("again.json")),
            std::regex_replace(withoutSeconds(summary), std::regex("\"seed_from_clock\": true"),
                               "\"seed_from_clock\": false"));
}

TEST_F(SummaryTest, AnAbandonedTrialHasNoIterationAndNoErrors) {
  // Four variables in five scenarios, seed 8: the first trial's scenarios
  // lose a dimension before any convergence test, the others run out.
  dir.write("tg_corrs.txt", "4 4\n1 0.5 0.3 -0.2\n0.5 1 0.4 0.1\n0.3 0.4 1 0\n-0.2 0.1 0 1\n");
  dir.write("tg_margins.txt", "4\nm 0 1 0 3\nm 10 2 0.5 4\nm -5 0.5 -0.3 3.5\nm 100 20 1 5\n");
  const RunResult result = run({"5", "-r", "8", "-l", "0", "-t", "3", "-i", "3", "-j", "run.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> trials = all(dir.read("run.json"), "(\\{\"trial\": [^}]+\\})");
  ASSERT_EQ(trials.size(), 3u);
  EXPECT_EQ(
      trials[0],
      "{\"trial\": 1, \"iterations\": 0, \"converged\": false, \"abandoned\": true, "
      "\"collapsed\": false, \"standardized_margin_error\": null, \"standardized_corr_error\": "
      "null}");
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(
        trials[k].rfind("{\"trial\": " + std::to_string(k + 1) +
                            ", \"iterations\": 3, \"converged\": false, \"abandoned\": false, "
                            "\"collapsed\": false, \"standardized_margin_error\": ",
                        0),
        0u)
        << trials[k];
  }
  EXPECT_EQ(found(dir.read("run.json"), "\"converged\": ([a-z]+),\n"), "false");
}

TEST_F(SummaryTest, AnUnwritableNameFailsAndWritesNoOutputFile) {
  dir.write("run.json", "kept\n");
  // Known before the run, with the reason.
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"missing/run.json", "No such file or directory"}, {".", "Is a directory"}};
  for (const auto& c : cases) {
    const RunResult result = run({"30", "-r", "5", "-j", c.name});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err,
              std::string("\nERROR: Can not open output file ") + c.name + "\n" + c.reason + "\n");
    EXPECT_FALSE(dir.exists("out_scen.txt")) << c.name;
  }
  // Nothing is left behind, and another file of the kind stays as it was.
  EXPECT_EQ(dir.read("run.json"), "kept\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"run.json", "tg_corrs.txt", "tg_margins.txt"}));
}

}  // namespace
