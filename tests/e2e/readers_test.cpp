// The input readers seen through the real binary: exact messages, exit
// status, and no scenario file after a fatal input error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::run;
using test_support::RunResult;
using test_support::TempDir;

// Counts of rows and columns, then the rows. This matrix passes the symmetry, diagonal and range
// checks, so an error in a test using it comes from another file or option.
const char* const identity2 = "2\n2\n1 0\n0 1\n";

// Margin 1 takes 0 and 1, and margin 2 then finds only one parameter before the file ends. A
// missing word gives the bare "[margin 2]", while a malformed one is quoted in the brackets.
TEST(ReadersEndToEndTest, MarginsFileEntryError) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2\nn 0 1\nn 1\n");
  const RunResult result = run(dir, {"10", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "\nERROR: wrong format of datafile tg_margins.txt [margin 2]\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

// Four observations of two variables, stored row by row: column 1 runs from 1 to 4 and column 2 is
// 5 throughout, so only variable 2 has no spread. With -d no tg_ files are written.
TEST(ReadersEndToEndTest, DataVariableWithoutSpread) {
  TempDir dir;
  dir.write("hist.txt", "4\n2\n1 5\n2 5\n3 5\n4 5\n");
  const RunResult result = run(dir, {"10", "-d", "hist.txt", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "\nERROR: all observations of variable 2 in datafile hist.txt are equal!\n");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

// The four probabilities sum to 1, so what is refused is their count against the five scenarios
// asked for, not their sum.
TEST(ReadersEndToEndTest, ProbabilitiesOfAnotherCount) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2 n 0 1 n 0 1");
  dir.write("probs.txt", "4 0.25 0.25 0.25 0.25");
  const RunResult result = run(dir, {"5", "-p", "probs.txt", "-r", "1"});
  EXPECT_EQ(result.status, 1);
  // Searched for within the stream, not compared with the whole of it, so other text around the
  // message does not fail the test.
  EXPECT_NE(result.err.find("ERROR: wrong number of probabilities in file probs.txt!\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

TEST(ReadersEndToEndTest, ProbabilitiesAreNormalisedOnceAndStartValuesWarnEveryTrial) {
  TempDir dir;
  dir.write("tg_corrs.txt", identity2);
  dir.write("tg_margins.txt", "2 n 0 1 n 0 1");
  // These sum to 1.1, which calls for the normalizing warning.
  dir.write("probs.txt", "5 0.2 0.2 0.2 0.2 0.3");
  // Five rows but one column for two variables, so variable 2 has no start values and falls back
  // to the standard initialization.
  dir.write("start.txt", "5\n1\n0.1\n-0.4\n0.9\n-1.2\n0.3\n");
  // Three trials that cannot converge: every margin has the bound 0.
  const RunResult result = run(
      dir, {"5", "-p", "probs.txt", "-s", "start.txt", "-t", "3", "-i", "1", "-m", "0", "-r", "1"});
  // Missing the error bounds is no failure: the run still exits with 0 and writes its scenarios.
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string normalised = "Warning: Probabilities do not sum up to 1 -> normalizing!\n";
  const std::string fewVariables =
      "WARNING: Not enough random variables in file start.txt!\n"
      "         Using a standard initialization for the rest..\n";
  // Position 0 means the warning comes before everything else on the error stream. The next search
  // starts at 1, past that match, and so finds only a repetition.
  EXPECT_EQ(result.err.find(normalised), 0u) << result.err;
  EXPECT_EQ(result.err.find(normalised, 1), std::string::npos) << result.err;
  int warnings = 0;
  // Counts the occurrences by resuming one character after each match; resuming at the match
  // itself would find it again forever.
  for (std::size_t at = result.err.find(fewVariables); at != std::string::npos;
       at = result.err.find(fewVariables, at + 1))
    warnings++;
  EXPECT_EQ(warnings, 3) << result.err;
  // One line more than the five scenarios.
  EXPECT_EQ(test_support::lines(dir.read("out_scen.txt")).size(), 6u);
}

// A target, probability, start or data file whose number is glued to other
// characters, a byte-order mark, a directory, an empty or a false
// correlation matrix.
struct ReaderCase {
  // Becomes the suffix of the test's name once other characters are turned into underscores, so it
  // must stay unique after that change.
  const char* name;
  // A nullptr here or in margins leaves that file unwritten, as the -d rows need; an empty string
  // would instead create an empty file.
  const char* corrs;
  const char* margins;
  std::vector<std::string> extraFiles;  // pairs of name and content
  // Appended to the arguments shared by all rows.
  std::vector<std::string> args;
  std::string message;  // the whole error stream; empty: the run succeeds
};

const char* const margins2 = "2 n 0 1 n 0 1";
// Must be defined above readerCases: both are initialized at start-up in order of definition, and
// the table's rows concatenate this string.
const std::string corrsMessage = "\nERROR: the correlation matrix in tg_corrs.txt ";

const ReaderCase readerCases[] = {
    {"glued parameter",
     identity2,
     "2 n 10 2,5 n 0 1",
     {},
     {},
     "\nERROR: wrong format of datafile tg_margins.txt [margin 1: '2,5' is not a number]\n"},
    {"glued letters",
     identity2,
     "2 n 0 1 n 1xyz 1",
     {},
     {},
     "\nERROR: wrong format of datafile tg_margins.txt [margin 2: '1xyz' is not a number]\n"},
    {"glued correlation",
     "2 2 1 0.5x 0.5 1",
     margins2,
     {},
     {},
     "\nERROR while reading datafile tg_corrs.txt [row 1, column 2: '0.5x' is not a number]\n"},
    {"glued probability",
     identity2,
     margins2,
     {"p.txt", "4 .25 .25 .25 .25;"},
     {"-p", "p.txt"},
     "\nERROR while reading datafile p.txt [value 4: '.25;' is not a number]\n"},
    {"glued start value",
     identity2,
     margins2,
     {"s.txt", "2 2 1 2 3 4e"},
     {"-s", "s.txt"},
     "\nERROR while reading datafile s.txt\n"},
    {"glued start value with exponent",
     identity2,
     margins2,
     {"s.txt", "2 2 1 2 3 4e1e"},
     {"-s", "s.txt"},
     "\nERROR while reading datafile s.txt [row 2, column 2: '4e1e' is not a number]\n"},
    {"glued observation",
     nullptr,
     nullptr,
     {"d.txt", "3 1 1 2 0x3"},
     {"-d", "d.txt"},
     "\nERROR while reading datafile d.txt [row 3, column 1: '0x3' is not a number]\n"},
    {"glued sample value",
     identity2,
     "2 h x.txt n 0 1",
     {"x.txt", "3 1 2 3.5.1"},
     {},
     "\nERROR while reading datafile x.txt [value 3: '3.5.1' is not a number]\n"},
    {"byte-order marks",
     "\xEF\xBB\xBF"
     "2 2 1 0 0 1",
     "\xEF\xBB\xBF"
     "2 n 0 1 h x.txt",
     {"x.txt",
      "\xEF\xBB\xBF"
      "3 1 2 3",
      "p.txt",
      "\xEF\xBB\xBF"
      "4 .25 .25 .25 .25"},
     {"-p", "p.txt"},
     ""},
    {"probabilities file a directory",
     identity2,
     margins2,
     {},
     {"-p", "."},
     "\nERROR: Can not open datafile . - it is a directory\n\n"},
    {"sample file a directory",
     identity2,
     "2 n 0 1 h .",
     {},
     {},
     "\nERROR: Can not open datafile . - it is a directory\n\n"},
    {"data of no variables",
     nullptr,
     nullptr,
     {"d.txt", "2 0"},
     {"-d", "d.txt"},
     "\nERROR: datafile d.txt holds no variables!\n"},
    {"empty correlation matrix",
     "0 0",
     margins2,
     {},
     {},
     "\nERROR - Wrong dimensions of the correlation matrix!\n"},
    {"upper triangle only",
     "2 2 1 0.6 0 1",
     margins2,
     {},
     {},
     corrsMessage + "is not symmetric: entry (1, 2) = 0.6, entry (2, 1) = 0!\n"},
    {"asymmetric beyond 1e-12",
     "2 2 1 0.3 0.300000000002 1",
     margins2,
     {},
     {},
     corrsMessage + "is not symmetric: entry (1, 2) = 0.3, entry (2, 1) = 0.3!\n"},
    {"diagonal of 4",
     "2 2 4 0.3 0.3 4",
     margins2,
     {},
     {},
     corrsMessage + "has entry (1, 1) = 4, not 1!\n"},
    {"one by one holding 7",
     "1 1 7",
     "1 n 0 1",
     {},
     {},
     corrsMessage + "has entry (1, 1) = 7, not 1!\n"},
    {"entry outside [-1, 1]",
     "2 2 1 -1.5 -1.5 1",
     margins2,
     {},
     {},
     corrsMessage + "has entry (1, 2) = -1.5, outside [-1, 1]!\n"},
    // A few ulps of rounding, as other programs write matrices, pass.
    {"diagonal and bounds a few ulps off",
     "2 2 1.0000000000000004 0.5000000000000001 "
     "0.5 0.9999999999999998",
     "2 n 0 1 n 0 1",
     {},
     {"-m", "1"},
     ""},
};

// A word is read no further than the longest one its reader takes (a code
// word 9 characters, a file name 255, a number 1024): a word of 48 MiB is
// refused at once, with the message of its entry, and is never held whole
// (before, a 2 GiB word took 2 GiB). The resident peak is measured by
// /usr/bin/time.
TEST(ReadersEndToEndTest, LongWordsAreReadNoFurtherThanTheLongestTheyAccept) {
  if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time to measure the peak";
  // 50331648 characters, more than the 32 MiB allowed below, so a reader that held the word whole
  // even once would exceed the bound.
  const std::string huge(48 << 20, '7');
  // Exactly 1024 characters with the value 1. One more leading zero keeps the value, so only the
  // length decides between the two limit cases.
  const std::string zeros1024 = std::string(1023, '0') + "1";
  // Ends with the bracket that each message using it opens.
  const std::string tooLong = "a word of more than 1024 characters is not a number]\n";
  // Owns its strings, unlike ReaderCase, because they are put together at run time.
  struct Case {
    const char* name;
    std::string corrs;
    std::string margins;
    std::vector<std::string> extraFiles;
    std::vector<std::string> args;
    std::string message;  // empty: the run succeeds
  };
  // In the first and third cases huge is joined to a letter, so that the code word or the file
  // name itself is the long word. The nine-character code word is still read in full, hence
  // "unknown type" with the word quoted instead of a format error. These copies fill the memory of
  // the test process, not of the measured one.
  const std::vector<Case> cases = {
      {"code word",
       identity2,
       "2 n" + huge + " 0 1 n 0 1",
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [margin 1]\n"},
      {"parameter",
       identity2,
       "2 n 0 1 n " + huge + " 1",
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [margin 2: " + tooLong},
      {"sample file name",
       identity2,
       "2 n 0 1 h x" + huge,
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [margin 2]\n"},
      {"word of a discrete entry",
       identity2,
       "2 n 0 1 d " + huge,
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [margin 2]\n"},
      {"correlation",
       "2 2 1 " + huge + " 0 1",
       "2 n 0 1 n 0 1",
       {},
       {},
       "\nERROR while reading datafile tg_corrs.txt [row 1, column 2: " + tooLong},
      {"count of rows",
       "0" + huge + " 2 1 0 0 1",
       "2 n 0 1 n 0 1",
       {},
       {},
       "\nERROR: Not enough data in datafile tg_corrs.txt\n"},
      {"count of variables",
       identity2,
       huge + " n 0 1 n 0 1",
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [wrong dimension]\n"},
      {"probability",
       identity2,
       "2 n 0 1 n 0 1",
       {"p.txt", "4 0.25 " + huge},
       {"-p", "p.txt"},
       "\nERROR while reading datafile p.txt [value 2: " + tooLong},
      {"starting value",
       identity2,
       "2 n 0 1 n 0 1",
       {"s.txt", "4 2 " + huge},
       {"-s", "s.txt"},
       "\nERROR while reading datafile s.txt [row 1, column 1: " + tooLong},
      // At the limits: the longest number taken, and one character more.
      {"number of 1024 characters", identity2, "2 n 0 1 n 0 " + zeros1024, {}, {}, ""},
      {"number of 1025 characters",
       identity2,
       "2 n 0 1 n 0 0" + zeros1024,
       {},
       {},
       "\nERROR: wrong format of datafile tg_margins.txt [margin 2: " + tooLong},
      {"code word of 9 characters",
       identity2,
       "2 n 0 1 qwertyuio 0 1",
       {},
       {},
       "\nERROR: unknown type of marginal distribution: 'qwertyuio'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no scenario file or peak.txt of an earlier one can be
    // mistaken for this one's.
    TempDir dir;
    dir.write("tg_corrs.txt", c.corrs);
    dir.write("tg_margins.txt", c.margins);
    e2e::writeFiles(dir, c.extraFiles);
    // The shell takes the word after its script as $0, here the binary, and the rest as "$@". The
    // -o option sends the peak to a file, keeping it out of the error stream, which is compared
    // exactly.
    std::vector<std::string> args = {
        "-c",          "exec /usr/bin/time -f %M -o peak.txt \"$0\" \"$@\"",
        QELGEN_BINARY, "4",
        "-r",          "3",
        "-l",          "0",
        "-t",          "1",
        "-i",          "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = test_support::runProgram("/bin/sh", args, dir.path());
    EXPECT_EQ(result.err, c.message);
    // /usr/bin/time passes on the exit status of the program it ran.
    EXPECT_EQ(result.status, c.message.empty() ? 0 : 1);
    EXPECT_EQ(dir.exists("out_scen.txt"), c.message.empty());
#ifndef QELGEN_SANITIZED_BINARY  // whose run-time alone takes more
    // After a failing run the report has a line about the exit status before the figure, so the
    // figure is taken from the last line.
    const std::vector<std::string> report = test_support::lines(dir.read("peak.txt"));
    // Fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(report.empty());
    EXPECT_LT(std::stod(report.back()), 32 * 1024) << "KiB resident";
#endif
  }
}

class ReaderMessages : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderMessages, RefuseWithTheirExactTextOrRun) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  if (c.corrs != nullptr) dir.write("tg_corrs.txt", c.corrs);
  if (c.margins != nullptr) dir.write("tg_margins.txt", c.margins);
  e2e::writeFiles(dir, c.extraFiles);
  // Four scenarios, matching the four values in the p.txt rows; one trial of two iterations keeps
  // each run short.
  std::vector<std::string> args = {"4", "-r", "3", "-l", "0", "-t", "1", "-i", "2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult result = run(dir, args);
  // For a run that succeeds the error stream is only shown on failure, not required to be empty.
  if (c.message.empty()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dir.exists("out_scen.txt"));
    return;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, c.message);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

// GoogleTest accepts only letters, digits and underscores here: "entry outside [-1, 1]" becomes
// "entry_outside___1__1_".
INSTANTIATE_TEST_SUITE_P(Files, ReaderMessages, ::testing::ValuesIn(readerCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& caseInfo) {
                           std::string name;
                           for (const char* p = caseInfo.param.name; *p != '\0'; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
