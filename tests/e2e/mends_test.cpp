// Command lines and targets that a careless or hostile user might give, run
// through the real binary: each one is refused with its own message, or runs
// as its user would expect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::expectCompleteOutput;
using e2e::halfCorrelated;
using e2e::RowEnd;
using e2e::run;
using e2e::twoMoments;
using e2e::withoutTiming;
using test_support::RunResult;
using test_support::TempDir;

// Four variables, as in the moments example.
const char* const fourCorrs = "4 4\n1 0.5 0.3 -0.2\n0.5 1 0.4 0.1\n0.3 0.4 1 0\n-0.2 0.1 0 1\n";
const char* const fourMoments = "4\nm 0 1 0 3\nm 10 2 0.5 4\nm -5 0.5 -0.3 3.5\nm 100 20 1 5\n";

// Two runs that must be the same in everything they show and write.
void expectSameRuns(const TempDir& dir, std::vector<std::string> args,
                    std::vector<std::string> otherArgs) {
  args.insert(args.end(), {"-o", "first.txt"});
  otherArgs.insert(otherArgs.end(), {"-o", "second.txt"});
  const RunResult first = run(dir, args);
  const RunResult second = run(dir, otherArgs);
  EXPECT_EQ(first.status, second.status);
  EXPECT_EQ(withoutTiming(first.out), withoutTiming(second.out));
  EXPECT_EQ(first.err, second.err);
  ASSERT_TRUE(dir.exists("first.txt"));
  EXPECT_EQ(dir.read("first.txt"), dir.read("second.txt"));
}

void expectRefused(const RunResult& result, const TempDir& dir, const std::string& message) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, message);
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    count++;
  return count;
}

}  // namespace

TEST(MendsTest, LargestTrialCountStartsFromTheDiscretisedNormal) {
  // The first half of 2147483647 trials starts like the first half of 10:
  // with a first trial that converges, the two runs are the same.
  TempDir dir;
  dir.write("tg_corrs.txt", halfCorrelated);
  dir.write("tg_margins.txt", twoMoments);
  expectSameRuns(dir, {"10", "-r", "7", "-l", "3", "-t", "2147483647"},
                 {"10", "-r", "7", "-l", "3", "-t", "10"});
  const RunResult result = run(dir, {"10", "-r", "7", "-l", "3", "-t", "2147483647"});
  EXPECT_EQ(occurrences(result.out, "\nTrial "), 1u) << result.out;
  EXPECT_EQ(occurrences(result.out, "Algorithm converged in "), 1u) << result.out;
}

TEST(MendsTest, BoundOfMinusZeroIsABoundOfZero) {
  // Taken as given, -0 put every error ratio at minus infinity: the run
  // "converged" in one iteration however far off its values were.
  TempDir dir;
  dir.write("tg_corrs.txt", halfCorrelated);
  dir.write("tg_margins.txt", twoMoments);
  for (const std::string option : {"-m", "-c"}) {
    SCOPED_TRACE(option);
    const std::vector<std::string> common = {"10", "-r", "3", "-l", "3", "-t", "2", "-i", "4"};
    std::vector<std::string> minusZero = common;
    minusZero.insert(minusZero.end(), {option, "-0"});
    std::vector<std::string> zero = common;
    zero.insert(zero.end(), {option, "0"});
    expectSameRuns(dir, minusZero, zero);
    const RunResult result = run(dir, minusZero);
    EXPECT_EQ(result.out.find("Algorithm converged"), std::string::npos) << result.out;
  }
}

