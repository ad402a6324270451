// The end of a run: its final errors, measured on one thread or several
// with the same bits, and the verdict judged once on them.
#include "engine/run_reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/margin_step.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "support/thread_count.hpp"

namespace {

// In the verdict cases a NaN stands for an error that was not measured. Comparing NaN with a bound
// by < or > gives false either way, so those cases pin down which way the verdict falls.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Bit for bit, NaN included.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sizes are asserted first because the loop indexes both results by the same j. Bits are
// compared instead of values because == would call two NaNs different and would call 0 and -0
// equal. A failed ASSERT leaves only this helper, so the calling test carries on.
void expectSameErrors(const FinalErrors& a, const FinalErrors& b) {
  ASSERT_EQ(a.margins.size(), b.margins.size());
  ASSERT_EQ(a.againstBound.size(), b.againstBound.size());
  for (std::size_t j = 0; j < a.margins.size(); j++) {
    EXPECT_TRUE(sameBits(a.margins[j], b.margins[j])) << j;
    EXPECT_TRUE(sameBits(a.againstBound[j], b.againstBound[j])) << j;
  }
  EXPECT_TRUE(sameBits(a.marginAverage, b.marginAverage));
  EXPECT_TRUE(sameBits(a.multivar, b.multivar));
}

// Moments margins in several units and normal margins, started from draws
// of a fixed seed, iterated a little and scaled to their targets: enough
// work for the final measurement to take threads.
struct ScaledRun {
  QEL_Alg alg{true};
  ScaledRun(int nmbVars, int nmbScen, double marginBound) {
    QEL_AlgSettings settings;
    settings.maxIters = 2;
    settings.nmbTrials = 1;
    settings.paramsSet = true;
    settings.rngSeeded = true;
    alg.setSettings(settings);
    seedRandom(3);
    alg.initialize(nmbVars, nmbScen);
    for (int j = 0; j < nmbVars; j++) {
      // Variables 2, 5, 8 and so on are normal and the others have moment targets, so 48 variables
      // give 16 normal margins and 32 moments margins.
      if (j % 3 == 2) {
        MarginParam_CDF_normal normal(j, 0.5 + j);
        normal.studentize();
        alg.initMargin(j, "n", normal, marginBound);
      } else {
        MarginParam_moments moments;
        const double sd[] = {0.01, 1, 100, 0.05};
        // Even variables get mean 0 and odd ones 1000 deviations. Variable 7, for example, has
        // deviation 0.05, mean 50, skewness 0.2 and kurtosis 3.6. Skewness stays at or below 0.4
        // and kurtosis at or above 3, well inside the rule that kurtosis is at least skewness
        // squared plus 1.
        moments.setTargets(j % 2 == 0 ? 0 : 1000 * sd[j % 4], sd[j % 4], 0.1 * (j % 5),
                           3 + 0.2 * (j % 4));
        alg.initMargin(j, "m", moments, marginBound);
      }
    }
    Matrix corrs(nmbVars, nmbVars);
    corrs = 0;
    for (int i = 0; i < nmbVars; i++) corrs(i, i) = 1;
    alg.initMultivar("c", MultivarParam_Corr(corrs), -1);
    // Even variables start with true and odd ones with false, so both kinds of start occur. The
    // rows must hold values before run() iterates on them.
    for (int j = 0; j < nmbVars; j++) alg.margin(j).initValues(j % 2 == 0);
    alg.run();
    scaleMarginsToTarget(alg);
  }
};

TEST(RunReportsTest, FinalErrorsOnSeveralThreadsHaveTheBitsOfOneThread) {
  ScaledRun run(48, 20000, -1);
  FinalErrors reported;
  FinalErrors quiet;
  {
    test_support::ThreadCount one(1);
    reported = measureReportedErrors(run.alg, RunResult{RunEnd::notConverged, 2});
    quiet = measureFinalErrorsQuietly(run.alg);
  }
  expectSameErrors(reported, quiet);
  // Each margin's own measure, in variable order.
  double sum = 0;
  for (int j = 0; j < 48; j++) {
    const FinalMarginError e = finalMarginError(run.alg.margin(j));
    EXPECT_TRUE(sameBits(reported.margins[j], e.targetUnits)) << j;
    EXPECT_TRUE(sameBits(reported.againstBound[j], e.againstBound)) << j;
    // The sum runs in variable order because floating-point addition depends on order: partial
    // sums per thread could change the last bits of the average.
    sum += e.targetUnits;
  }
  EXPECT_TRUE(sameBits(reported.marginAverage, sum / 48));
  // 48 margins split evenly between 2 threads but not between 7 or 15, so uneven shares are
  // covered too.
  for (const int threads : {2, 7, 15}) {
    SCOPED_TRACE(threads);
    test_support::ThreadCount count(threads);
    expectSameErrors(measureReportedErrors(run.alg, RunResult{RunEnd::notConverged, 2}), reported);
    expectSameErrors(measureFinalErrorsQuietly(run.alg), reported);
  }
}

TEST(RunReportsTest, TheVerdictIsJudgedOnceOnTheErrorsAgainstTheBounds) {
  ScaledRun run(3, 50, 0.01);
  const RunResult converged{RunEnd::converged, 4};
  const RunResult leftBounds{RunEnd::leftBounds, 4};
  struct Case {
    const char* what;
    RunResult iterations;
    std::vector<double> againstBound;
    double multivar;
    RunResult verdict;
  };
  // An error equal to its bound is still within it: 0.01 passes for a margin and 0.0100001 does
  // not, and for the correlations 0.001 passes and 0.0010001 does not. Only a converged run can be
  // changed by the errors, and it keeps its iteration count of 4. The last row has errors of 1,
  // far above the bounds, and still keeps its result.
  const Case cases[] = {
      {"all within", converged, {0.01, 0.002, 0}, 0.001, converged},
      {"a margin above", converged, {0.002, 0.0100001, 0}, 0, leftBounds},
      {"the correlations above", converged, {0, 0, 0}, 0.0010001, leftBounds},
      {"not measured", converged, {nan, nan, nan}, nan, converged},
      {"none measured", converged, {}, nan, converged},
      {"not converged stays",
       RunResult{RunEnd::notConverged, 20},
       {0, 0, 0},
       0,
       RunResult{RunEnd::notConverged, 20}},
      {"not started stays", RunResult{}, {1, 1, 1}, 1, RunResult{}},
  };
  for (const Case& c : cases) {
    FinalErrors final;
    final.againstBound = c.againstBound;
    // What the report prints plays no part.
    final.margins.assign(c.againstBound.size(), 100);
    final.multivar = c.multivar;
    EXPECT_EQ(judgeRun(run.alg, c.iterations, final), c.verdict) << c.what;
  }
}

}  // namespace
