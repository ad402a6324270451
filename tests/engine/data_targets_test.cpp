/*
 * Turns a small fixed data set into margins and correlations through targetsFromData and checks
 * them against statistics computed here independently. The matrix holds one variable per row and
 * one observation per column. The fixture's run() fills the shared options, the call registers the
 * targets in alg, and the tests then read alg, the captured output or the failure message. The
 * failure tests also pin the order of the checks: the observations first, then the scenario count,
 * then registration.
 */
#include "engine/data_targets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "engine/reader_fixture.hpp"
#include "margins/data.hpp"
#include "support/failure_expect.hpp"

namespace {

// 50 observations of 3 variables with some dependence between them.
Matrix observations() {
  // A formula without random numbers gives every call a new matrix with the same values. For k =
  // 0, u is about 0.199 and v about 0.454, so the first column is about 100.99, 2.48 and 1.11.
  Matrix data(3, 50);
  for (int k = 0; k < 50; k++) {
    const double u = std::sin(1.3 * k + 0.2);
    const double v = std::cos(0.7 * k * k + 1.1);
    data(0, k) = 100 + 5 * u;
    data(1, k) = 2 + 0.6 * u + 0.8 * v;
    data(2, k) = std::exp(0.3 * v) - 0.2 * u;
  }
  return data;
}

double meanOf(const Matrix& data, int i) {
  double sum = 0;
  for (int k = 0; k < data.columns(); k++) sum += data(i, k);
  return sum / data.columns();
}

// Correlation of rows i and j, every observation weighing alike.
double correlation(const Matrix& data, int i, int j) {
  const double mi = meanOf(data, i);
  const double mj = meanOf(data, j);
  double sij = 0, sii = 0, sjj = 0;
  for (int k = 0; k < data.columns(); k++) {
    sij += (data(i, k) - mi) * (data(j, k) - mj);
    sii += (data(i, k) - mi) * (data(i, k) - mi);
    sjj += (data(j, k) - mj) * (data(j, k) - mj);
  }
  // The sums stay undivided because the factor 1/n cancels between numerator and root. A constant
  // row would give 0/0, so both rows need some spread.
  return sij / std::sqrt(sii * sjj);
}

class DataTargetsTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    alg.setSettings(seededAtLevel(0));
    // The data arrive as a matrix; this name matters here because the error messages quote it.
    runOptions.dFile = "hist.txt";
  }
  // The options with a scenario count and bounds.
  const RunOptions& run(int nmbScen, double mError, double cError) {
    // Changes just these three fields, so a flag set on runOptions beforehand, such as equiProb,
    // still holds. The result refers to the shared member, not to a copy.
    runOptions.nmbScen = nmbScen;
    runOptions.mError = mError;
    runOptions.cError = cError;
    return runOptions;
  }
  QEL_Alg alg{true};
};

TEST_F(DataTargetsTest, RegistersOneDataMarginPerVariableAndTheDataCorrelations) {
  // The call standardizes the rows of data in place, so the expected statistics need a matrix that
  // it does not touch.
  const Matrix original = observations().copy();
  Matrix data = observations();
  EXPECT_EQ(targetsFromData(alg, data, run(20, -1, -1)), 3);
  EXPECT_EQ(alg.nmbVars(), 3);
  EXPECT_EQ(alg.nmbScen(), 20);
  EXPECT_EQ(alg.marginSet(), std::vector<bool>(3, true));
  ASSERT_TRUE(alg.multivarSet());

  for (int i = 0; i < 3; i++) {
    const Margin_CDF_data* margin = dynamic_cast<const Margin_CDF_data*>(&alg.margin(i));
    // The pointer cast gives null for another margin type, and the assertion stops the test before
    // the null is dereferenced.
    ASSERT_NE(margin, nullptr);
    EXPECT_EQ(margin->sortedData.size(), 50u);
    EXPECT_FALSE(margin->useExtremes);
    // With -1 as the caller's bound a margin gets 0.01, and the correlations below get 0.001.
    EXPECT_EQ(margin->maxError, 0.01);
    const double mean = meanOf(original, i);
    double squares = 0;
    for (int k = 0; k < 50; k++) squares += (original(i, k) - mean) * (original(i, k) - mean);
    // The divisor is the number of observations, 50, not 49; the sample form would miss the 1e-9
    // tolerance.
    const double sd = std::sqrt(squares / 50);
    EXPECT_NEAR(margin->tgParam.mean, mean, 1e-9 * std::fabs(mean));
    EXPECT_NEAR(margin->tgParam.stDev, sd, 1e-9 * sd);
    // The sample is a view of the data row, standardized in place.
    for (int k = 0; k < 50; k++) EXPECT_NEAR(data(i, k), (original(i, k) - mean) / sd, 1e-9);
  }

  // Unlike the pointer cast above, a reference cast to the wrong type throws std::bad_cast, which
  // also fails the test.
  const Multivar_Corr& corr = dynamic_cast<const Multivar_Corr&>(alg.multivar());
  EXPECT_EQ(corr.maxError, 0.001);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(corr.param.corrs(i, j), correlation(original, i, j), 1e-12) << i << "," << j;
  EXPECT_GT(std::fabs(corr.param.corrs(0, 1)), 0.3);  // the data are dependent
}

