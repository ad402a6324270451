// Faulty inputs and outputs seen through the real binary: every one ends with
// its message and exit status 1 (never a signal), and leaves no scenario file
// behind; inputs at the edge of validity run and write a complete file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::corrs2;
using e2e::expectCompleteOutput;
using e2e::margins2;
using e2e::run;
using test_support::RunResult;
using test_support::TempDir;

// A short run: 10 scenarios, a fixed seed, no reports.
const std::vector<std::string> quick = {"10", "-r", "3", "-l", "0", "-t", "2", "-i", "5"};

// The extra arguments go after the fixed ones, so the scenario count stays first and is 10.
// Probability files in the valid cases therefore hold ten values.
std::vector<std::string> withArgs(std::vector<std::string> more) {
  std::vector<std::string> args = quick;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Messages we choose ourselves begin "ERROR", after any empty lines.
bool beginsWithError(const std::string& text) {
  // Empty text, or text of newlines alone, gives npos and counts as no message. Text shorter than
  // five characters after the newlines simply compares unequal.
  const std::size_t start = text.find_first_not_of('\n');
  return start != std::string::npos && text.compare(start, 5, "ERROR") == 0;
}

// The last check looks at the default output name. For a run given another name with -o it shows
// just that no default file appeared beside it.
void expectFailure(const RunResult& result, const TempDir& dir, const std::string& context) {
  EXPECT_EQ(result.status, 1) << context << "\n" << result.err;
  EXPECT_TRUE(beginsWithError(result.err)) << context << "\n" << result.err;
  EXPECT_FALSE(dir.exists("out_scen.txt")) << context;
}

// One faulty input: the files of the run, the extra arguments and the exact
// message on the error stream (empty: any message beginning "ERROR").
struct FaultCase {
  const char* name;
  // On the data road (-d) both target files are left null, which also shows that such a run does
  // not ask for them.
  const char* corrs;                    // null: no such file
  const char* margins;                  // null: no such file
  std::vector<std::string> extraFiles;  // pairs of name and content
  std::vector<std::string> args;
  // Compared with the whole error stream, newlines included, so a second message or a missing
  // blank line fails the case.
  std::string message;
};

// A fresh directory per case keeps the files of one case from feeding the next. An absent message
// still leaves the three checks of expectFailure in force.
void runCases(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.corrs != nullptr) dir.write("tg_corrs.txt", c.corrs);
    if (c.margins != nullptr) dir.write("tg_margins.txt", c.margins);
    e2e::writeFiles(dir, c.extraFiles);
    const RunResult result = run(dir, withArgs(c.args));
    expectFailure(result, dir, c.name);
    if (!c.message.empty()) {
      EXPECT_EQ(result.err, c.message);
    }
  }
}

// The length is given because the text holds zero bytes, at the first of which the plain
// constructor would stop. The first escape stands in a literal of its own because the E after it
// is a hexadecimal digit and would be taken into the escape.
const std::string garbage(
    "\x7f"
    "ELF\x02\x01\x01\0\0\0\xff\xfe\x80 3 \x01\x02\0",
    19);

}  // namespace

// The name of the sample file comes from inside the margins file ("h sample.txt"), the other names
// from the defaults or the arguments. The message must carry the name just as it was given.
TEST(FaultsTest, MissingInputFiles) {
  const std::string cannotOpen = "\nERROR: Can not open datafile ";
  runCases({
      {"no correlations", nullptr, margins2, {}, {}, cannotOpen + "tg_corrs.txt\n\n"},
      {"no margins", corrs2, nullptr, {}, {}, cannotOpen + "tg_margins.txt\n\n"},
      {"no probabilities", corrs2, margins2, {}, {"-p", "p.txt"}, cannotOpen + "p.txt\n\n"},
      {"no start values", corrs2, margins2, {}, {"-s", "s.txt"}, cannotOpen + "s.txt\n\n"},
      {"no data", nullptr, nullptr, {}, {"-d", "d.txt"}, cannotOpen + "d.txt\n\n"},
      {"no sample", corrs2, "2 n 0 1 h sample.txt", {}, {}, cannotOpen + "sample.txt\n\n"},
  });
}

