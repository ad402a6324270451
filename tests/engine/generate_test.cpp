// The whole run through the library, in this process: a seeded run gives
// the recorded run of the binary, and the output file's checks come before
// the trials.
#include "engine/generate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "engine/reader_fixture.hpp"
#include "support/failure_expect.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path examples(QELGEN_EXAMPLES);
const fs::path golden = examples / ".." / "tests" / "golden" / "expected";

class GenerateTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    for (const char* name : {"tg_margins.txt", "tg_corrs.txt"})
      dir.write(name, test_support::readFile((examples / "moments" / name).string()));
  }
};

std::string withoutTime(const std::string& out) {
  return std::regex_replace(out, std::regex(" in [^ ]+ seconds\\.\n"), " in <time> seconds.\n");
}

}  // namespace

TEST_F(GenerateTest, SeededRunIsTheRecordedRunOfTheProgram) {
  // As "qelgen 100 -r 7" (golden case moments-l2).
  runOptions = RunOptions();
  runOptions.nmbScen = 100;
  runOptions.rSeed = 7;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunOutcome outcome = generateScenarios(runOptions);
  outcome.output.commit(outcome.scenarios, true, false);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  const fs::path expected = golden / "moments-l2";
  EXPECT_EQ(withoutTime(out), test_support::readFile((expected / "stdout").string()));
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.read("out_scen.txt"), test_support::readFile((expected / "out_scen.txt").string()));
  EXPECT_EQ(outcome.verdict, (RunResult{RunEnd::converged, 2}));
  EXPECT_EQ(outcome.trials, 1);
  EXPECT_EQ(outcome.scenarios.rows(), 100);
  EXPECT_EQ(outcome.scenarios.columns(), 4);
  EXPECT_GE(outcome.seconds, 0);
}

TEST_F(GenerateTest, OutputFileIsCheckedAfterTheTargetsAndBeforeTheTrials) {
  struct Case {
    const char* oFile;
    std::string err;
  };
  const Case cases[] = {
      {"tg_corrs.txt",
       "\nERROR: The output file tg_corrs.txt is the same file as the input file tg_corrs.txt!\n"},
      {"missing/out.txt",
       "\nERROR: Can not open output file missing/out.txt\nNo such file or directory\n"},
  };
  const std::string corrs = dir.read("tg_corrs.txt");
  for (const Case& c : cases) {
    runOptions = RunOptions();
    runOptions.nmbScen = 100;
    runOptions.rSeed = 7;
    runOptions.levOut = 3;
    runOptions.oFile = c.oFile;
    const test_support::FailureOutcome outcome =
        test_support::runToFailure([&] { generateScenarios(runOptions); });
    EXPECT_TRUE(outcome.failed) << c.oFile;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "QEL algorithm: generating 100 scenarios for 4 random variables.\n");
    EXPECT_EQ(dir.read("tg_corrs.txt"), corrs);
    EXPECT_FALSE(dir.exists("out_scen.txt"));
  }
}
