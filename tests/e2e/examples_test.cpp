// Runs the bundled examples with the real binary and checks the scenario
// files against the examples' targets, recomputed here from the files alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::mean;
using e2e::scenarioColumns;
using test_support::RunResult;
using test_support::TempDir;

// Columns of numbers: table[j][s] is variable j in row s of a file.
typedef std::vector<std::vector<double>> Table;

void copyExample(const std::string& name, const TempDir& dir) {
  for (const auto& entry : fs::directory_iterator(fs::path(QELGEN_EXAMPLES) / name))
    fs::copy_file(entry.path(), fs::path(dir.path()) / entry.path().filename());
}

struct ExampleRun {
  RunResult result;
  std::string output;  // the scenario file
};

ExampleRun runExample(const std::string& name, const std::vector<std::string>& args) {
  TempDir dir;
  copyExample(name, dir);
  ExampleRun run;
  run.result = e2e::run(dir, args);
  if (dir.exists("out_scen.txt")) run.output = dir.read("out_scen.txt");
  return run;
}

bool converged(const RunResult& result) {
  return result.err.find("Warning: failed to generate scenarios") == std::string::npos;
}

// A matrix file (row count, column count, rows), as columns.
Table matrixColumns(const std::string& text) {
  std::istringstream in(text);
  int rows = 0, cols = 0;
  in >> rows >> cols;
  Table columns(cols, std::vector<double>(rows));
  for (int s = 0; s < rows; s++)
    for (int j = 0; j < cols; j++) in >> columns[j][s];
  return columns;
}

// Central moment of order k, every value weighing alike.
double centralMoment(const std::vector<double>& x, int k) {
  const double m = mean(x);
  double sum = 0;
  for (double v : x) sum += std::pow(v - m, k);
  return sum / x.size();
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double mx = mean(x), my = mean(y);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t s = 0; s < x.size(); s++) {
    sxy += (x[s] - mx) * (y[s] - my);
    sxx += (x[s] - mx) * (x[s] - mx);
    syy += (y[s] - my) * (y[s] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

// Root mean square distance between the correlations of the columns and
// the target, over the pairs.
double correlationError(const Table& columns, const std::vector<std::vector<double>>& target) {
  double sum = 0;
  int pairs = 0;
  for (std::size_t i = 0; i < columns.size(); i++)
    for (std::size_t j = i + 1; j < columns.size(); j++, pairs++) {
      const double d = correlation(columns[i], columns[j]) - target[i][j];
      sum += d * d;
    }
  return std::sqrt(sum / pairs);
}

// Root mean square distance between F(x) and the empirical probability of
// each value from its rank (ties by scenario order).
double cdfError(const std::vector<double>& x, const std::function<double(double)>& F,
                bool extremes) {
  const int n = x.size();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return x[a] < x[b]; });
  double sum = 0;
  for (int rank = 0; rank < n; rank++) {
    const double p = extremes ? static_cast<double>(rank) / (n - 1) : (rank + 0.5) / n;
    const double d = F(x[order[rank]]) - p;
    sum += d * d;
  }
  return std::sqrt(sum / n);
}

// The empirical CDF of a sample: linear between the nodes (i + 0.5) / N of
// the sorted points, exponential tails of rate 10 in standard deviations.
std::function<double(double)> sampleCdf(std::vector<double> sample) {
  std::sort(sample.begin(), sample.end());
  const int N = sample.size();
  const double sd = std::sqrt(centralMoment(sample, 2));
  return [sample, N, sd](double x) {
    if (x < sample[0]) return std::exp(10 * (x - sample[0]) / sd) / (2 * N);
    if (x >= sample[N - 1]) return 1 - std::exp(10 * (sample[N - 1] - x) / sd) / (2 * N);
    const int hi = std::upper_bound(sample.begin(), sample.end(), x) - sample.begin();
    const int lo = hi - 1;
    return (lo + 0.5) / N + (x - sample[lo]) / (sample[hi] - sample[lo]) / N;
  };
}