// An empty margins file is reported as a wrong dimension, unlike the other five, which are
// reported as not having enough data.
TEST(FaultsTest, EmptyInputFiles) {
  const std::string notEnough = "\nERROR: Not enough data in datafile ";
  runCases({
      {"correlations", "", margins2, {}, {}, notEnough + "tg_corrs.txt\n"},
      {"margins",
       corrs2,
       "",
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [wrong dimension]\n"},
      {"probabilities", corrs2, margins2, {"p.txt", ""}, {"-p", "p.txt"}, notEnough + "p.txt\n"},
      {"start values", corrs2, margins2, {"s.txt", ""}, {"-s", "s.txt"}, notEnough + "s.txt\n"},
      {"data", nullptr, nullptr, {"d.txt", ""}, {"-d", "d.txt"}, notEnough + "d.txt\n"},
      {"sample", corrs2, "2 n 0 1 h e.txt", {"e.txt", ""}, {}, notEnough + "e.txt\n"},
  });
}

TEST(FaultsTest, DirectoriesAndBinaryGarbageInPlaceOfInputFiles) {
  // Each input in turn is a directory, then binary garbage.
  struct Role {
    const char* name;
    const char* file;
    std::vector<std::string> args;
  };
  // The sample needs no argument, since the margins file written below names it.
  const std::vector<Role> roles = {
      {"correlations", "tg_corrs.txt", {}},        {"margins", "tg_margins.txt", {}},
      {"probabilities", "p.txt", {"-p", "p.txt"}}, {"start values", "s.txt", {"-s", "s.txt"}},
      {"data", "d.txt", {"-d", "d.txt"}},          {"sample", "sample.txt", {}},
  };
  for (const Role& role : roles) {
    for (const bool directory : {true, false}) {
      SCOPED_TRACE(std::string(role.name) + (directory ? " as a directory" : " as garbage"));
      TempDir dir;
      // A valid set is written first and then one file of it is replaced, so the failure can come
      // from that file alone. For p.txt, s.txt and d.txt there is nothing to remove yet; for the
      // others the removal must come first, as mkdir fails on an existing name.
      dir.write("tg_corrs.txt", corrs2);
      dir.write("tg_margins.txt", "2 n 0 1 h sample.txt");
      dir.write("sample.txt", "4 1 2 3 5");
      std::remove(dir.file(role.file).c_str());
      if (directory) {
        ASSERT_EQ(mkdir(dir.file(role.file).c_str(), 0755), 0);
      } else {
        dir.write(role.file, garbage);
      }
      expectFailure(run(dir, withArgs(role.args)), dir, role.name);
    }
  }
}

TEST(FaultsTest, NotNumbersAndCountsOutOfRange) {
  const std::string readingCorrs = "\nERROR while reading datafile tg_corrs.txt\n";
  const std::string wrongDimension =
      "\nERROR: wrong format of datafile tg_margins.txt [wrong dimension]\n";
  // The number of the margin, counted from 1, and the closing bracket are added in the cases: a
  // nan in the first margin ends in "1]", an inf in the second in "2]".
  const std::string entry = "\nERROR: wrong format of datafile tg_margins.txt [margin ";
  // Several counts are chosen to look right after faulty arithmetic. 4294967298 is 2^32 + 2, so
  // cut to 32 bits it becomes 2 and fits the rest of the file. The counts -2 and -2 have the
  // product 4, which is the number of values that follow. 300000 times 300000 is 90000000000,
  // beyond a 32-bit int.
  runCases({
      {"nan correlation", "2 2 1 nan nan 1", margins2, {}, {}, readingCorrs},
      {"inf correlation", "2 2 1 inf 0 1", margins2, {}, {}, readingCorrs},
      {"overflowing correlation", "2 2 1 1e999 0 1", margins2, {}, {}, readingCorrs},
      {"nan parameter", corrs2, "2 n nan 1 n 0 1", {}, {}, entry + "1]\n"},
      {"inf parameter", corrs2, "2 n 0 1 n 0 inf", {}, {}, entry + "2]\n"},
      {"nan probability",
       corrs2,
       margins2,
       {"p.txt", "10 0.1 0.1 nan 0.1 0.1 0.1 0.1 0.1 0.1 0.1"},
       {"-p", "p.txt"},
       "\nERROR while reading datafile p.txt\n"},
      {"negative margins count", corrs2, "-2 n 0 1 n 0 1", {}, {}, wrongDimension},
      {"huge margins count", corrs2, "99999999999 n 0 1 n 0 1", {}, {}, wrongDimension},
      {"negative correlation counts", "-2 -2 1 0 0 1", margins2, {}, {}, ""},
      {"huge correlation counts", "99999999 99999999 1 0 0 1", margins2, {}, {}, ""},
      {"count beyond int", "4294967298 2 1 0 0 1", margins2, {}, {}, ""},
      {"negative probability count",
       corrs2,
       margins2,
       {"p.txt", "-10 0.5 0.5"},
       {"-p", "p.txt"},
       ""},
      {"huge probability count",
       corrs2,
       margins2,
       {"p.txt", "2000000000 0.5 0.5"},
       {"-p", "p.txt"},
       ""},
      {"negative start-value counts", corrs2, margins2, {"s.txt", "-3 2 1 2"}, {"-s", "s.txt"}, ""},
      {"huge data counts", nullptr, nullptr, {"d.txt", "300000 300000 1 2"}, {"-d", "d.txt"}, ""},
      {"negative sample count", corrs2, "2 n 0 1 h x.txt", {"x.txt", "-4 1 2"}, {}, ""},
  });
}

TEST(FaultsTest, ParametersBeyondTheEdgeOfValidity) {
  // Each case should fail for one reason. The probabilities with -0.1 still add up to 1, so the
  // sign alone is at fault. The triangle from -1e308 to 1e308 has finite ends, but its width of
  // 2e308 is beyond the largest double, about 1.8e308. A log-normal with 800 overflows because
  // exp(800) does. The matrix 1 2 2 1 has determinant 1 - 4 = -3, and the one of ones has
  // determinant 0.
  runCases({
      {"normal without spread", corrs2, "2 n 0 0 n 0 1", {}, {}, ""},
      {"normal with negative spread", corrs2, "2 n 0 -1 n 0 1", {}, {}, ""},
      {"log-normal without spread", corrs2, "2 l 0 0 n 0 1", {}, {}, ""},
      {"log-normal overflowing", corrs2, "2 l 800 1 n 0 1", {}, {}, ""},
      {"triangle of one point", corrs2, "2 t 1 1 1 n 0 1", {}, {}, ""},
      {"triangle mode outside", corrs2, "2 t 0 5 6 n 0 1", {}, {}, ""},
      {"triangle spread overflowing", corrs2, "2 t -1e308 1e308 0 n 0 1", {}, {}, ""},
      {"beta shape 0", corrs2, "2 b 0 3 n 0 1", {}, {}, ""},
      {"beta negative shape", corrs2, "2 b 2 -1 n 0 1", {}, {}, ""},
      {"beta empty interval", corrs2, "2 bs 2 3 1 1 n 0 1", {}, {}, ""},
      {"beta shapes both huge", corrs2, "2 b 1e9 1e9 n 0 1", {}, {}, ""},
      {"beta with one shape beyond 1e15",
       corrs2,
       "2 b 3 1e20 n 0 1",
       {},
       {},
       "\nERROR: invalid parameters of margin 1: alpha and beta must not exceed 1e15\n"},
      {"sample of one value", corrs2, "2 h x.txt n 0 1", {"x.txt", "1 5"}, {}, ""},
      {"sample of equal values", corrs2, "2 h x.txt n 0 1", {"x.txt", "3 5 5 5"}, {}, ""},
      {"sample spread overflowing", corrs2, "2 h x.txt n 0 1", {"x.txt", "2 -1e308 1e308"}, {}, ""},
      {"data spread overflowing",
       nullptr,
       nullptr,
       {"d.txt", "3 2 1e308 1 -1e308 2 0 3"},
       {"-d", "d.txt"},
       ""},
      {"negative probability",
       corrs2,
       margins2,
       {"p.txt", "10 -0.1 0.3 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1"},
       {"-p", "p.txt"},
       ""},
      {"probabilities all 0",
       corrs2,
       margins2,
       {"p.txt", "10 0 0 0 0 0 0 0 0 0 0"},
       {"-p", "p.txt"},
       ""},
      {"correlation 1 between different variables", "2 2 1 1 1 1", margins2, {}, {}, ""},
      {"correlation matrix not positive definite", "2 2 1 2 2 1", margins2, {}, {}, ""},
  });
}

TEST(FaultsTest, ParametersAtTheEdgeOfValidityRun) {
  struct EdgeCase {
    const char* name;
    const char* margins;
    std::vector<std::string> extraFiles;
    std::vector<std::string> args;
  };
  // These are the near side of limits tested above: beta shapes of 1e8 both run where 1e9 both
  // fail, and 3 with 1e15 runs where 3 with 1e20 fails. A single probability of 0 is accepted as
  // long as others are positive; here the ten add up to 1.
  const std::vector<EdgeCase> cases = {
      {"triangle with the mode at its minimum", "2 t 0 5 0 n 0 1", {}, {}},
      {"triangle with the mode at its maximum", "2 t 0 5 5 n 0 1", {}, {}},
      {"beta with tiny shapes", "2 b 0.001 0.001 n 0 1", {}, {}},
      {"beta with the largest shapes", "2 b 1e8 1e8 n 0 1", {}, {}},
      {"beta with one shape at its largest", "2 b 3 1e15 n 0 1", {}, {}},
      {"sample of two values", "2 h x.txt n 0 1", {"x.txt", "2 -1 1"}, {}},
      {"a probability of 0",
       "2 n 0 1 n 5 2",
       {"p.txt", "10 0 0.2 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1"},
       {"-p", "p.txt"}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", c.margins);
    e2e::writeFiles(dir, c.extraFiles);
    const RunResult result = run(dir, withArgs(c.args));
    EXPECT_EQ(result.status, 0) << result.err;
    // Status 0 is not enough at the edge: a nan or inf in the file would also show here, as would
    // a short row.
    expectCompleteOutput(dir, 10, 2);
  }
}

TEST(FaultsTest, NumberOfScenariosAtAndBelowTheEdge) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  // Three scenarios are one too few, four the smallest number that runs.
  RunResult result = run(dir, {"3", "-r", "3", "-l", "0"});
  EXPECT_EQ(result.status, 1);
  // This message is looked for on the standard output, not the error stream, so expectFailure can
  // not be used. Searching backwards from position 0 tests whether the text begins with it;
  // further text may follow.
  EXPECT_EQ(result.out.rfind("\nERROR: Wrong number of scenarios\n", 0), 0u) << result.out;
  EXPECT_FALSE(dir.exists("out_scen.txt"));

  // The same directory serves again, so the check that no file was left had to come before this
  // run.
  result = run(dir, {"4", "-r", "3", "-l", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  expectCompleteOutput(dir, 4, 2);
}

// Output files that can not be written: the message, status 1, and nothing
// that could pass for a complete scenario file.
TEST(FaultsTest, OutputFileThatCanNotBeOpened) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  dir.write("plain.txt", "a regular file");
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  // The message, then the system's reason on a line of its own.
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {"missing/out.txt", "No such file or directory"},
      {"plain.txt/out.txt", "Not a directory"},
      {"folder", "Is a directory"},
      {std::string(256, 'x'), "File name too long"},
      {"/dev/fd/250", "Bad file descriptor"},  // a descriptor that is not open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run(dir, withArgs({"-o", c.name}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nERROR: Can not open output file " + c.name + "\n" + c.reason + "\n");
  }
  // The path plain.txt/out.txt led through this file, which must keep its content.
  EXPECT_EQ(dir.read("plain.txt"), "a regular file");
}

// An output file that is one of the run's inputs, under its own name or
// another (a symbolic or a hard link), is refused before the run begins: the
// input stays as it was and nothing else is written.
TEST(FaultsTest, OutputFileThatIsAnInputIsRefused) {
  struct Role {
    const char* name;
    // This is the name the message must give for the input, even where the output reaches the same
    // file by another name.
    const char* file;  // the input
    const char* output;
    std::vector<std::string> args;
  };
  // Comparing names would catch the first rows but not the last three, where latest.txt,
  // second.txt and ./p.txt lead to files known to the run under other names. Where d.txt is given
  // twice, the message is still expected once.
  const std::vector<Role> roles = {
      {"correlations", "tg_corrs.txt", "tg_corrs.txt", {}},
      {"margins", "tg_margins.txt", "tg_margins.txt", {}},
      {"sample", "sample.txt", "sample.txt", {}},
      {"probabilities", "p.txt", "p.txt", {"-p", "p.txt"}},
      {"start values", "s.txt", "s.txt", {"-s", "s.txt"}},
      {"data", "d.txt", "d.txt", {"-d", "d.txt"}},
      {"data, given again as start values", "d.txt", "d.txt", {"-d", "d.txt", "-s", "d.txt"}},
      {"margins through a symbolic link", "tg_margins.txt", "latest.txt", {}},
      {"correlations through a hard link", "tg_corrs.txt", "second.txt", {}},
      {"probabilities through a path of their own", "p.txt", "./p.txt", {"-p", "p.txt"}},
  };
  for (const Role& role : roles) {
    SCOPED_TRACE(role.name);
    TempDir dir;
    // Every role gets the same files, whether its run reads them or not, so the count of names at
    // the end is the same for all.
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", "2 n 0 1 h sample.txt");
    dir.write("sample.txt", "4 1 2 3 5");
    dir.write("p.txt", "10 .1 .1 .1 .1 .1 .1 .1 .1 .1 .1");
    dir.write("s.txt", "3 2 1 2 3 4 5 6");
    dir.write("d.txt", "12 2 1 2 2 1 3 5 4 3 5 6 6 4 7 9 8 7 9 8 1 5 2 7 3 1");
    // The target of the symbolic link is relative and is resolved from the directory that holds
    // the link, so it needs no path. The hard link is made with full paths, because the test
    // itself does not run inside that directory.
    ASSERT_EQ(symlink("tg_margins.txt", dir.file("latest.txt").c_str()), 0);
    ASSERT_EQ(link(dir.file("tg_corrs.txt").c_str(), dir.file("second.txt").c_str()), 0);
    // Read before the run, since a run that opened its output for writing would already have
    // emptied the input.
    const std::string before = dir.read(role.file);
    std::vector<std::string> args = role.args;
    args.insert(args.end(), {"-o", role.output});
    const RunResult result = run(dir, withArgs(args));
    expectFailure(result, dir, role.name);
    EXPECT_EQ(result.err, std::string("\nERROR: The output file ") + role.output +
                              " is the same file as the input file " + role.file + "!\n");
    EXPECT_EQ(dir.read(role.file), before);
    // Links count as names of their own: six files, one symbolic and one hard link make eight. A
    // temporary file left behind would make nine, a lost input seven.
    std::size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      names++;
    }
    EXPECT_EQ(names, 8u) << "a file was left behind";
  }
}

