/*
 * Exercises the iterative fit of a scenario matrix, variables in rows and scenarios in columns, to
 * target margins and target correlations. The tests build an algorithm object with settings and a
 * seed, register margins and a multivariate structure on it, fill start values, call run() and
 * then look at its result, its printed reports and the values left behind. The margins are views
 * of the algorithm's matrix, so a write on either side shows on the other. The random generator is
 * shared by the whole program, so runs that are to be compared must be seeded again at the same
 * point. The later tests compare runs bit for bit against a reference: fresh error measurements,
 * margins that keep no cdf values, or a plain loop on one thread.
 */
#include "engine/qel_alg.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "margins/beta.hpp"
#include "margins/cdf.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/failure_expect.hpp"
#include "support/thread_count.hpp"

namespace {

MarginParam_moments standardMoments() {
  MarginParam_moments param;
  param.setTargets(0, 1, 0, 3);
  return param;
}

// The fill with 0 has to come before the diagonal: a new blitz array holds unspecified values, and
// without the fill the off-diagonal targets would be garbage.
MultivarParam_Corr identityCorrs(int n) {
  Matrix corrs(n, n);
  corrs = 0;
  for (int i = 0; i < n; i++) corrs(i, i) = 1;
  return MultivarParam_Corr(corrs);
}

// An object with run parameters set, sized nmbVars by nmbScen, seeded.
struct ReadyAlg {
  QEL_Alg alg{true};
  // The settings go in before initialize(), and rngSeeded tells it to leave the generator alone,
  // so the numbers drawn afterwards follow from seed 11. Two objects built one after the other
  // with the same arguments thus start from the same stream, and building a second object restarts
  // the stream for the first one too.
  ReadyAlg(int nmbVars, int nmbScen, int levOut = 0, int maxIters = 20) {
    QEL_AlgSettings settings;
    settings.levOut = levOut;
    settings.maxIters = maxIters;
    settings.nmbTrials = 1;
    settings.paramsSet = true;
    settings.rngSeeded = true;
    alg.setSettings(settings);
    seedRandom(11);
    alg.initialize(nmbVars, nmbScen);
  }
};

}  // namespace

// 1/8 is a power of two and exact in binary, so the probabilities can be compared with plain
// equality. The flags have one entry per variable and start out false, as nothing is registered or
// filled yet.
TEST(QEL_AlgTest, InitializeSetsEqualProbabilitiesAndFlags) {
  ReadyAlg ready(2, 8);
  QEL_Alg& alg = ready.alg;
  EXPECT_TRUE(alg.algInitialized());
  ASSERT_EQ(alg.scenValues().rows(), 2);
  ASSERT_EQ(alg.scenValues().columns(), 8);
  ASSERT_EQ(alg.probs().size(), 8u);
  for (int s = 0; s < 8; s++) EXPECT_EQ(alg.probs()(s), 1.0 / 8);
  EXPECT_EQ(alg.marginSet(), std::vector<bool>(2, false));
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>(2, false));
  EXPECT_FALSE(alg.multivarSet());
}

// Takes the first number after seed 7, seeds again, and expects that same first number after
// initialize(). If initialize() seeded the generator or drew even one number from it, the last
// comparison would fail.
TEST(QEL_AlgTest, InitializeLeavesAGivenSeedAlone) {
  seedRandom(7);
  const unsigned int expected = random32();
  seedRandom(7);
  QEL_Alg alg(true);
  QEL_AlgSettings settings;
  settings.rngSeeded = true;
  alg.setSettings(settings);
  alg.initialize(2, 5);
  EXPECT_EQ(random32(), expected);
}

// Writes in all directions: through a margin into the matrix, and through copies of the matrix and
// probability objects into the margins. Copy construction of a blitz array shares the data, which
// is why changing the local values and probs reaches the algorithm. Margins are indexed from 0,
// but varNumber counts from 1, so margin(1) has number 2.
TEST(QEL_AlgTest, MarginsAreViewsOfTheirRows) {
  ReadyAlg ready(2, 5);
  QEL_Alg& alg = ready.alg;
  const MarginParam_moments param = standardMoments();
  alg.initMargin(0, "m", param, -1);
  alg.initMargin(1, "M", param, -1);
  alg.margin(1).values(3) = 42;
  EXPECT_EQ(alg.scenValues()(1, 3), 42);
  Matrix values = alg.scenValues();  // views: shared storage
  Vector probs = alg.probs();
  values(0, 2) = -7;
  EXPECT_EQ(alg.margin(0).values(2), -7);
  probs(4) = 0.5;
  EXPECT_EQ(alg.margin(0).probs(4), 0.5);
  EXPECT_EQ(alg.margin(1).typeName(), "moments");
  EXPECT_EQ(alg.margin(1).varNumber, 2);
  EXPECT_EQ(alg.marginSet(), std::vector<bool>(2, true));
}

// A negative bound stands for the default, which depends on the object: 0.001 for moments and
// correlations, 0.01 for the normal distribution. Zero is a real bound and must be kept, so a
// check for "not positive" would break margin 2.
TEST(QEL_AlgTest, NegativeBoundsSelectEachObjectsDefault) {
  ReadyAlg ready(3, 6);
  QEL_Alg& alg = ready.alg;
  alg.initMargin(0, "m", standardMoments(), -1);
  MarginParam_CDF_normal normal(5, 2);
  normal.studentize();
  alg.initMargin(1, "n", normal, -1);
  alg.initMargin(2, "n", normal, 0);
  alg.initMultivar("c", identityCorrs(3), -1);
  EXPECT_EQ(alg.margin(0).maxError, 0.001);
  EXPECT_EQ(alg.margin(1).maxError, 0.01);
  EXPECT_EQ(alg.margin(2).maxError, 0);
  EXPECT_EQ(alg.multivar().maxError, 0.001);

  // A bound that is not a number is no bound either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a check that only asks whether the bound is below 0 would
  // let NaN through as a bound.
  ReadyAlg other(2, 6);
  other.alg.initMargin(0, "m", standardMoments(), nan);
  other.alg.initMargin(1, "n", normal, nan);
  other.alg.initMultivar("c", identityCorrs(2), nan);
  EXPECT_EQ(other.alg.margin(0).maxError, 0.001);
  EXPECT_EQ(other.alg.margin(1).maxError, 0.01);
  EXPECT_EQ(other.alg.multivar().maxError, 0.001);
}