TEST_F(DataTargetsTest, BoundsAndProbabilityFlagComeFromTheCaller) {
  runOptions.equiProb = false;
  targetsFromData(alg, observations(), run(80, 0.05, 0.02));
  EXPECT_FALSE(alg.equiProb());
  for (int i = 0; i < 3; i++) EXPECT_EQ(alg.margin(i).maxError, 0.05);
  EXPECT_EQ(alg.multivar().maxError, 0.02);
  EXPECT_FALSE(alg.multivar().equiProb);
}

TEST_F(DataTargetsTest, EstimateLineFollowsTheRegistrationReports) {
  alg.setSettings(seededAtLevel(5));
  ::testing::internal::CaptureStdout();
  targetsFromData(alg, observations(), run(20, -1, -1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Each search starts where the previous report was found, so a report printed out of order is
  // not found and fails the test.
  std::size_t at = 0;
  for (const char* report :
       {"Initialized margin 0 as 'data'", "Initialized margin 1 as 'data'",
        "Initialized margin 2 as 'data'", "Initialized the multivariate structure as '"}) {
    const std::size_t found = out.find(report, at);
    ASSERT_NE(found, std::string::npos) << report << " in\n" << out;
    at = found;
  }
  const std::string last = "\nTarget parameters estimated from data:\n";
  // Sizes are unsigned: without this check a shorter output would make the subtraction below wrap
  // around.
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  // The first match already lies in the closing line, so the line occurs once. The 1 skips the
  // newline that last begins with.
  EXPECT_EQ(out.find("Target parameters"), out.size() - last.size() + 1);
}

TEST_F(DataTargetsTest, NoEstimateLineBelowLevelFive) {
  alg.setSettings(seededAtLevel(4));
  ::testing::internal::CaptureStdout();
  targetsFromData(alg, observations(), run(20, -1, -1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

using DataTargetsFailureTest = DataTargetsTest;

TEST_F(DataTargetsFailureTest, OneObservation) {
  Matrix data(2, 1);
  // A single observation has no spread either, so the message expected here also shows that the
  // number of observations is checked before the spread.
  data = 1.5;
  EXPECT_FAILURE(targetsFromData(alg, data, run(20, -1, -1)),
                 exactly("\nERROR: fewer than two observations of variable 1 in datafile "
                         "hist.txt!\n"));
}

TEST_F(DataTargetsFailureTest, VariableWithoutSpread) {
  Matrix data = observations();
  // Row index 1 is variable 2 in the message, which counts from one.
  data(1, blitz::Range::all()) = 3.25;
  alg.setSettings(seededAtLevel(5));
  // Nothing is registered (or reported) before the check.
  EXPECT_FAILURE_QUIETLY(
      { targetsFromData(alg, data, run(20, -1, -1)); },
      exactly("\nERROR: all observations of variable 2 in datafile hist.txt are equal!\n"));
}

TEST_F(DataTargetsFailureTest, NoMoreScenariosThanVariables) {
  alg.setSettings(seededAtLevel(5));
  // Checked before anything is registered, after the observations.
  EXPECT_FAILURE_QUIETLY({ targetsFromData(alg, observations(), run(3, -1, -1)); },
                         exactly("\nERROR: 3 random variables need at least 4 scenarios!\n"));
  Matrix data = observations();
  // Both faults are present now, a constant row and too few scenarios, and the one in the
  // observations must be reported.
  data(2, blitz::Range::all()) = 1;
  EXPECT_FAILURE(
      targetsFromData(alg, data, run(3, -1, -1)),
      exactly("\nERROR: all observations of variable 3 in datafile hist.txt are equal!\n"));
}

TEST_F(DataTargetsTest, OneScenarioMoreThanVariablesIsEnough) {
  // The smallest count accepted for 3 variables is 3 + 1 = 4; the test above shows 3 being
  // refused.
  EXPECT_EQ(targetsFromData(alg, observations(), run(4, -1, -1)), 3);
  EXPECT_TRUE(alg.multivarSet());
}

}  // namespace