TEST(MendsTest, MomentsThatNoDistributionHasAreRefused) {
  const std::string noSpread = "standard deviation must be positive";
  const std::string noDistribution = "kurtosis must be at least skewness squared plus 1";
  const struct {
    const char* margins;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"2 m 5 -2 0.8 4 n 0 1", {}, "\nERROR: invalid parameters of margin 1: " + noSpread + "\n"},
      {"2 n 0 1 m 0 0 0 3", {}, "\nERROR: invalid parameters of margin 2: " + noSpread + "\n"},
      {"2 m 0 1 2 4.9 n 0 1",
       {},
       "\nERROR: invalid parameters of margin 1: " + noDistribution + "\n"},
      {"2 m 0 1 0 0.5 m 0 -1 0 3",
       {},
       "\nERROR: invalid parameters of margin 1: " + noDistribution + "\n"},
      // A format flag is refused before the moments are judged.
      {"2 m 5 -2 0.8 4 n 0 1",
       {"-f", "1"},
       "ERROR: Alternative formats of target moments are not supported yet!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.margins);
    TempDir dir;
    dir.write("tg_corrs.txt", halfCorrelated);
    dir.write("tg_margins.txt", c.margins);
    std::vector<std::string> args = {"10", "-r", "3", "-l", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run(dir, args);
    expectRefused(result, dir, c.message);
    // Refused while the targets are read: no trial starts.
    EXPECT_EQ(result.out, "QEL algorithm: generating 10 scenarios for 2 random variables.\n");
  }
}

TEST(MendsTest, MomentsAtTheEdgeOfExistenceRun) {
  // Kurtosis equal to the squared skewness plus 1: two-point distributions.
  TempDir dir;
  dir.write("tg_corrs.txt", halfCorrelated);
  dir.write("tg_margins.txt", "2 m 0 1 0 1 m 3 2 1 2");
  const RunResult result = run(dir, {"10", "-r", "3", "-l", "0", "-t", "2", "-i", "5"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expectCompleteOutput(dir, 10, 2, RowEnd::anything);
}

TEST(MendsTest, NoMoreScenariosThanVariablesIsRefusedOnBothRoads) {
  // Four observations of four variables on the data road.
  const char* const data = "6 4\n1 2 0 5\n2 1 1 3\n3 5 0 4\n4 3 1 1\n5 4 0 2\n6 6 1 0\n";
  for (const bool dataRoad : {false, true}) {
    SCOPED_TRACE(dataRoad ? "data road" : "target files");
    TempDir dir;
    dir.write("tg_corrs.txt", fourCorrs);
    dir.write("tg_margins.txt", fourMoments);
    dir.write("data.txt", data);
    std::vector<std::string> args = {"4", "-r", "3", "-l", "3"};
    if (dataRoad) args.insert(args.end(), {"-d", "data.txt"});
    const RunResult result = run(dir, args);
    expectRefused(result, dir, "\nERROR: 4 random variables need at least 5 scenarios!\n");
    EXPECT_EQ(result.out, "");

    // One scenario more, and the correlations have something to work on.
    args[0] = "5";
    args.insert(args.end(), {"-i", "3", "-t", "1"});
    const RunResult enough = run(dir, args);
    EXPECT_EQ(enough.status, 0) << enough.err;
    expectCompleteOutput(dir, 5, 4, RowEnd::anything);
  }
}

// Four variables in five scenarios: some starts lose a dimension on the way
// (seed 8: the first trial), and the rest of the run goes on without them.
TEST(MendsTest, TrialWhoseScenariosBecomeSingularIsAbandoned) {
  TempDir dir;
  dir.write("tg_corrs.txt", fourCorrs);
  dir.write("tg_margins.txt", fourMoments);
  const std::string warning =
      "\nWARNING: the correlation matrix of the scenarios is singular - trial 1 abandoned!\n";

  const RunResult result = run(dir, {"5", "-r", "8", "-l", "3", "-t", "3", "-i", "3"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.rfind(warning, 0), 0u) << result.err;
  EXPECT_EQ(occurrences(result.err, "abandoned"), 1u) << result.err;
  // Nothing is reported for the abandoned trial after its start.
  const std::size_t first = result.out.find("\nTrial 1:\n");
  const std::size_t second = result.out.find("\nTrial 2:\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  const std::string abandoned = result.out.substr(first, second - first);
  EXPECT_EQ(abandoned.find("After iteration"), std::string::npos) << abandoned;
  EXPECT_EQ(abandoned.find("Algorithm did not reach convergence"), std::string::npos) << abandoned;
  EXPECT_NE(result.out.find("\nTrial 3:\n"), std::string::npos);
  expectCompleteOutput(dir, 5, 4, RowEnd::anything);

  // Below output level 1 the warning is kept back, like every other report.
  const RunResult quiet = run(dir, {"5", "-r", "8", "-l", "0", "-t", "3", "-i", "3"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  // The same singular start as the only trial: the run fails as it always has.
  std::remove(dir.file("out_scen.txt").c_str());
  const RunResult last = run(dir, {"5", "-r", "8", "-l", "1", "-t", "1"});
  expectRefused(last, dir, "ERROR: Cholesky failed, matrix not positive definite!\n");
  EXPECT_EQ(last.out, "");
}

TEST(MendsTest, EveryTrialFromASingularStartIsAbandonedAndTheLastEndsTheRun) {
  // The fourth variable of the starting values is the sum of the first two.
  TempDir dir;
  dir.write("tg_corrs.txt", fourCorrs);
  dir.write("tg_margins.txt", fourMoments);
  dir.write("start.txt", "5 4\n1 2 0.5 3\n2 1 0.1 3\n3 5 0.7 8\n4 3 0.2 7\n5 4 0.9 9\n");
  const RunResult result = run(dir, {"5", "-r", "1", "-l", "1", "-t", "3", "-s", "start.txt"});
  const std::string warning =
      "\nWARNING: the correlation matrix of the scenarios is singular - trial ";
  expectRefused(result, dir,
                warning + "1 abandoned!\n" + warning + "2 abandoned!\n" +
                    "ERROR: Cholesky failed, matrix not positive definite!\n");
  EXPECT_EQ(result.out, "");
}

// A run that would need more memory than the machine has is refused before
// its storage is taken or filled in. Sized from the machine: a scenario
// matrix of 60% of its memory, which a run needs about twice over.
TEST(MendsTest, RunBeyondTheMachinesMemoryIsRefusedBeforeTheFirstTrial) {
#ifdef QELGEN_SANITIZED_BINARY
  GTEST_SKIP() << "the sanitizers map shadow memory for all the reserved storage";
#endif
  const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  ASSERT_GT(memory, 0);
  // Few scenarios keep the probabilities (filled in at once) small, few
  // variables the target files.
  const long long nmbScen = std::max(4000000LL, static_cast<long long>(memory / 8000));
  if (nmbScen > 2000000000) GTEST_SKIP() << "more memory than a run can address";
  // The scenario matrix alone fills 99 % of the memory: the estimate, which
  // counts it with everything beside it, is above the memory on both roads,
  // while the storage can still be reserved.
  const int nmbVars = static_cast<int>(0.99 * memory / (8.0 * nmbScen));

  std::string corrs = std::to_string(nmbVars) + " " + std::to_string(nmbVars) + "\n";
  std::string margins = std::to_string(nmbVars) + "\n";
  for (int i = 0; i < nmbVars; i++) {
    for (int j = 0; j < nmbVars; j++) corrs += i == j ? "1 " : "0 ";
    corrs += "\n";
    margins += "m 0 1 0 3\n";
  }
  // Observations for the data road: more of them than variables.
  std::mt19937 generator(5);
  std::normal_distribution<double> normal;
  std::ostringstream data;
  const int nmbObs = nmbVars + 40;
  data << nmbObs << " " << nmbVars << "\n";
  for (int k = 0; k < nmbObs; k++) {
    for (int i = 0; i < nmbVars; i++) data << normal(generator) << " ";
    data << "\n";
  }

  for (const bool dataRoad : {false, true}) {
    SCOPED_TRACE(dataRoad ? "data road" : "target files");
    TempDir dir;
    dir.write("tg_corrs.txt", corrs);
    dir.write("tg_margins.txt", margins);
    dir.write("data.txt", data.str());
    std::vector<std::string> args = {std::to_string(nmbScen), "-r", "3", "-l", "3", "-t", "1"};
    if (dataRoad) args.insert(args.end(), {"-d", "data.txt"});
    const RunResult result = run(dir, args);
    expectRefused(result, dir, "\nERROR: not enough memory!\n");
    // Refused once the sizes are known, before their storage is taken: no
    // report of the targets, no trial.
    EXPECT_EQ(result.out, "");
  }
}

namespace {

// The number after label in text, or nan when there is none.
double reported(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

}  // namespace

// A run that reports convergence reports final errors within their bounds:
// moments far from 0 against their deviation are measured about the target
// mean, where the moments about 0 would cancel to noise in target units.
TEST(MendsTest, ConvergedRunsReportFinalErrorsWithinTheirBounds) {
  const char* const targets[] = {"m 1000 1 0.5 4", "m -1e6 20 -0.3 3.5", "m 5 1e-4 0.5 4",
                                 "m 1e8 2000 0 3"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    TempDir dir;
    dir.write("tg_corrs.txt", "1 1 1");
    dir.write("tg_margins.txt", std::string("1 ") + target);
    const RunResult result = run(dir, {"1000", "-r", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_NE(result.out.find("Algorithm converged in "), std::string::npos) << result.out;
    EXPECT_LE(reported(result.out, "Final error of margs = "), 0.001) << result.out;
    EXPECT_LE(reported(result.out, "Final multivar error = "), 0.001) << result.out;
  }
}

// Observations of a few millionths serve as starting values taken as
// standardised; their values lie within 1e-11 of their mean, where the
// moments about 0 cancel to noise: the correlations are measured about the
// means instead.
TEST(MendsTest, ConvergedRunOfTightlyScaledValuesReportsAFinalCorrelationError) {
  for (const char* level : {"2", "5"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    dir.write("data.txt", "6 2\n1e-6 0\n0 2e-6\n3e-6 1e-6\n0 0\n2e-6 0\n0 4e-6\n");
    const RunResult result =
        run(dir, {"6", "-r", "1", "-t", "1", "-m", "20", "-l", level, "-d", "data.txt"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_NE(result.out.find("Algorithm converged in 1 iteration."), std::string::npos)
        << result.out;
    EXPECT_LE(reported(result.out, "Final multivar error = "), 0.001) << result.out;
    expectCompleteOutput(dir, 6, 2);
  }
}

// At output levels above 4 a trial starts from values in target units. A
// margin that no step changes afterwards keeps them: the final scaling must
// not apply the target's deviation to them a second time. The kinds that
// scale without measuring the sample (log-normal, a sample's distribution)
// wrote a column with the wrong mean and deviation.
TEST(MendsTest, MarginTheRunLeavesAloneIsScaledOnceAtEveryLevel) {
  struct Case {
    const char* margin;
    double mean;
    double stDev;
  };
  // Log-normal 0 0.5: mean exp(1/8), variance (e^(1/4) - 1) e^(1/4).
  // The sample 1 .. 9: mean 5, deviation sqrt(60 / 9).
  const Case cases[] = {
      {"l 0 0.5", std::exp(0.125), std::sqrt((std::exp(0.25) - 1) * std::exp(0.25))},
      {"h sample.txt", 5, std::sqrt(60.0 / 9)},
  };
  for (const Case& c : cases) {
    for (const char* level : {"2", "5"}) {
      SCOPED_TRACE(std::string(c.margin) + " at level " + level);
      TempDir dir;
      dir.write("tg_margins.txt", std::string("1\n") + c.margin + "\n");
      dir.write("tg_corrs.txt", "1 1\n1\n");
      dir.write("sample.txt", "9\n1 2 3 4 5 6 7 8 9\n");
      // A bound no margin misses: the run changes no value.
      const RunResult result = run(dir, {"200", "-r", "3", "-m", "100", "-l", level});
      ASSERT_EQ(result.status, 0) << result.err;
      ASSERT_NE(result.out.find("Algorithm converged in 1 iteration."), std::string::npos)
          << result.out;
      const std::vector<double> column = e2e::scenarioColumns(dir.read("out_scen.txt"), 1)[0];
      const double m = e2e::mean(column);
      double squares = 0;
      for (const double x : column) squares += (x - m) * (x - m);
      const double sd = std::sqrt(squares / column.size());
      EXPECT_NEAR(m, c.mean, 0.05 * c.stDev);
      EXPECT_NEAR(sd, c.stDev, 0.05 * c.stDev);
    }
  }
}

// Four scenarios of a normal margin meet the bound in standardized units,
// but the final scaling refits their mean and deviation, and the normal
// margin's measure (through its cdf, standardized) is 0.030 against the
// bound 0.01. The run is judged once on the scaled values: the console's
// line, the warning and the summary say the same at every level that
// speaks, level 1 included.
TEST(MendsTest, ConvergedIsNotPrintedBesideAFinalErrorAboveItsBound) {
  TempDir dir;
  dir.write("tg_margins.txt", "1\nn 0 1\n");
  dir.write("tg_corrs.txt", "1 1\n1\n");
  const std::string refused =
      "Algorithm did not reach convergence in 1 iteration: the final errors in target "
      "units are above their bounds!\n";
  const std::string generated = "\nGenerated 4 scenarios for 1 random variables in ? seconds.\n";
  const std::string warning =
      "\nWarning: failed to generate scenarios within given error bounds!\n";
  struct Case {
    const char* level;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"2",
       refused + "\nFinal error of margs = 0.0303288\nFinal multivar error = 0\n\n" + generated,
       warning},
      {"1", refused + generated, warning},
      {"0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("level ") + c.level);
    const RunResult result = run(dir, {"4", "-r", "1", "-l", c.level, "-j", "run.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(withoutTiming(result.out), c.out);
    EXPECT_EQ(result.err, c.err);
    expectCompleteOutput(dir, 4, 1);
    const std::string summary = dir.read("run.json");
    EXPECT_NE(summary.find("\"converged\": false,"), std::string::npos) << summary;
    // The last trial met its bound in the iterations.
    EXPECT_NE(summary.find("\"iterations\": 1, \"converged\": true,"), std::string::npos)
        << summary;
  }
}

namespace {

// The error of a column as the iterations measure it, of the values
// standardized by the target mean and deviation: the root mean square of
// the differences of mean, deviation, skewness and kurtosis from 0, 1 and
// the targets.
double standardizedError(const std::vector<double>& column, double mean, double sd, double skewness,
                         double kurtosis) {
  std::vector<double> z;
  for (const double x : column) z.push_back((x - mean) / sd);
  const double m = e2e::mean(z);
  double m2 = 0, m3 = 0, m4 = 0;
  for (const double v : z) {
    m2 += (v - m) * (v - m);
    m3 += (v - m) * (v - m) * (v - m);
    m4 += (v - m) * (v - m) * (v - m) * (v - m);
  }
  m2 /= z.size();
  m3 /= z.size();
  m4 /= z.size();
  const double s = std::sqrt(m2);
  const double d[4] = {m, s - 1, m3 / (s * s * s) - skewness, m4 / (m2 * m2) - kurtosis};
  return std::sqrt((d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]) / 4);
}

// The columns of the program's .npy file of rows by columns doubles (every
// bit; the file's values are little-endian, as this machine's).
std::vector<std::vector<double>> npyColumns(const std::string& bytes, int rows, int columns) {
  const std::size_t start =
      10 + static_cast<unsigned char>(bytes[8]) + 256 * static_cast<unsigned char>(bytes[9]);
  EXPECT_EQ(bytes.size(), start + 8u * rows * columns);
  std::vector<std::vector<double>> values(columns, std::vector<double>(rows));
  for (int s = 0; s < rows; s++)
    for (int j = 0; j < columns; j++)
      std::memcpy(&values[j][s], bytes.data() + start + 8 * (s * columns + j), sizeof(double));
  return values;
}

}  // namespace

// One problem written in several units: the scenarios are the same up to
// scale, and so is the verdict. The second margin ends its last iteration
// 3e-4 from its targets (bound 0.001); in target units of deviation 0.01
// the end report's measure, which divides by the deviation, is ten times
// that, and the run was judged not converged by it.
TEST(MendsTest, VerdictDoesNotDependOnTheTargetsUnits) {
  const double skewness[3] = {0.8, -0.5, 0.3};
  const double kurtosis[3] = {4.5, 3.8, 3.2};
  struct Units {
    double mean;
    double sd;
  };
  const Units rows[] = {{0, 1}, {0, 0.05}, {0, 0.01}, {0, 100}, {1000, 1}, {10, 0.01}};
  std::string firstStandardized;
  double firstErrors[3] = {0, 0, 0};
  for (const Units& units : rows) {
    std::ostringstream margins;
    margins.precision(17);
    margins << "3\n";
    for (int j = 0; j < 3; j++)
      margins << "m " << units.mean << " " << units.sd << " " << skewness[j] << " " << kurtosis[j]
              << "\n";
    SCOPED_TRACE(margins.str());
    TempDir dir;
    dir.write("tg_margins.txt", margins.str());
    dir.write("tg_corrs.txt", "3 3\n1 0.6 -0.3\n0.6 1 0.5\n-0.3 0.5 1\n");
    const RunResult result = run(dir, {"50", "-r", "5", "-j", "run.json", "-b", "scen.npy"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1),
              "Algorithm converged in 3 iterations.\n");
    const std::string summary = dir.read("run.json");
    EXPECT_NE(summary.find("\"converged\": true,"), std::string::npos) << summary;
    // The iterations are those of standardized values: the same bits.
    std::string standardized;
    const std::regex entry("\"standardized_(margin_|corr_)?error\": [^,]+");
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), entry);
         it != std::sregex_iterator(); ++it)
      standardized += it->str() + "\n";
    if (firstStandardized.empty()) firstStandardized = standardized;
    EXPECT_EQ(standardized, firstStandardized);
    // The scenarios, standardized again, are as far from the targets as in
    // the first units, to rounding.
    const auto columns = npyColumns(dir.read("scen.npy"), 50, 3);
    for (int j = 0; j < 3; j++) {
      const double error =
          standardizedError(columns[j], units.mean, units.sd, skewness[j], kurtosis[j]);
      EXPECT_LE(error, 0.001) << j;
      if (&units == rows) firstErrors[j] = error;
      EXPECT_NEAR(error, firstErrors[j], 1e-9) << j;
    }
    EXPECT_GT(firstErrors[1], 1e-4);
  }
}

namespace {

// The moments example, whose five-scenario runs collapse in some trials:
// the values of a variable become numbers that are not finite, or all equal.
void writeMomentsExample(const TempDir& dir) {
  dir.write("tg_corrs.txt", fourCorrs);
  dir.write("tg_margins.txt", fourMoments);
}

const char* const failedRun =
    "\nWarning: failed to generate scenarios within given error bounds!\n";

}  // namespace

// A trial whose values collapse is given up as one that does not converge,
// and the next trial starts; the run fails only when no trial leaves values
// that can be written. Seed 16: trial 1 ends with values that are not
// numbers, trial 5 with a variable whose values are all equal.
TEST(MendsTest, TrialWhoseValuesCollapseIsGivenUpAndTheNextOneRuns) {
  const std::string notFinite =
      "\nWARNING: the values of variable 1 are not all finite numbers - trial 1 given up!\n";
  const std::string allEqual =
      "\nWARNING: the values of variable 1 are all equal - trial 5 given up!\n";
  const std::string noneLeft =
      "\nERROR: no trial left values that can be written: 1 of 1 trials collapsed - no output "
      "file written!\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"5", "-r", "16", "-j", "run.json"}, 0, notFinite + allEqual + failedRun},
      {{"5", "-r", "16", "-l", "1", "-j", "run.json"}, 0, notFinite + allEqual + failedRun},
      {{"5", "-r", "16", "-t", "1"}, 1, notFinite + noneLeft},
      {{"5", "-r", "16", "-t", "1", "-l", "0"}, 1, noneLeft},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    TempDir dir;
    writeMomentsExample(dir);
    const RunResult result = run(dir, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    if (c.status != 0) {
      EXPECT_FALSE(dir.exists("out_scen.txt"));
      continue;
    }
    expectCompleteOutput(dir, 5, 4);
    const std::string summary = dir.read("run.json");
    std::vector<std::string> collapsed;
    const std::regex flag("\"collapsed\": (true|false)");
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), flag);
         it != std::sregex_iterator(); ++it)
      collapsed.push_back((*it)[1].str());
    EXPECT_EQ(collapsed, (std::vector<std::string>{"true", "false", "false", "false", "true",
                                                   "false", "false", "false", "false", "false"}));
  }
}

// When the last trial collapses, the latest trial before it that did not
// converge runs again and leaves its values: those of the run with one
// trial less (with an even count of trials both start their first half from
// the discretised normal). At level 5 the trials start from values in
// target units, and so does the trial run again.
TEST(MendsTest, LastTrialThatCollapsesLeavesTheValuesOfTheTrialBefore) {
  struct Case {
    const char* seed;
    const char* level;
  };
  for (const Case& c : {Case{"982410810", "2"}, Case{"2", "5"}}) {
    SCOPED_TRACE(std::string("seed ") + c.seed + ", level " + c.level);
    TempDir dir;
    writeMomentsExample(dir);
    const RunResult ten = run(dir, {"5", "-r", c.seed, "-l", c.level, "-o", "ten.txt"});
    const RunResult nine =
        run(dir, {"5", "-r", c.seed, "-l", c.level, "-t", "9", "-o", "nine.txt"});
    ASSERT_EQ(ten.status, 0) << ten.err;
    ASSERT_EQ(nine.status, 0) << nine.err;
    EXPECT_NE(ten.err.find(" - trial 10 given up!\n"), std::string::npos) << ten.err;
    EXPECT_EQ(dir.read("ten.txt"), dir.read("nine.txt"));
    const std::string finalErrors = "\nFinal error of margs = ";
    const std::string tail = withoutTiming(ten.out.substr(ten.out.rfind(finalErrors)));
    EXPECT_EQ(tail, withoutTiming(nine.out.substr(nine.out.rfind(finalErrors))));
  }
}