// Only an x in second place turns the extremes on; another letter there, as in "ty", is accepted
// and has no effect. The cast to a reference throws if the margin is not a Margin_CDF, so a wrong
// class fails the test as well.
TEST(QEL_AlgTest, SecondCharacterXSelectsExtremeRankProbabilities) {
  ReadyAlg ready(3, 6);
  QEL_Alg& alg = ready.alg;
  MarginParam_CDF_triang triang(0, 5, 1);
  triang.studentize();
  alg.initMargin(0, "tx", triang, -1);
  alg.initMargin(1, "t", triang, -1);
  alg.initMargin(2, "ty", triang, -1);
  EXPECT_TRUE(dynamic_cast<Margin_CDF&>(alg.margin(0)).useExtremes);
  EXPECT_FALSE(dynamic_cast<Margin_CDF&>(alg.margin(1)).useExtremes);
  EXPECT_FALSE(dynamic_cast<Margin_CDF&>(alg.margin(2)).useExtremes);
}

// The list holds letters outside the table in both cases, a digit, an empty code, and "cx", whose
// first letter names a multivariate structure but no margin. The variable has index 1 and the
// message counts from 1, hence "Margin 2". After the refusal no margin may be marked as set.
TEST(QEL_AlgFailureTest, CodesOutsideTheTableAreUnknownInEitherCase) {
  for (const char* code : {"q", "Q", "x", "X", "s", "", "1", "cx"}) {
    SCOPED_TRACE(code);
    ReadyAlg ready(2, 4);
    EXPECT_FAILURE_QUIETLY(ready.alg.initMargin(1, code, standardMoments(), -1),
                           "^ERROR: Margin 2has an uknown type '" + std::string(code) + "'!$");
    EXPECT_EQ(ready.alg.marginSet(), std::vector<bool>(2, false));
  }
}

