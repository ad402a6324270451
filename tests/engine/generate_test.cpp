// The whole run through the library, in this process: a seeded run gives
// the recorded run of the binary, the output file's checks come before the
// trials, and two runs at once share nothing.
#include "engine/generate.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/reader_fixture.hpp"
#include "engine/run_plan.hpp"
#include "numerics/npy_file.hpp"
#include "support/failure_expect.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path examples(QELGEN_EXAMPLES);
// Built from examples, so it must stay below it: objects of one source file are initialized in the
// order they are defined.
const fs::path golden = examples / ".." / "tests" / "golden" / "expected";

class GenerateTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // These are the names that default options read, so the tests need not set any input name.
    for (const char* name : {"tg_margins.txt", "tg_corrs.txt"})
      dir.write(name, test_support::readFile((examples / "moments" / name).string()));
  }
};

std::string withoutTime(const std::string& out) {
  // The elapsed time differs from run to run, so " in 0.02 seconds." becomes " in <time>
  // seconds.", the form in which the recorded output holds it.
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
  // The commit belongs inside the capture, so that anything it prints is compared too, and it must
  // come before out_scen.txt is read back.
  outcome.output.commit(outcome.scenarios, true, false);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  const fs::path expected = golden / "moments-l2";
  EXPECT_EQ(withoutTime(out), test_support::readFile((expected / "stdout").string()));
  EXPECT_EQ(err, "");
  EXPECT_EQ(dir.read("out_scen.txt"), test_support::readFile((expected / "out_scen.txt").string()));
  EXPECT_EQ(outcome.verdict, (RunResult{RunEnd::converged, 2}));
  EXPECT_EQ(outcome.trials, 1);
  // One row per scenario and one column per variable, the other way round from the data matrix
  // that targets are estimated from.
  EXPECT_EQ(outcome.scenarios.rows(), 100);
  EXPECT_EQ(outcome.scenarios.columns(), 4);
  // The time has no fixed value, so only its sign can be checked.
  EXPECT_GE(outcome.seconds, 0);
}

TEST_F(GenerateTest, OutputFileIsCheckedAfterTheTargetsAndBeforeTheTrials) {
  struct Case {
    const char* oFile;
    std::string err;
  };
  // The first output name would overwrite an input of the run; the second lies in a directory that
  // does not exist.
  const Case cases[] = {
      {"tg_corrs.txt",
       "\nERROR: The output file tg_corrs.txt is the same file as the input file tg_corrs.txt!\n"},
      {"missing/out.txt",
       "\nERROR: Can not open output file missing/out.txt\nNo such file or directory\n"},
  };
  const std::string corrs = dir.read("tg_corrs.txt");
  for (const Case& c : cases) {
    // Starts each round from the defaults, so nothing set by the fixture or by an earlier case
    // carries over.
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
    // This line proves the moment of the check: the 4 variables are known, so the targets have
    // been read, and no report of a trial follows.
    EXPECT_EQ(outcome.out, "QEL algorithm: generating 100 scenarios for 4 random variables.\n");
    // The refused run must leave the input it was told to write to byte for byte as it was.
    EXPECT_EQ(dir.read("tg_corrs.txt"), corrs);
    EXPECT_FALSE(dir.exists("out_scen.txt"));
  }
}

TEST(RunPlanTest, ResolvesTheStartFileAndTheInputsOnce) {
  struct Case {
    const char* name;
    bool useData;
    const char* sFile;
    const char* startFile;
    bool discreteStart;
    std::vector<std::string> inputs;  // with one sample file named by the margins
  };
  // A start file given by the user wins; without one the data road starts from its data file, and
  // target files leave the name empty with a discrete start. The inputs list the start file last,
  // so "d" appears twice on the data road, and an empty name keeps its place.
  const Case cases[] = {
      {"target files", false, "", "", true, {"tg_corrs.txt", "x.txt", "tg_margins.txt", "p", ""}},
      {"target files and start values",
       false,
       "s",
       "s",
       false,
       {"tg_corrs.txt", "x.txt", "tg_margins.txt", "p", "s"}},
      {"data road", true, "", "d", false, {"d", "x.txt", "p", "d"}},
      {"data road and start values", true, "s", "s", false, {"d", "x.txt", "p", "s"}},
  };
  for (const Case& c : cases) {
    RunOptions runOptions;
    runOptions.useData = c.useData;
    runOptions.dFile = c.useData ? "d" : "";
    runOptions.pFile = "p";
    runOptions.sFile = c.sFile;
    const RunPlan plan = planRun(runOptions);
    EXPECT_STREQ(plan.startFile, c.startFile) << c.name;
    EXPECT_EQ(plan.dataStartsTrials, c.useData && c.sFile[0] == '\0') << c.name;
    EXPECT_EQ(plan.discreteStart, c.discreteStart) << c.name;
    EXPECT_EQ(plan.inputs({"x.txt"}), c.inputs) << c.name;
    // The options themselves are left as given.
    EXPECT_STREQ(runOptions.sFile, c.sFile) << c.name;
  }
}