TEST(FaultsTest, TargetFilesThatTheRunDoesNotReadMayBeTheOutput) {
  // On the data road the target files are no inputs.
  TempDir dir;
  // This text is no valid target file, so a run that read it would fail; status 0 shows that it
  // was not read.
  dir.write("tg_margins.txt", "an old file");
  dir.write("d.txt", "12 2 1 2 2 1 3 5 4 3 5 6 6 4 7 9 8 7 9 8 1 5 2 7 3 1");
  const RunResult result = run(dir, withArgs({"-d", "d.txt", "-o", "tg_margins.txt"}));
  EXPECT_EQ(result.status, 0) << result.err;
  // The count line and ten scenarios make 11 lines, so the old text was replaced.
  EXPECT_EQ(test_support::lines(dir.read("tg_margins.txt")).size(), 11u);
}

TEST(FaultsTest, OutputOnAFullDeviceIsReportedAndTheDeviceLeftAlone) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  // On Linux this device opens normally and refuses every write for lack of space, so the failure
  // comes while writing, not at opening.
  const RunResult result = run(dir, withArgs({"-o", "/dev/full"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "\nERROR while writing output file /dev/full\nNo space left on device\n");
  struct stat info;
  // Cleaning up after a failed write must not remove the device or put a regular file in its
  // place; the name must still lead to a character device.
  ASSERT_EQ(stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// Writing that fails part-way (here at the file size limit) leaves no
// half-written file: the old file of the name stays as it was.
TEST(FaultsTest, HalfWrittenOutputFileLeavesTheOldFile) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  dir.write("out_scen.txt", "an old scenario file");
  // The error stream goes to a directory of its own, apart from the run's files.
  TempDir capture;
  // The size limit, the ignored signal and the working directory belong to a whole process, so
  // they are set in a child and do not touch the other tests. They stay in force when the child
  // becomes the program.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes beyond 200 bytes fail (with the signal ignored) instead of
    // killing the process.
    const struct rlimit limit = {200, 200};
    // Without this, crossing the limit would kill the program by signal; ignored, the write fails
    // with an error the program can report.
    signal(SIGXFSZ, SIG_IGN);
    // Status 127 marks a failed setup, distinct from the 1 expected of the program. _exit leaves
    // without running the exit handlers or flushing the buffers copied from the test process.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    // The limit holds for this file too, but the expected message is well under 200 bytes.
    if (freopen(capture.file("err").c_str(), "w", stderr) == nullptr) _exit(127);
    // Five hundred lines of two values need at least 2000 bytes, far beyond the limit. execl
    // returns only when it fails, so the line after it is reached just then. The cast makes the
    // end mark a pointer, which a variable argument list does not do by itself.
    execl(QELGEN_BINARY, QELGEN_BINARY, "500", "-r", "3", "-l", "0", "-t", "1", "-i", "2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended by itself; death by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(capture.read("err"),
            "\nERROR while writing output file out_scen.txt\nFile too large\n");
  EXPECT_EQ(dir.read("out_scen.txt"), "an old scenario file");
}

// Every prefix of a small valid target file either runs or ends with an
// ERROR message; a crash or signal would show as status -1.
TEST(FaultsTest, TargetFilesTruncatedAtEveryPosition) {
  const std::string corrs = "3\n3\n1 0.3 0\n0.3 1 0.2\n0 0.2 1\n";
  const std::string margins = "3\nm 0 1 0.5 4\nn 10 2\ntx 0 5 1\n";
  for (const bool truncateMargins : {true, false}) {
    const std::string& whole = truncateMargins ? margins : corrs;
    // The length starts at 0, the empty file, and stops one short of the whole. The other file
    // stays complete, so what happens depends on the cut one.
    for (std::size_t length = 0; length < whole.size(); length++) {
      const std::string prefix = whole.substr(0, length);
      SCOPED_TRACE((truncateMargins ? "tg_margins.txt: \"" : "tg_corrs.txt: \"") + prefix + "\"");
      TempDir dir;
      dir.write("tg_corrs.txt", truncateMargins ? corrs : prefix);
      dir.write("tg_margins.txt", truncateMargins ? prefix : margins);
      const RunResult result = run(dir, quick);
      // Both endings are allowed because some cuts still leave a usable file: without its final
      // newline the text holds all its values. A run that claims success must then deliver the
      // full ten rows of three values.
      if (result.status == 0) {
        expectCompleteOutput(dir, 10, 3);
      } else {
        expectFailure(result, dir, "truncated");
      }
    }
  }
}