// The code names the parameter class; another class is refused before
// anything is registered, and the variable can still be registered aright.
TEST(QEL_AlgFailureTest, ParametersOfAnotherKindAreAnInternalFault) {
  MarginParam_CDF_normal normal(0, 1);
  normal.studentize();
  // The param member is a reference. Brace initialization of the array keeps the temporary from
  // standardMoments() alive as long as the array, and binding to the base class does not slice it.
  // The kind is what the message shows: the first letter of the code in lower case, so "M" gives m
  // and "Bs" gives b.
  const struct {
    const char* code;
    const MarginParam& param;
    char kind;
  } cases[] = {{"n", standardMoments(), 'n'}, {"M", normal, 'm'}, {"tx", normal, 't'},
               {"Bs", normal, 'b'},           {"h", normal, 'h'}, {"d", normal, 'd'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ReadyAlg ready(1, 4, 5);
    EXPECT_FAILURE_QUIETLY(ready.alg.initMargin(0, c.code, c.param, -1),
                           "^\nERROR: internal fault: the parameters given to a margin of code '" +
                               std::string(1, c.kind) + "' are of another kind\n$");
    // The refusal must leave no trace: the variable still counts as unset, and the registration
    // with fitting parameters that follows is not taken for a repeated one.
    EXPECT_EQ(ready.alg.marginSet(), std::vector<bool>(1, false));
    ready.alg.initMargin(0, "m", standardMoments(), -1);
    EXPECT_EQ(ready.alg.margin(0).typeName(), "moments");
  }
}

// Pins the report text, in which the margin is named by its index from 0: index 2 is printed as
// "margin 2", while the error messages elsewhere count from 1. The parameters are printed in
// blitz's own format, with the index range first, so (0,2) x (0,2) is a 3 by 3 matrix.
TEST(QEL_AlgTest, RegistrationReportsAtLevelFive) {
  ReadyAlg ready(3, 4, 5);
  QEL_Alg& alg = ready.alg;
  MarginParam_CDF_normal normal(5, 2);
  normal.studentize();
  testing::internal::CaptureStdout();
  alg.initMargin(2, "n", normal, -1);
  Matrix corrs(3, 3);
  corrs = 1, 0.5, 0, 0.5, 1, 0, 0, 0, 1;
  alg.initMultivar("C", MultivarParam_Corr(corrs), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Initialized margin 2 as 'normal', with parameters:\n"
            "  (0,1)\n[ 5 2 ]\n\n"
            "Initialized the multivariate structure as 'Correlations', with param. "
            "(0,2) x (0,2)\n[ 1 0.5 0 \n  0.5 1 0 \n  0 0 1 ]\n\n");
}

// The margin is registered before the values arrive, so they must be copied into the existing
// storage; swapping in another array would leave the margin looking at the old one. The list fills
// the matrix row by row: variable 0 gets 1, 2, 3 and variable 1 gets 4, 5, 6. Both variables count
// as filled, although only the first has a margin.
TEST(QEL_AlgTest, SetStartValuesCopiesIntoTheSharedStorage) {
  ReadyAlg ready(2, 3);
  QEL_Alg& alg = ready.alg;
  alg.initMargin(0, "m", standardMoments(), -1);
  Matrix start(2, 3);
  start = 1, 2, 3, 4, 5, 6;
  alg.setStartValues(start);
  start(0, 0) = 99;  // the object keeps its own copy
  EXPECT_EQ(alg.scenValues()(0, 0), 1);
  EXPECT_EQ(alg.margin(0).values(2), 3);
  EXPECT_EQ(alg.scenValues()(1, 2), 6);
  EXPECT_EQ(alg.valuesSet(), std::vector<bool>(2, true));
}

using QEL_AlgFailureTest = ::testing::Test;

TEST(QEL_AlgFailureTest, RegistrationErrors) {
  {
    QEL_Alg alg(true);
    QEL_AlgSettings settings;
    settings.rngSeeded = true;
    alg.setSettings(settings);
    // With no variables the object stays uninitialized, which is the state in which both kinds of
    // registration must be refused.
    alg.initialize(0, 10);
    EXPECT_FALSE(alg.algInitialized());
    EXPECT_FAILURE(alg.initMultivar("c", identityCorrs(1), -1),
                   "^\nERROR: Initializing multivar before initializing the alg.!\n$");
    EXPECT_FAILURE(alg.initMargin(0, "m", standardMoments(), -1),
                   "^\nERROR: Initializing a margin before initializing the alg.!\n$");
  }
  ReadyAlg ready(2, 4);
  QEL_Alg& alg = ready.alg;
  // This registration sets up the next check, where the same variable is registered again.
  // Variable 0 stays free so that the unknown code is what gets refused there, and the first "c"
  // below likewise prepares the repeated "C".
  alg.initMargin(1, "m", standardMoments(), -1);
  EXPECT_FAILURE(alg.initMargin(1, "m", standardMoments(), -1),
                 "^\nWARNING: Re-initializing margin 2 - ignored!\n$");
  EXPECT_FAILURE(alg.initMargin(0, "q", standardMoments(), -1),
                 "^ERROR: Margin 1has an uknown type 'q'!$");
  EXPECT_FAILURE(alg.initMultivar("x", identityCorrs(2), -1),
                 "^ERROR: Unknown type of a multivariate structure: 'x'!$");
  alg.initMultivar("c", identityCorrs(2), -1);
  EXPECT_FAILURE(alg.initMultivar("C", identityCorrs(2), -1),
                 "^\nWARNING: Re-initializing multivariate structure - ignored!\n$");
  EXPECT_FAILURE(alg.setStartValues(Matrix(3, 4)),
                 "^\nERROR: Starting values of 3 variables and 4 scenarios given for 2 variables"
                 " and 4 scenarios!\n$");
}

// Fixture: two moments margins with identity correlations.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  // The bounds steer the tests that use this: 100 is so wide that the start values pass, 0 is met
  // by no positive error, and a negative one selects the defaults. Start values are filled last,
  // variable by variable, because a margin has to exist before it can write its row.
  void registerAll(QEL_Alg& alg, double marginBound, double corrBound) {
    for (int j = 0; j < alg.nmbVars(); j++) alg.initMargin(j, "m", standardMoments(), marginBound);
    alg.initMultivar("c", identityCorrs(alg.nmbVars()), corrBound);
    for (int j = 0; j < alg.nmbVars(); j++) alg.margin(j).initValues(true);
  }
};