// Two different runs of one process at once, each on a thread of its own:
// one from the target files with a sample file, one on the data road that
// writes its scenarios in .npy as well. Each writes the bytes it writes alone, whichever of them
// draws, reads or allocates first.
class TwoRunsTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    for (const char* name : {"tg_margins.txt", "tg_corrs.txt", "sample.txt"})
      dir.write(name, test_support::readFile((examples / "mixed" / name).string()));
    dir.write("data.txt", test_support::readFile((examples / "replicate" / "data.txt").string()));
    // Both runs work in one directory, so their output names must differ, or one would overwrite
    // the other's result.
    fromTargets.nmbScen = 200;
    fromTargets.rSeed = 7;
    fromTargets.levOut = 0;
    fromTargets.oFile = "targets.txt";
    onData.nmbScen = 40;
    onData.rSeed = 11;
    onData.levOut = 0;
    onData.trials = 3;
    onData.useData = true;
    onData.dFile = "data.txt";
    onData.oFile = "data-scen.txt";
    onData.bFile = "data-scen.npy";
  }

  // The files a run writes, by name.
  static std::vector<std::string> filesOf(const RunOptions& runOptions) {
    std::vector<std::string> names{runOptions.oFile};
    // An empty bFile means that the run writes no .npy file.
    if (runOptions.bFile[0] != '\0') names.emplace_back(runOptions.bFile);
    return names;
  }

  // Runs and writes its files; what it threw is kept in failure.
  static void runAndWrite(const RunOptions& runOptions, std::exception_ptr& failure) {
    // An exception that leaves a thread's function ends the whole process, so it is stored for the
    // caller to test after the join. Success leaves failure untouched, hence it must be null on
    // entry.
    try {
      RunOutcome outcome = generateScenarios(runOptions);
      if (outcome.npyOutput)
        outcome.npyOutput->commit([&](int fd) { return writeNpyLayout(fd, outcome.scenarios); });
      outcome.output.commit(outcome.scenarios, true, false);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  std::vector<std::string> writtenBy(const RunOptions& run) {
    std::vector<std::string> contents;
    for (const std::string& name : filesOf(run)) {
      contents.push_back(dir.read(name));
      // Removing the file after reading makes the next run write it anew; otherwise a run that
      // wrote nothing would pass on the bytes left from before.
      std::filesystem::remove(dir.file(name));
    }
    return contents;
  }

  RunOptions fromTargets;
  RunOptions onData;
};

TEST_F(TwoRunsTest, EachRunWritesWhatItWritesAlone) {
  std::exception_ptr failure;
  runAndWrite(fromTargets, failure);
  ASSERT_FALSE(failure);
  const std::vector<std::string> targetsAlone = writtenBy(fromTargets);
  runAndWrite(onData, failure);
  ASSERT_FALSE(failure);
  const std::vector<std::string> dataAlone = writtenBy(onData);
  // Equal results would hide a mix-up between the two runs, so the scenarios must differ for the
  // comparison below to mean anything.
  ASSERT_NE(targetsAlone[0], dataAlone[0]);

  // One pointer per thread, since both may store a failure at the same moment.
  std::exception_ptr targetsFailure;
  std::exception_ptr dataFailure;
  std::thread targets([&] { runAndWrite(fromTargets, targetsFailure); });
  std::thread data([&] { runAndWrite(onData, dataFailure); });
  // Both joins come before the assertions: a failed assertion returns from the test, and
  // destroying a thread not yet joined would terminate the process. The files are complete only
  // from here on.
  targets.join();
  data.join();
  ASSERT_FALSE(targetsFailure);
  ASSERT_FALSE(dataFailure);
  EXPECT_EQ(writtenBy(fromTargets), targetsAlone);
  EXPECT_EQ(writtenBy(onData), dataAlone);
}