std::function<double(double)> betaCdf(double a, double b, double lo, double hi) {
  return [=](double x) {
    const double u = (x - lo) / (hi - lo);
    if (u <= 0) return 0.0;
    if (u >= 1) return 1.0;
    return boost::math::cdf(boost::math::beta_distribution<double>(a, b), u);
  };
}

// The report without the elapsed time, which differs from run to run.
std::string withoutTime(const std::string& out) {
  const std::size_t at = out.rfind(" in ");
  return at == std::string::npos ? out : out.substr(0, at);
}

// The same command in two directories gives the same scenario file and the
// same report.
void expectReproducible(const std::string& name, const std::vector<std::string>& args,
                        const ExampleRun& first) {
  const ExampleRun second = runExample(name, args);
  EXPECT_EQ(second.result.status, 0);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(withoutTime(second.result.out), withoutTime(first.result.out));
}

TEST(ExamplesTest, MomentsMatchesItsTargets) {
  const std::vector<std::string> args = {"100", "-r", "7"};
  const ExampleRun run = runExample("moments", args);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(test_support::lines(run.output).size(), 101u);
  const Table x = scenarioColumns(run.output, 4);
  // The example converges with the default bounds.
  ASSERT_TRUE(converged(run.result)) << run.result.err;
  // Targets of tg_margins.txt: mean, standard deviation, skewness, kurtosis.
  const double targets[4][4] = {
      {0, 1, 0, 3}, {10, 2, 0.5, 4}, {-5, 0.5, -0.3, 3.5}, {100, 20, 1, 5}};
  for (int j = 0; j < 4; j++) {
    // Mean and standard deviation are exact up to the six digits of the file.
    const double sd = std::sqrt(centralMoment(x[j], 2));
    EXPECT_NEAR(mean(x[j]), targets[j][0], 1e-5 * targets[j][1]) << "variable " << j + 1;
    EXPECT_NEAR(sd, targets[j][1], 1e-5 * targets[j][1]) << "variable " << j + 1;
    EXPECT_NEAR(centralMoment(x[j], 3) / (sd * sd * sd), targets[j][2], 2e-3);
    EXPECT_NEAR(centralMoment(x[j], 4) / (sd * sd * sd * sd), targets[j][3], 2e-3);
  }
  const std::vector<std::vector<double>> corrs = {
      {1, 0.5, 0.3, -0.2}, {0.5, 1, 0.4, 0.1}, {0.3, 0.4, 1, 0}, {-0.2, 0.1, 0, 1}};
  EXPECT_LE(correlationError(x, corrs), 0.001 + 1e-5);
  expectReproducible("moments", args, run);
}