// Both margins are there, but the multivariate structure and the start values are missing. The run
// must then give the default result and say why on the error stream.
TEST_F(RunTest, NotReadyRunsNothing) {
  ReadyAlg ready(2, 10, 2);
  QEL_Alg& alg = ready.alg;
  alg.initMargin(0, "m", standardMoments(), -1);
  alg.initMargin(1, "m", standardMoments(), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(alg.run(), RunResult{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nERROR: Starting the alg. without proper initialization!\n");
}

TEST_F(RunTest, UnsetParametersTakeTheDefaults) {
  ReadyAlg ready(2, 10, 0, 0);
  QEL_Alg& alg = ready.alg;
  // The settings are taken as a copy, changed and handed back. The object was built with 0
  // iterations allowed, so the one iteration expected below shows that the defaults really
  // replaced the given numbers and did not merely fill gaps.
  QEL_AlgSettings unset = alg.settings();
  unset.paramsSet = false;
  alg.setSettings(unset);
  registerAll(alg, 100, 100);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(alg.run(), (RunResult{RunEnd::converged, 1}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Algorithm converged in 1 iteration.\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nWARNING: Parameters were not set -> using default values.\n");
  EXPECT_EQ(alg.settings().maxIters, 20);
  EXPECT_EQ(alg.settings().nmbTrials, 10);
  EXPECT_EQ(alg.settings().levOut, 2);
}

TEST_F(RunTest, NoIterationsAllowed) {
  ReadyAlg ready(2, 10, 1, 0);
  QEL_Alg& alg = ready.alg;
  registerAll(alg, -1, -1);
  // copy() is needed: a plain copy of the blitz array would share the data, and the comparison at
  // the end would compare the matrix with itself.
  const Matrix before = alg.scenValues().copy();
  testing::internal::CaptureStdout();
  EXPECT_EQ(alg.run(), RunResult{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Algorithm did not reach convergence in 0 iterations!\n");
  EXPECT_TRUE(blitz::all(alg.scenValues() == before));
}

// Convergence is tested at the end of an iteration, so a start that already meets its bounds still
// counts as one iteration, but no step may touch the values.
TEST_F(RunTest, ValuesWithinBoundsCostOneIterationAndStayUnchanged) {
  ReadyAlg ready(2, 10, 1);
  QEL_Alg& alg = ready.alg;
  registerAll(alg, 100, 100);
  const Matrix before = alg.scenValues().copy();
  testing::internal::CaptureStdout();
  EXPECT_EQ(alg.run(), (RunResult{RunEnd::converged, 1}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Algorithm converged in 1 iteration.\n");
  EXPECT_TRUE(blitz::all(alg.scenValues() == before));
}

// The two limits also cover both forms of the message, "1 iteration" and "3 iterations".
TEST_F(RunTest, UnreachableBoundsExhaustTheIterations) {
  for (int maxIters : {1, 3}) {
    ReadyAlg ready(2, 10, 1, maxIters);
    QEL_Alg& alg = ready.alg;
    registerAll(alg, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(alg.run(), (RunResult{RunEnd::notConverged, maxIters}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              maxIters == 1 ? "Algorithm did not reach convergence in 1 iteration!\n"
                            : "Algorithm did not reach convergence in 3 iterations!\n");
  }
}

TEST_F(RunTest, ConvergesAndReportsEveryIteration) {
  ReadyAlg ready(2, 50, 4);
  QEL_Alg& alg = ready.alg;
  alg.initMargin(0, "m", standardMoments(), -1);
  MarginParam_moments skewed;
  skewed.setTargets(3, 2, 0.8, 4);
  alg.initMargin(1, "m", skewed, -1);
  Matrix corrs(2, 2);
  corrs = 1, 0.6, 0.6, 1;
  alg.initMultivar("c", MultivarParam_Corr(corrs), -1);
  for (int j = 0; j < 2; j++) alg.margin(j).initValues(true);

  testing::internal::CaptureStdout();
  const RunResult result = alg.run();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result.end, RunEnd::converged);
  const int rc = result.iterations;
  // More than one iteration means that the start values did not pass at once, so the steps had
  // work to do before the errors below came within their bounds.
  ASSERT_GT(rc, 1);
  EXPECT_NE(out.find("\nAfter iteration 1:\nError of margin 1 = "), std::string::npos) << out;
  EXPECT_NE(out.find("\nError of margin 2 = "), std::string::npos);
  EXPECT_NE(out.find("\nAvg. marginal err. = "), std::string::npos);
  EXPECT_NE(out.find("\nError of multivar. = "), std::string::npos);
  EXPECT_NE(out.find("Algorithm converged in " + std::to_string(rc) + " iterations.\n"),
            std::string::npos);
  // The errors are measured again on the final values. 0.001 is the default bound that the
  // negative arguments selected for the moments margins and for the correlations.
  EXPECT_LE(alg.multivar().error(), 0.001);
  for (int j = 0; j < 2; j++) EXPECT_LE(alg.margin(j).error(), 0.001);
}

// The text of a number as the reports print it.
std::string printed(double value) {
  // A new string stream writes six significant digits, like an unmodified standard output, so
  // 0.00123456789 becomes 0.00123457. The reports can therefore be searched for the text of an
  // error although they do not show its full value.
  std::ostringstream text;
  text << value;
  return text.str();
}

// The limit of 2 iterations ends the run unconverged, while 20 leaves it room to go on. In both
// cases the stored errors must agree with three things: the iteration count returned, the last
// report printed, and a new measurement of the values.
TEST_F(RunTest, LastErrorsAreThoseTheLastIterationReportedAndTested) {
  for (int maxIters : {2, 20}) {
    ReadyAlg ready(3, 60, 4, maxIters);
    QEL_Alg& alg = ready.alg;
    MarginParam_moments skewed;
    skewed.setTargets(3, 2, 0.8, 4);
    alg.initMargin(0, "m", skewed, -1);
    MarginParam_CDF_beta beta(2, 5, 0, 1);
    beta.studentize();
    alg.initMargin(1, "b", beta, -1);
    MarginParam_CDF_triang triang(0, 3, 1);
    triang.studentize();
    alg.initMargin(2, "t", triang, -1);
    Matrix corrs(3, 3);
    corrs = 1, 0.6, 0.2, 0.6, 1, -0.3, 0.2, -0.3, 1;
    alg.initMultivar("c", MultivarParam_Corr(corrs), -1);
    for (int j = 0; j < 3; j++) alg.margin(j).initValues(true);

    testing::internal::CaptureStdout();
    const RunResult rc = alg.run();
    const std::string out = testing::internal::GetCapturedStdout();
    const IterationErrors& last = alg.lastErrors();
    EXPECT_EQ(last.iteration, rc.iterations) << maxIters;
    ASSERT_EQ(last.marginErrors.size(), 3u);
    // The lines of the last iteration's report.
    const std::string lastReport = out.substr(out.rfind("\nAfter iteration "));
    // The report is cut from the last "After iteration" to the end of the output. Otherwise a line
    // of an earlier iteration could satisfy the searches below.
    EXPECT_EQ(lastReport.substr(0, lastReport.find(":\n") + 2),
              "\nAfter iteration " + std::to_string(last.iteration) + ":\n");
    double sum = 0;
    for (int j = 0; j < 3; j++) {
      EXPECT_NE(lastReport.find("Error of margin " + std::to_string(j + 1) + " = " +
                                printed(last.marginErrors[j]) + "\n"),
                std::string::npos)
          << lastReport;
      // Nothing has changed the values since: measured again, the same bits.
      EXPECT_EQ(alg.margin(j).error(), last.marginErrors[j]) << j;
      sum += last.marginErrors[j];
    }
    EXPECT_NE(lastReport.find("Avg. marginal err. = " + printed(sum / 3) + "\n"),
              std::string::npos);
    EXPECT_NE(lastReport.find("Error of multivar. = " + printed(last.multivarError) + "\n"),
              std::string::npos);
    EXPECT_EQ(alg.multivar().error(), last.multivarError);
    if (maxIters == 2) {
      EXPECT_EQ(rc, (RunResult{RunEnd::notConverged, 2}));
    }
  }
}

// An iteration number of 0 marks that nothing was tested; the margin errors are then empty and the
// multivariate error is NaN. Readers of lastErrors() have to check the number before they use the
// rest.
TEST_F(RunTest, RunsThatTestNothingLeaveNoLastErrors) {
  ReadyAlg ready(2, 10, 0, 3);
  QEL_Alg& alg = ready.alg;
  registerAll(alg, 0, 0);
  ASSERT_EQ(alg.run(), (RunResult{RunEnd::notConverged, 3}));
  ASSERT_EQ(alg.lastErrors().iteration, 3);
  // A run with no iteration allowed forgets those of the run before.
  QEL_AlgSettings none = alg.settings();
  none.maxIters = 0;
  alg.setSettings(none);
  ASSERT_EQ(alg.run(), RunResult{});
  EXPECT_EQ(alg.lastErrors().iteration, 0);
  EXPECT_TRUE(alg.lastErrors().marginErrors.empty());
  EXPECT_TRUE(std::isnan(alg.lastErrors().multivarError));
}

TEST_F(RunTest, ScenariosWithASingularCorrelationMatrixAbandonTheRun) {
  // The third variable is the sum of the others: no correction can start.
  ReadyAlg ready(3, 10, 4);
  QEL_Alg& alg = ready.alg;
  registerAll(alg, -1, -1);
  Matrix start(3, 10);
  for (int s = 0; s < 10; s++) {
    start(0, s) = s;
    // As 7 and 10 share no factor, this runs through 0 to 9 once each in mixed order: 0, 7, 4, 1,
    // 8, 5, 2, 9, 6, 3. The first two rows thus vary differently, and the third, starting 0, 8, 6,
    // 4, is their exact sum, which leaves a correlation matrix of rank 2.
    start(1, s) = (s * 7) % 10;
    start(2, s) = start(0, s) + start(1, s);
  }
  alg.setStartValues(start);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Abandoned in its first iteration.
  EXPECT_EQ(alg.run(), (RunResult{RunEnd::abandoned, 1}));
  // Nothing of the abandoned iteration is reported: the caller speaks for it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Before any test.
  EXPECT_EQ(alg.lastErrors().iteration, 0);
}

TEST_F(RunTest, ValuesThatAreNotNumbersNeverCountAsConverged) {
  ReadyAlg ready(1, 10, 0, 3);
  QEL_Alg& alg = ready.alg;
  registerAll(alg, 100, 100);
  Matrix values = alg.scenValues();
  // Planted after registerAll, whose start values would overwrite it, and written through the
  // shared view. Even the bound of 100 is not met, since an error that is NaN does not compare as
  // smaller than anything. The collapse names the variable counting from 1.
  values(0, 4) = std::numeric_limits<double>::quiet_NaN();
  // The iterations run their course; values that cannot be standardized
  // end the run as collapsed.
  EXPECT_EQ(alg.run(), (RunResult{RunEnd::collapsed, 3}));
  EXPECT_EQ(alg.collapse().variable, 1);
  EXPECT_TRUE(alg.collapse().notFinite);
}

// One variable has no pair to correlate, so the multivariate error is exactly 0 and only the
// margin decides when the run ends.
TEST_F(RunTest, SingleVariableDependsOnItsMarginOnly) {
  ReadyAlg ready(1, 40, 0);
  QEL_Alg& alg = ready.alg;
  MarginParam_moments skewed;
  skewed.setTargets(0, 1, 0.5, 3.5);
  alg.initMargin(0, "m", skewed, -1);
  alg.initMultivar("c", identityCorrs(1), -1);
  alg.margin(0).initValues(true);
  EXPECT_EQ(alg.multivar().error(), 0);
  EXPECT_EQ(alg.run().end, RunEnd::converged);
  EXPECT_LE(alg.margin(0).error(), 0.001);
}

namespace {

// The iterations with every error measured afresh where the iteration asks
// for it: the loop without reuse of errors, with run()'s reports.
RunResult freshlyMeasuredRun(QEL_Alg& alg) {
  // The ratio is an error divided by its bound, so 0.002 against a bound of 0.001 gives 2 and
  // calls for a step. The start values supply the first ratio; after that, the ratio from the end
  // of one iteration decides the correlation step of the next and is also what the margins'
  // transforms receive.
  double corrRatio = alg.multivar().error() / alg.multivar().maxError;
  for (int iter = 1;; iter++) {
    if (corrRatio > 1) alg.multivar().transform();
    // All flags are cleared before any margin takes its turn, so no margin goes into an iteration
    // with a mark left from the one before.
    for (int j = 0; j < alg.nmbVars(); j++) alg.margin(j).isScaled = false;
    for (int j = 0; j < alg.nmbVars(); j++) {
      Margin& margin = alg.margin(j);
      if (margin.error() / margin.maxError > 1) margin.transform(corrRatio);
    }
    // Measured after the last margin has moved, so that all errors of the report belong to the
    // same values.
    const double multivarError = alg.multivar().error();
    corrRatio = multivarError / alg.multivar().maxError;
    std::vector<double> errors(alg.nmbVars());
    for (int j = 0; j < alg.nmbVars(); j++) errors[j] = alg.margin(j).error();
    std::cout << std::endl << "After iteration " << iter << ":" << std::endl;
    double sum = 0;
    for (int j = 0; j < alg.nmbVars(); j++) {
      std::cout << "Error of margin " << j + 1 << " = " << errors[j] << std::endl;
      sum += errors[j];
    }
    std::cout << "Avg. marginal err. = " << sum / alg.nmbVars() << std::endl;
    std::cout << "Error of multivar. = " << multivarError << std::endl;
    // Written as "at most 1" so that a NaN ratio counts as not converged. The loop stops at the
    // first margin that misses its bound.
    bool converged = corrRatio <= 1;
    for (int j = 0; j < alg.nmbVars() && converged; j++)
      converged = errors[j] / alg.margin(j).maxError <= 1;
    if (converged) {
      std::cout << "Algorithm converged in " << iter << " iteration" << (iter == 1 ? "." : "s.")
                << std::endl;
      return RunResult{RunEnd::converged, iter};
    }
    // The limit is looked at only after an iteration, so this loop makes at least one even when
    // the limit is 0. It therefore stands in for run() only with a positive limit, such as the 12
    // used below.
    if (iter >= alg.settings().maxIters) {
      std::cout << "Algorithm did not reach convergence in " << iter << " iteration"
                << (iter == 1 ? "!" : "s!") << std::endl;
      return RunResult{RunEnd::notConverged, iter};
    }
  }
}

// Margins of every drawing and non-drawing kind, neighbours correlated,
// seeded start values.
void registerMixed(QEL_Alg& alg, double marginBound, double corrBound) {
  MarginParam_moments skewed;
  skewed.setTargets(1, 2, 0.7, 4);
  MarginParam_CDF_normal normal(0, 1);
  normal.studentize();
  MarginParam_CDF_triang triang(0, 4, 1);
  triang.studentize();
  MarginParam_CDF_beta beta(2, 5);
  beta.studentize();
  MarginParam_CDF_lognormal lognormal(0, 0.5);
  lognormal.studentize();
  alg.initMargin(0, "m", skewed, marginBound);
  alg.initMargin(1, "n", normal, marginBound);
  alg.initMargin(2, "tx", triang, marginBound);
  alg.initMargin(3, "b", beta, marginBound);
  alg.initMargin(4, "l", lognormal, marginBound);
  alg.initMargin(5, "m", standardMoments(), marginBound);
  Matrix corrs(6, 6);
  corrs = 0;
  for (int i = 0; i < 6; i++) corrs(i, i) = 1;
  // Only direct neighbours are correlated. With 0.4 beside the diagonal the smallest eigenvalue of
  // this 6 by 6 matrix is about 0.28, so it is a valid correlation matrix; values much above 0.5
  // would make it indefinite.
  for (int i = 0; i + 1 < 6; i++) corrs(i, i + 1) = corrs(i + 1, i) = 0.4;
  alg.initMultivar("c", MultivarParam_Corr(corrs), corrBound);
  // Even variables are filled with true and odd ones with false, so both ways of making start
  // values feed the comparison.
  for (int j = 0; j < 6; j++) alg.margin(j).initValues(j % 2 == 0);
}

}  // namespace

TEST_F(RunTest, ReusedErrorsGiveTheRunOfFreshMeasurements) {
  // Loose correlation bounds skip the multivariate step in later iterations
  // while margins still move; tight ones run it every time.
  const double bounds[][2] = {{-1, -1}, {0.02, 0.05}, {0.004, 0.03}, {0.05, 0.0005}};
  for (const auto& bound : bounds) {
    std::string expectedOut;
    Matrix expectedValues;
    RunResult expectedRc;
    unsigned int expectedNextDraw = 0;
    {
      ReadyAlg ready(6, 400, 4, 12);
      registerMixed(ready.alg, bound[0], bound[1]);
      testing::internal::CaptureStdout();
      expectedRc = freshlyMeasuredRun(ready.alg);
      expectedOut = testing::internal::GetCapturedStdout();
      // reference() makes the empty matrix take over the copy, whereas assigning to it would not
      // resize it. The copy also outlives the algorithm object of this block.
      expectedValues.reference(ready.alg.scenValues().copy());
      // Drawn right after the run, before the next ReadyAlg seeds the generator again. It is equal
      // to the draw at the end only if both runs used up the same quantity of random numbers.
      expectedNextDraw = random32();
    }
    ReadyAlg ready(6, 400, 4, 12);
    registerMixed(ready.alg, bound[0], bound[1]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ready.alg.run(), expectedRc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOut);
    // Bit for bit, and the generator at the same place.
    ASSERT_EQ(
        std::memcmp(ready.alg.scenValues().data(), expectedValues.data(), sizeof(double) * 6 * 400),
        0)
        << "bounds " << bound[0] << ", " << bound[1];
    EXPECT_EQ(random32(), expectedNextDraw);
  }
}

namespace {

// A beta margin that keeps nothing beyond its turn, as every margin did
// before: the reference for the one that keeps its cdf values.
class ForgetfulBeta : public Margin_CDF_beta {
 public:
  using Margin_CDF_beta::Margin_CDF_beta;
  MarginTraits traits() const override {
    MarginTraits traits = Margin_CDF_beta::traits();
    // Only this trait differs from the base class, so a difference in results or in counts between
    // the two kinds of margin comes from keeping cdf values.
    traits.costlyCdf = false;
    return traits;
  }
};

// Ten beta margins with a tight bound under a loose correlation bound: the
// correlation step mostly stays out, and the margins are transformed again
// on the values measured after their last transformation.
struct BetaRun {
  static constexpr int nmbVars = 10;
  static constexpr int nmbScen = 60;
  ReadyAlg ready{nmbVars, nmbScen, 0, 4};
  // Plain pointers for reading the counters; the algorithm object owns the margins, so these are
  // valid only as long as ready lives.
  std::vector<Margin_CDF_beta*> betas;

  explicit BetaRun(bool forgetful) {
    QEL_Alg& alg = ready.alg;
    Matrix corrs(nmbVars, nmbVars);
    for (int i = 0; i < nmbVars; i++)
      for (int j = 0; j < nmbVars; j++) corrs(i, j) = i == j ? 1 : 0.2;
    alg.initMultivar("c", MultivarParam_Corr(corrs), 0.05);
    for (int j = 0; j < nmbVars; j++) {
      // Runs from (1.5, 4.5) for the first margin to (5.1, 1.8) for the last. Both parameters stay
      // positive, as a beta distribution needs, and the skew changes sides along the way.
      MarginParam_CDF_beta param(1.5 + 0.4 * j, 4.5 - 0.3 * j);
      param.studentize();
      if (forgetful) {
        // The section is a view of the algorithm's row, so the margin built by hand works on the
        // shared matrix. It is also given the common probabilities and its number from 1, which
        // the registered margins have as well. adoptMargin() then takes ownership.
        const Vector row = alg.scenValues()(j, blitz::Range::all());
        auto* margin = new ForgetfulBeta(nmbScen, row, param, 0.0005, true);
        margin->attachProbs(alg.probs());
        margin->varNumber = j + 1;
        alg.adoptMargin(j, std::unique_ptr<Margin>(margin));
      } else {
        alg.initMargin(j, "b", param, 0.0005);
      }
      betas.push_back(dynamic_cast<Margin_CDF_beta*>(&alg.margin(j)));
    }
    // Seeded again after all margins exist, so that both variants draw the same start values,
    // whatever happened during their construction.
    seedRandom(5);
    for (int j = 0; j < nmbVars; j++) alg.margin(j).initValues(true);
  }
  long long cdfEvaluations() const {
    long long sum = 0;
    for (const Margin_CDF_beta* beta : betas) sum += beta->cdfEvaluations;
    return sum;
  }
};

using test_support::ThreadCount;

// Eight margins of the kinds that scale by a refit and of one that scales
// from standardized values, with values of their own; enough scenarios for
// the scaling to go to several threads. Row equalRow, if any, holds one
// value throughout.
struct ScalingAlg : ReadyAlg {
  explicit ScalingAlg(int equalRow = -1) : ReadyAlg(8, 90000) {
    MarginParam_CDF_normal normal(5, 2);
    normal.studentize();
    MarginParam_CDF_lognormal lognormal(0.2, 0.5);
    lognormal.studentize();
    MarginParam_CDF_triang triang(-1, 4, 0.5);
    triang.studentize();
    MarginParam_moments moments;
    moments.setTargets(3, 0.5, 0.2, 3.5);
    const char* codes[] = {"n", "m", "l", "t", "n", "m", "l", "t"};
    // Entry j % 4 must match the letter codes[j]: margin 5, for example, has code m and takes
    // params[1], the moments. A mismatch would be refused as parameters of another kind.
    const MarginParam* params[] = {&normal, &moments, &lognormal, &triang};
    for (int j = 0; j < 8; j++) {
      alg.initMargin(j, codes[j], *params[j % 4], -1);
      alg.margin(j).initValues(j % 2 == 0);
    }
    alg.margin(3).isScaled = true;  // refitted even by a kind that scales from standardized
    alg.margin(5).isScaled = true;
    if (equalRow >= 0) {
      // The row is a view, so the assignment overwrites the algorithm's matrix. It has to follow
      // initValues(), which would otherwise replace the equal values.
      Vector row = alg.scenValues()(equalRow, blitz::Range::all());
      row = 0.25;
    }
  }
};

}  // namespace

TEST(QEL_AlgTest, KeptBetaCdfValuesSpareEvaluationsAndChangeNoBit) {
  BetaRun keeping(false);
  BetaRun forgetful(true);
  const RunResult rc = keeping.ready.alg.run();
  EXPECT_EQ(rc, forgetful.ready.alg.run());
  // Compared element by element so that a failure names the variable and scenario where the two
  // runs part.
  const Matrix& a = keeping.ready.alg.scenValues();
  const Matrix& b = forgetful.ready.alg.scenValues();
  for (int j = 0; j < BetaRun::nmbVars; j++)
    for (int s = 0; s < BetaRun::nmbScen; s++)
      ASSERT_EQ(std::memcmp(&a(j, s), &b(j, s), sizeof(double)), 0) << j << " " << s;
  // The saving must show in the cdf count alone. Equal quantile counts further down confirm that
  // both runs did the same transformations.
  EXPECT_LT(keeping.cdfEvaluations(), forgetful.cdfEvaluations());
  long long quantilesKeeping = 0;
  long long quantilesForgetful = 0;
  for (int j = 0; j < BetaRun::nmbVars; j++) {
    quantilesKeeping += keeping.betas[j]->quantileEvaluations;
    quantilesForgetful += forgetful.betas[j]->quantileEvaluations;
  }
  EXPECT_EQ(quantilesKeeping, quantilesForgetful);
}

// The plain loop runs once and serves as the expected result for all thread counts. Each round
// builds a new object, since scaling changes the values and sets isScaled. With 8 margins, 3 and 7
// threads give uneven shares.
TEST(QEL_AlgTest, MarginsScaleToTheirTargetsAsInAPlainLoopAtEveryThreadCount) {
  ScalingAlg plain;
  for (int j = 0; j < 8; j++) plain.alg.margin(j).scaleToTarget();
  for (int threads : {1, 2, 3, 7}) {
    ThreadCount count(threads);
    ScalingAlg scaled;
    scaleMarginsToTarget(scaled.alg);
    EXPECT_EQ(std::memcmp(scaled.alg.scenValues().data(), plain.alg.scenValues().data(),
                          sizeof(double) * 8 * 90000),
              0)
        << threads;
    for (int j = 0; j < 8; j++) EXPECT_TRUE(scaled.alg.margin(j).isScaled) << j;
  }
}

TEST(QEL_AlgFailureTest, TheFirstMarginThatCannotScaleIsReportedAtEveryThreadCount) {
  for (int threads : {1, 7}) {
    ThreadCount count(threads);
    ScalingAlg scaled(3);
    // Now rows 3 and 6 both hold one value throughout. Several threads may come upon row 6 first,
    // but the message must name the lower one, variable 4 when counted from 1, as a loop in order
    // would.
    scaled.alg.scenValues()(6, blitz::Range::all()) = -1;
    EXPECT_FAILURE(scaleMarginsToTarget(scaled.alg),
                   "^\nERROR: all values of variable 4 are equal - can not scale them!\n$");
  }
}

namespace {

// A normal margin that notes whether it took its turn on a thread of a team.
class NormalOnThreads : public Margin_CDF_normal {
 public:
  using Margin_CDF_normal::Margin_CDF_normal;
  void transform(double corrErrRatio, StepCache& cache) override {
    // omp_in_parallel() is true only inside a region with more than one thread, so a run limited
    // to one thread leaves the flag false. The flag is never reset and thus speaks for the whole
    // run.
    if (omp_in_parallel()) onThreads = true;
    Margin_CDF_normal::transform(corrErrRatio, cache);
  }
  bool onThreads = false;
};

// 24 normal and log-normal margins with correlated targets and tight bounds:
// several iterations with both steps, and work enough for the margins' turns
// to go to several threads. A triangular margin among them (its transform may
// write a message) keeps every turn in the plain loop.
struct QuietMarginsRun {
  static constexpr int nmbVars = 24;
  static constexpr int nmbScen = 3000;
  ReadyAlg ready{nmbVars, nmbScen, 4, 4};
  std::vector<NormalOnThreads*> normals;

  explicit QuietMarginsRun(bool withTriang) {
    QEL_Alg& alg = ready.alg;
    Matrix corrs(nmbVars, nmbVars);
    for (int i = 0; i < nmbVars; i++)
      for (int j = 0; j < nmbVars; j++) corrs(i, j) = i == j ? 1 : 0.3;
    alg.initMultivar("c", MultivarParam_Corr(corrs), 0.0002);
    for (int j = 0; j < nmbVars; j++) {
      // Variables 1, 4, 7 and so on up to 22 are log-normal, 8 in all. Variable 5 leaves remainder
      // 2, so it is free to become the triangular one; the other 16, or 15 with the triangular
      // margin, are normal.
      if (j % 3 == 1) {
        MarginParam_CDF_lognormal param(0.1 * j, 0.5);
        param.studentize();
        alg.initMargin(j, "l", param, 0.0005);
      } else if (withTriang && j == 5) {
        MarginParam_CDF_triang param(-1, 4, 0.5);
        param.studentize();
        alg.initMargin(j, "t", param, 0.0005);
      } else {
        MarginParam_CDF_normal param(j, 1 + 0.1 * j);
        param.studentize();
        const Vector row = alg.scenValues()(j, blitz::Range::all());
        // Built by hand because the code "n" would not create this class with its flag. The margin
        // writes to the algorithm's row through the view, and normals only points to what
        // adoptMargin() takes over.
        auto* margin = new NormalOnThreads(nmbScen, row, param, 0.0005, true);
        margin->attachProbs(alg.probs());
        margin->varNumber = j + 1;
        alg.adoptMargin(j, std::unique_ptr<Margin>(margin));
        normals.push_back(margin);
      }
    }
    seedRandom(9);
    for (int j = 0; j < nmbVars; j++) alg.margin(j).initValues(j % 2 == 0);
  }
  bool anyOnThreads() const {
    for (const NormalOnThreads* margin : normals)
      if (margin->onThreads) return true;
    return false;
  }
};

}  // namespace

TEST(QEL_AlgTest, QuietMarginsTakeTheirTurnsOnThreadsAsInThePlainLoop) {
  for (bool withTriang : {false, true}) {
    std::string expectedOut;
    Matrix expectedValues;
    RunResult expectedRc;
    {
      ThreadCount count(1);
      QuietMarginsRun plain(withTriang);
      testing::internal::CaptureStdout();
      expectedRc = plain.ready.alg.run();
      expectedOut = testing::internal::GetCapturedStdout();
      expectedValues.reference(plain.ready.alg.scenValues().copy());
      ASSERT_FALSE(plain.anyOnThreads());
    }
    // Guards the comparison itself: it says something about repeated turns only if the run gets to
    // a third iteration. The text is there to find because the object reports at level 4.
    ASSERT_NE(expectedOut.find("After iteration 3:"), std::string::npos) << expectedOut;
    for (int threads : {2, 3, 7}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " triang " << withTriang);
      ThreadCount count(threads);
      QuietMarginsRun run(withTriang);
      testing::internal::CaptureStdout();
      EXPECT_EQ(run.ready.alg.run(), expectedRc);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOut);
      EXPECT_EQ(std::memcmp(run.ready.alg.scenValues().data(), expectedValues.data(),
                            sizeof(double) * QuietMarginsRun::nmbVars * QuietMarginsRun::nmbScen),
                0);
      // Equal values alone would also come from a run that never left the plain loop. This checks
      // that the threads were really used, and that a single triangular margin keeps all the turns
      // off them.
      EXPECT_EQ(run.anyOnThreads(), !withTriang);
    }
  }
}