TEST(ExamplesTest, MixedPutsDiscreteScenariosOnTheSupport) {
  const std::vector<std::string> args = {"100", "-r", "11"};
  const ExampleRun run = runExample("mixed", args);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(test_support::lines(run.output).size(), 101u);
  const Table x = scenarioColumns(run.output, 8);

  // Variable 8 is the built-in discrete distribution.
  const double points[6] = {0, 0.2, 0.4, 0.6, 0.8, 1};
  for (int s = 0; s < 100; s++) {
    double nearest = 1e9;
    for (double p : points) nearest = std::min(nearest, std::fabs(x[7][s] - p));
    EXPECT_LT(nearest, 1e-9) << "scenario " << s + 1 << ": " << x[7][s];
  }

  // The final average marginal error of the report, recomputed from the
  // file with the targets' own distribution functions.
  TempDir sampleDir;
  copyExample("mixed", sampleDir);
  std::istringstream sampleText(sampleDir.read("sample.txt"));
  int sampleSize = 0;
  sampleText >> sampleSize;
  std::vector<double> sample(sampleSize);
  for (double& v : sample) sampleText >> v;

  const boost::math::normal_distribution<double> normal(10, 2);
  const boost::math::lognormal_distribution<double> lognormal(0, 0.5);
  const boost::math::triangular_distribution<double> triangle(0, 1, 5);
  const std::vector<std::function<double(double)>> cdfs = {
      [&](double v) { return boost::math::cdf(normal, v); },
      [&](double v) { return v <= 0 ? 0.0 : boost::math::cdf(lognormal, v); },
      [&](double v) { return v <= 0   ? 0.0
                             : v >= 5 ? 1.0
                                      : boost::math::cdf(triangle, v); },
      betaCdf(2, 3, 0, 1),
      betaCdf(2, 5, -1, 1),
      sampleCdf(sample),
      [&](double v) {
        const double probs[6] = {0.1, 0.025, 0.025, 0.025, 0.025, 0.8};
        double F = 0;
        for (int k = 0; k < 6; k++)
          if (points[k] <= v + 1e-9) F += probs[k];
        return F;
      },
  };
  std::vector<double> errors;
  // Moments margin 0, 1, 0.5, 4: squared misses over the target standard
  // deviation 1.
  const double sd = std::sqrt(centralMoment(x[0], 2));
  const double misses[4] = {mean(x[0]) - 0, sd - 1, centralMoment(x[0], 3) / (sd * sd * sd) - 0.5,
                            centralMoment(x[0], 4) / (sd * sd * sd * sd) - 4};
  double squares = 0;
  for (double d : misses) squares += d * d;
  errors.push_back(std::sqrt(squares / 4));
  for (int j = 1; j < 8; j++) errors.push_back(cdfError(x[j], cdfs[j - 1], j == 3));

  const std::string report = "Final error of margs = ";
  const std::size_t at = run.result.out.find(report);
  ASSERT_NE(at, std::string::npos) << run.result.out;
  const double reported = std::stod(run.result.out.substr(at + report.size()));
  std::ostringstream each;
  for (double e : errors) each << e << " ";
  EXPECT_NEAR(mean(errors), reported, 1e-5) << "errors of the margins: " << each.str();

  // The final correlation error of the report, recomputed from the file.
  const std::string corrReport = "Final multivar error = ";
  const std::size_t corrAt = run.result.out.find(corrReport);
  ASSERT_NE(corrAt, std::string::npos) << run.result.out;
  const double reportedCorr = std::stod(run.result.out.substr(corrAt + corrReport.size()));
  const Table targetCorrs = matrixColumns(sampleDir.read("tg_corrs.txt"));
  EXPECT_NEAR(correlationError(x, targetCorrs), reportedCorr, 1e-5);

  expectReproducible("mixed", args, run);
}

TEST(ExamplesTest, ReplicateMatchesTheDataWhenItConverges) {
  TempDir dataDir;
  copyExample("replicate", dataDir);
  const Table data = matrixColumns(dataDir.read("data.txt"));
  ASSERT_EQ(data.size(), 3u);
  ASSERT_EQ(data[0].size(), 50u);
  std::vector<std::vector<double>> dataCorrs(3, std::vector<double>(3, 1));
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) dataCorrs[i][j] = correlation(data[i], data[j]);

  for (const char* scenarios : {"20", "80"}) {
    const int nmbScen = std::stoi(scenarios);
    int convergedRuns = 0;
    for (const char* seed : {"5", "6", "7"}) {
      const std::vector<std::string> args = {scenarios, "-d", "data.txt", "-r", seed, "-i", "50"};
      const ExampleRun run = runExample("replicate", args);
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      ASSERT_EQ(test_support::lines(run.output).size(), static_cast<std::size_t>(nmbScen + 1));
      const Table x = scenarioColumns(run.output, 3);
      if (converged(run.result)) {
        convergedRuns++;
        // Bounds 0.001 and 0.01, with room for the six digits of the file.
        EXPECT_LE(correlationError(x, dataCorrs), 0.001 + 1e-5)
            << scenarios << " scenarios, seed " << seed;
        for (int j = 0; j < 3; j++)
          EXPECT_LE(cdfError(x[j], sampleCdf(data[j]), false), 0.01 + 1e-5)
              << scenarios << " scenarios, seed " << seed << ", variable " << j + 1;
      }
      if (std::string(seed) == "5") expectReproducible("replicate", args, run);
    }
    EXPECT_GT(convergedRuns, 0) << scenarios << " scenarios";
  }
}

}  // namespace
