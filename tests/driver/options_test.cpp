// The command line: parseOptions, the usage text and the help text.
#include "driver/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "engine/run_options.hpp"
#include "numerics/functions.hpp"
#include "support/failure_expect.hpp"
#include "support/test_support.hpp"

namespace {

// An argument vector "qelgen args..." that outlives the parsed option values
// (the string options point into it).
class Args {
 public:
  // Building the vector explicitly makes the delegation reach the constructor below, which does
  // the work for both.
  Args(std::initializer_list<std::string> args) : Args(std::vector<std::string>(args)) {}
  explicit Args(const std::vector<std::string>& args) : words_{"qelgen"} {
    words_.insert(words_.end(), args.begin(), args.end());
    // The pointers are taken only once words_ is complete: a later insertion could move the
    // strings and leave earlier pointers dangling. For the same reason a copy of an Args would
    // point into the words of the original.
    for (std::string& w : words_) pointers_.push_back(w.data());
    // As for main, the entry at argv[argc] is a null pointer.
    pointers_.push_back(nullptr);
  }
  // The program name counts and the closing null does not: the words "100" and "-h" give 3.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// What a captured run left behind. The status of -1 is only a starting value: runCaptured replaces
// it by 0 when the body returns and by the status of the Failure when it throws.
struct Outcome {
  int status = -1;
  bool failed = false;  // the body threw a Failure
  std::string out;
  std::string err;
};

// Runs body with its streams captured; a Failure it throws ends it, and its
// text follows what the body wrote to the error stream, as main writes it.
Outcome runCaptured(const std::function<void()>& body) {
  const test_support::FailureOutcome ended = test_support::runToFailure(body);
  Outcome outcome;
  outcome.failed = ended.failed;
  outcome.status = ended.failed ? ended.status : 0;
  outcome.out = ended.out;
  outcome.err = ended.err;
  return outcome;
}

// The words live only until this returns, and the scenario count is dropped. It therefore suits
// tests that look at the captured texts; those that read the file name options keep an Args of
// their own.
Outcome parseCaptured(std::initializer_list<std::string> words) {
  Args args(words);
  return runCaptured([&]() { parseOptions(args.argc(), args.argv()); });
}

// A value right-aligned in a column of width 15.
std::string column(const std::string& value) {
  // "10" gets 13 spaces, while "p[s]=1/nmb_scen" has exactly 15 characters and gets none. The size
  // is tested first because the subtraction is unsigned and would wrap around for a longer value.
  return std::string(value.size() < 15 ? 15 - value.size() : 0, ' ') + value;
}

// The values are held as text, not as numbers, so that a test also fixes how a number is printed.
// The members start at the program's defaults, and a test changes just those its command line
// sets. The rows for -p, -s, -d and -r have no member, since usageText writes a fixed text for
// them.
struct Shown {
  std::string trials = "10", iters = "20", format = "0", mError = "-1", cError = "-1", levOut = "2",
              oFile = "out_scen.txt";
};

// The usage text, with the shown option values.
std::string usageText(const Shown& shown = Shown()) {
  // QELGEN_VERSION is joined to its neighbours by the compiler, so it has to be a string literal.
  // The program name in the usage line is fixed here as "qelgen", the name Args puts first; a test
  // with another name replaces it in the result.
  return "\n"
         "qelgen " QELGEN_VERSION
         " - scenario generation by the QEL moment-matching heuristic\n"
         "Issues and questions: see the project's README.\n"
         "This is an experimental code - please contact us if you have any problem.\n"
         "\n"
         "Usage: qelgen nmb_scen [options]\n"
         "\n"
         "List of options                                               " +
         column("default value") + "\n" +
         " -t trials ... number of Trials (attempts to generate)          " + column(shown.trials) +
         "\n" + " -i iters  ... number of Iterations in QEL alg.                 " +
         column(shown.iters) + "\n" +
         " -f format ... Format of input data - see below                 " + column(shown.format) +
         "\n" + " -m mError ... maximal error for Margins (scaled to var=1)      " +
         column(shown.mError) + "\n" +
         " -c cError ... maximal error for Multivariate (scaled to var=1) " + column(shown.cError) +
         "\n" + " -l levOut ... output Level (amount of output)                  " +
         column(shown.levOut) + "\n" +
         " -o oFile  ... Output filename (for scenarios)                  " + column(shown.oFile) +
         "\n" + " -p pFile  ... read Probabilities from a given file             " +
         column("p[s]=1/nmb_scen") + "\n" +
         " -s sFile  ... read/sample Starting distribution from a file    " +
         column("sampled values") + "\n" +
         " -d dFile  ... read historical Data from a file (to replicate)  " + column("not used") +
         "\n" + " -r rSeed  ... seeds the Random number generators               " +
         column("seeded by time") + "\n" +
         " -h        ... display an additional Help message\n"
         "\n"
         "option -f: format is a sum of following bits (any number from 0 to 8):\n"
         "  1 -> 2nd moment is Var instead of StDev\n"
         "  2 -> 4th moment is Kurtosis - 3\n"
         "  4 -> Higher moments are not scaled by StDev\n"
         "  8 -> Use non-central moments, E{X^i} ... lower bits are ignored\n";
}

// The first line holds the program name given to printHelp. Args passes the same "qelgen" as
// argv[0], so this one text serves both the direct call and the parsed requests for help.
const char* const kHelpText =
    "HELP for file 'qelgen':\n"
    "The code generates scenarios for multivariate random variables.\n"
    "Distribution is described by the first four moments and correlations.\n"
    "Iterative algorithm -> reports distance from the target properties.\n"
    "No convergence guarantee -> runs in several trials, if needed.\n"
    "\n"
    "INPUT FILES\n"
    "Target values for the margins are read from: 'tg_margins.txt'\n"
    " : first value is the number of variables, then comes the densities\n"
    " : density info consists of a code and an appropriate number of parameters\n"
    " : codes: m=moments(4 params), n=normal(2), l=log-normal(2), t=triang(3)\n"
    "\n"
    "Target correlations must be in file: 'tg_corrs.txt'\n"
    "The file must be in a special 'matrix' format:\n"
    " : number of rows\n"
    " : number of columns\n"
    " : data (by rows)\n"
    " : rest of the file is ignored\n"
    "\n"
    "If the probabilities are given, the file has to be in a vector format:\n"
    " : number of elements\n"
    " : data\n"
    " : rest of the file is ignored\n"
    "\n";

// The options are variables shared by the whole program. Resetting them before each test keeps out
// values from earlier ones; resetting them afterwards also drops file names that point into the
// words of an Args already destroyed.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { options::resetToDefaults(); }
  void TearDown() override { options::resetToDefaults(); }
};

// Usage and help both end the program through a Failure with status 1, yet the whole text goes to
// the output stream and the error stream stays empty.
void expectUsage(const Outcome& outcome, const std::string& text) {
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.out, text);
  EXPECT_EQ(outcome.err, "");
}

// ---------------------------------------------------------------------------
// The texts

TEST_F(OptionsTest, UsageTextWithTheDefaults) {
  const Outcome outcome = runCaptured([]() { printUsage("qelgen"); });
  expectUsage(outcome, usageText());
  // The values stand in one column: every line with a value has the same length.
  const std::vector<std::string> lines = test_support::lines(outcome.out);
  ASSERT_EQ(lines.size(), 26u);
  // The heading is 62 characters and a column of 15, the option rows are 64 and 15, so the heading
  // ends two places before the values.
  EXPECT_EQ(lines[7].size(), 77u);
  for (int i = 8; i <= 18; i++) EXPECT_EQ(lines[i].size(), 79u) << lines[i];
}

TEST_F(OptionsTest, UsageTextNamesTheProgramAndShowsCurrentValues) {
  options::trials = 3;
  options::mError = 0.05;
  options::cError = 1e-5;
  options::oFile = "scenarios.txt";
  const Outcome outcome = runCaptured([]() { printUsage("./bin/qelgen"); });
  Shown shown;
  shown.trials = "3";
  shown.mError = "0.05";
  // 1e-5 is printed with a two-digit exponent.
  shown.cError = "1e-05";
  shown.oFile = "scenarios.txt";
  std::string expected = usageText(shown);
  // The 13 characters replaced are "Usage: qelgen". The title line also begins with qelgen but
  // does not follow the program name, so the search includes "Usage: ".
  expected.replace(expected.find("Usage: qelgen"), 13, "Usage: ./bin/qelgen");
  expectUsage(outcome, expected);
}

TEST_F(OptionsTest, HelpText) {
  expectUsage(runCaptured([]() { printHelp("qelgen"); }), kHelpText);
}

// ---------------------------------------------------------------------------
// Command lines that end the program

TEST_F(OptionsTest, BadCommandLinesPrintTheUsage) {
  const std::vector<std::vector<std::string>> commandLines = {
      {},                  // no argument
      {"-x"},              // a single option that is not -h
      {"-"},               // a single minus sign
      {"100", "-t"},       // value missing
      {"100", "5"},        // second argument is not an option
      {"-5", "-t", "3"},   // first argument begins with a minus sign
      {"-h", "-t", "3"},   // so does this one, and it is not a request for help
      {"100", "-z", "1"},  // unknown option letter
      {"100", "-", "1"},   // no option letter
      {"100", "", "1"},    // empty option word
      {"100", "x", "-t", "5"},
      {"-t"},
  };
  // The options are not reset between the command lines, and each one expects the defaults in the
  // usage text. A line added here must therefore fail before it stores any value, as "100 x -t 5"
  // does by stopping at the x.
  for (const std::vector<std::string>& words : commandLines) {
    std::string joined;
    // The brackets make an empty word visible in the trace.
    for (const std::string& w : words) joined += "[" + w + "]";
    SCOPED_TRACE(joined);
    Args args(words);
    expectUsage(runCaptured([&]() { parseOptions(args.argc(), args.argv()); }), usageText());
  }
}

TEST_F(OptionsTest, RequestsForHelpPrintTheHelp) {
  expectUsage(parseCaptured({"-h"}), kHelpText);
  expectUsage(parseCaptured({"-help"}), kHelpText);
  // After the scenario count, a request for help needs no value, unlike the other options, and it
  // is also found behind options already read.
  expectUsage(parseCaptured({"100", "-h"}), kHelpText);
  expectUsage(parseCaptured({"100", "-t", "5", "-help", "1"}), kHelpText);
}

TEST_F(OptionsTest, TooFewScenariosIsAnError) {
  // Unlike the range errors further down, this message goes to the output stream, directly ahead
  // of the usage text.
  const std::string expected = "\nERROR: Wrong number of scenarios\n" + usageText();
  // Four is the smallest count accepted. "3.9" is read as 3, while "abc" and the empty word are
  // read as 0.
  for (const char* count : {"3", "0", "abc", "3.9", ""})
    expectUsage(parseCaptured({count}), expected);
  // The usage still shows 10 trials, not 5: the count is rejected before the options after it take
  // effect.
  expectUsage(parseCaptured({"2", "-t", "5"}), expected);
}

TEST_F(OptionsTest, UsageAfterAnUnknownOptionShowsTheValuesAlreadyRead) {
  Shown shown;
  shown.trials = "5";
  // Options are stored one by one from left to right, so what stands before the faulty word is
  // already in place when the usage is printed.
  expectUsage(parseCaptured({"100", "-t", "5", "-z", "1"}), usageText(shown));
  expectUsage(parseCaptured({"100", "-t", "5", "x", "1"}), usageText(shown));
  shown.oFile = "my.txt";
  shown.mError = "0.25";
  // The last -t has no value and ends the parse, but the 5 read earlier stays.
  expectUsage(parseCaptured({"100", "-t", "5", "-o", "my.txt", "-m", "0.25", "-t"}),
              usageText(shown));
}

// ---------------------------------------------------------------------------
// Command lines that are accepted

TEST_F(OptionsTest, ScenarioCountAloneKeepsTheDefaults) {
  // The smallest count that passes, so this also marks the limit from the accepted side.
  Args args({"4"});
  EXPECT_EQ(parseOptions(args.argc(), args.argv()), 4);
  EXPECT_EQ(options::trials, 10);
  EXPECT_EQ(options::iters, 20);
  EXPECT_EQ(options::format, 0);
  EXPECT_EQ(options::mError, -1);
  EXPECT_EQ(options::cError, -1);
  EXPECT_EQ(options::levOut, 2);
  EXPECT_STREQ(options::oFile, "out_scen.txt");
  EXPECT_STREQ(options::pFile, "");
  EXPECT_STREQ(options::sFile, "");
  EXPECT_STREQ(options::dFile, "");
  EXPECT_STREQ(options::bFile, "");
  EXPECT_STREQ(options::jFile, "");
  EXPECT_EQ(options::rSeed, -1);
  // Without a probability file and a data file the two flags keep these values;
  // EveryOptionSetsItsVariable gives both files and expects the opposite.
  EXPECT_TRUE(options::equiProb);
  EXPECT_FALSE(options::useData);
}

TEST_F(OptionsTest, FilesBesideTheOutputFileAreNamedByTheirWords) {
  // Only the second character counts, as for the options of the usage text.
  Args args({"100", "-j", "run.json", "-binary", "scen.npy", "-json", "last.json"});
  EXPECT_EQ(parseOptions(args.argc(), args.argv()), 100);
  // This compares addresses, not text. Word 0 is the program name, so "last.json" is word 7; it
  // replaces "run.json" because -j and -json are the same option.
  EXPECT_EQ(options::jFile, args.argv()[7]);
  EXPECT_EQ(options::bFile, args.argv()[5]);
  // The other options keep their defaults.
  EXPECT_STREQ(options::oFile, "out_scen.txt");
  EXPECT_EQ(options::levOut, 2);
}

TEST_F(OptionsTest, ScenarioCountTakesTheLeadingDigits) {
  // Reading skips leading blanks and stops at the first character that is not part of a whole
  // number, so "4.9" gives 4. Every count here is at least 4, as smaller ones are rejected.
  for (const auto& [word, count] : std::vector<std::pair<std::string, int>>{
           {"4", 4}, {"1000", 1000}, {"12abc", 12}, {"4.9", 4}, {" 7", 7}}) {
    Args args({word});
    EXPECT_EQ(parseOptions(args.argc(), args.argv()), count) << word;
  }
}

TEST_F(OptionsTest, EveryOptionSetsItsVariable) {
  Args args({"100",       "-t", "3",         "-i", "7",        "-f", "9",       "-m",
             "0.05",      "-c", "2.5e-3",    "-l", "5",        "-o", "out.txt", "-p",
             "probs.txt", "-s", "start.txt", "-d", "data.txt", "-r", "11"});
  EXPECT_EQ(parseOptions(args.argc(), args.argv()), 100);
  EXPECT_EQ(options::trials, 3);
  EXPECT_EQ(options::iters, 7);
  // 9 lies above the range the usage text names and is stored all the same.
  EXPECT_EQ(options::format, 9);
  // The comparison is exact, so the value must not pass through a float on its way.
  EXPECT_EQ(options::mError, 0.05);
  EXPECT_EQ(options::cError, 2.5e-3);
  EXPECT_EQ(options::levOut, 5);
  EXPECT_EQ(options::rSeed, 11);
  EXPECT_FALSE(options::equiProb);
  // This and equiProb are the reverse of their defaults, now that files for the probabilities and
  // the data are given.
  EXPECT_TRUE(options::useData);
  // The file names are the argument words themselves, not copies.
  EXPECT_EQ(options::oFile, args.argv()[15]);
  EXPECT_EQ(options::pFile, args.argv()[17]);
  EXPECT_EQ(options::sFile, args.argv()[19]);
  EXPECT_EQ(options::dFile, args.argv()[21]);
  EXPECT_STREQ(options::dFile, "data.txt");
}

TEST_F(OptionsTest, OnlyTheSecondCharacterOfAnOptionWordCounts) {
  Args args({"100", "-trials", "5", "-iterations", "7", "-output", "x.txt", "-levOut", "4"});
  parseOptions(args.argc(), args.argv());
  EXPECT_EQ(options::trials, 5);
  EXPECT_EQ(options::iters, 7);
  EXPECT_STREQ(options::oFile, "x.txt");
  EXPECT_EQ(options::levOut, 4);
}

TEST_F(OptionsTest, TheWordAfterAnOptionIsItsValueEvenWithAMinusSign) {
  // The "-h" here is no request for help, because -o has already claimed it as its value. The same
  // goes for "-1", which would otherwise be an unknown option.
  Args args({"100", "-o", "-h", "-m", "-0.5", "-l", "-1"});
  EXPECT_EQ(parseOptions(args.argc(), args.argv()), 100);
  EXPECT_STREQ(options::oFile, "-h");
  EXPECT_EQ(options::mError, -0.5);
  EXPECT_EQ(options::levOut, -1);
}

TEST_F(OptionsTest, ValuesAreConvertedWithoutChecksAndLaterOnesWin) {
  Args args({"100", "-t", "abc", "-m", "x", "-i", "3", "-i", "8", "-f", "2.7"});
  parseOptions(args.argc(), args.argv());
  // Text that does not begin with a number counts as 0, which replaces the default of 10 instead
  // of leaving it. Only numbers beyond the range are refused, as
  // ValuesOutOfRangeAreErrorsNamingTheOption shows.
  EXPECT_EQ(options::trials, 0);
  EXPECT_EQ(options::mError, 0);
  EXPECT_EQ(options::iters, 8);
  // Conversion to a whole number cuts off at the point, so 2.7 becomes 2 and is not rounded to 3.
  EXPECT_EQ(options::format, 2);
}

TEST_F(OptionsTest, ErrorBoundOfMinusZeroIsABoundOfZero) {
  // -0 is not negative: kept as it is, it would pass for a given bound and
  // make every error ratio minus infinity.
  const struct {
    const char* value;
    double bound;
  } cases[] = {{"-0", 0}, {"-0.0", 0}, {"-0e7", 0}, {"0", 0}, {"-1", -1}, {"0.05", 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Args args({"100", "-m", c.value, "-c", c.value});
    parseOptions(args.argc(), args.argv());
    EXPECT_EQ(options::mError, c.bound);
    EXPECT_EQ(options::cError, c.bound);
    // Minus zero compares equal to zero, so the two checks above would accept it. Only the sign
    // bit tells them apart: it must be clear for every zero and set for -1.
    EXPECT_EQ(std::signbit(options::mError), c.bound < 0);
    EXPECT_EQ(std::signbit(options::cError), c.bound < 0);
  }
}

// A value beyond what the option's variable holds would wrap around (atoi of
// 4294967300 is 4); the option is named instead. Not a number stays 0.
TEST_F(OptionsTest, ValuesOutOfRangeAreErrorsNamingTheOption) {
  // The whole-number cases lie just outside int, such as -2147483649, or far beyond it. 4294967296
  // is 2 to the power 32 and would wrap to 0, the default format, without a trace. The text after
  // the digits, as in "3000000000x", does not hide the overflow and is shown in the message. 1e999
  // is too large for a double.
  const struct {
    std::vector<std::string> words;
    // The limit of 64 characters holds for option words too: "-c" and 62 of the 100 x's are shown,
    // then three dots. A word of exactly 64 characters appears whole, without dots.
    std::string message;
  } cases[] = {
      {{"4294967300"}, "\nERROR: value 4294967300 of nmb_scen is out of range!\n"},
      {{"100", "-i", "99999999999"}, "\nERROR: value 99999999999 of option -i is out of range!\n"},
      {{"100", "-t", "-2147483649"}, "\nERROR: value -2147483649 of option -t is out of range!\n"},
      {{"100", "-trials", "3000000000x"},
       "\nERROR: value 3000000000x of option -trials is out of range!\n"},
      {{"100", "-l", "99999999999999999999"},
       "\nERROR: value 99999999999999999999 of option -l is out of range!\n"},
      {{"100", "-f", "4294967296"}, "\nERROR: value 4294967296 of option -f is out of range!\n"},
      {{"100", "-r", "2147483648"}, "\nERROR: value 2147483648 of option -r is out of range!\n"},
      {{"100", "-m", "nan"}, "\nERROR: value nan of option -m is not a finite number!\n"},
      {{"100", "-c", "NAN"}, "\nERROR: value NAN of option -c is not a finite number!\n"},
      {{"100", "-c", "1e999"}, "\nERROR: value 1e999 of option -c is not a finite number!\n"},
      {{"100", "-merror", "-inf"},
       "\nERROR: value -inf of option -merror is not a finite number!\n"},
      // A long word is shown by its first 64 characters.
      {{"100", "-t", std::string(100000, '9')},
       "\nERROR: value " + std::string(64, '9') + "... of option -t is out of range!\n"},
      {{"100", "-i", std::string(64, '9')},
       "\nERROR: value " + std::string(64, '9') + " of option -i is out of range!\n"},
      {{std::string(200, '8')},
       "\nERROR: value " + std::string(64, '8') + "... of nmb_scen is out of range!\n"},
      {{"100", "-c" + std::string(100, 'x'), "inf"},
       "\nERROR: value inf of option -c" + std::string(62, 'x') + "... is not a finite number!\n"},
  };
  for (const auto& c : cases) {
    // The cut keeps the word of 100000 digits from filling the test's output.
    SCOPED_TRACE(c.words.back().substr(0, 80));
    Args args(c.words);
    const Outcome outcome = runCaptured([&]() { parseOptions(args.argc(), args.argv()); });
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.status, 1);
    // These errors go to the error stream alone, without the usage text that follows other bad
    // command lines.
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(outcome.out, "");
  }
  // The edges of int still pass.
  Args edges({"2147483647", "-i", "2147483647", "-t", "-2147483648"});
  EXPECT_EQ(parseOptions(edges.argc(), edges.argv()), 2147483647);
  EXPECT_EQ(options::iters, 2147483647);
  // Written as a difference because 2147483648 does not fit an int, so the minus sign would apply
  // to a wider type.
  EXPECT_EQ(options::trials, -2147483647 - 1);
}

// ---------------------------------------------------------------------------
// Seeding

// The seed a parse leaves for the run, and the draws after it: parsing
// seeds and draws nothing, the run seeds its own generator with rSeed.
int seedAfterParsing(std::initializer_list<std::string> words) {
  seedRandom(99);  // somewhere else in the sequence
  // One draw moves the generator off the start of its sequence, so that even a parse seeding it
  // with 99 again would be noticed.
  random32();
  // The expected draws come from a second generator set to the same state. Drawing them from the
  // shared one would move it on, and the comparison after the parse would fail.
  const std::vector<unsigned int> expected = [] {
    Generator copy;
    copy.setState(activeGenerator().getState());
    std::vector<unsigned int> outputs;
    for (int i = 0; i < 5; i++) outputs.push_back(copy.random32());
    return outputs;
  }();
  // Several calls follow each other within one test. Without this reset the seed of an earlier
  // call would remain, and a command line without -r would not give -1.
  options::resetToDefaults();
  Args args(words);
  // A Failure thrown by the parse is caught here, so the draws are checked for a rejected command
  // line as well.
  runCaptured([&]() { parseOptions(args.argc(), args.argv()); });
  std::vector<unsigned int> outputs;
  for (int i = 0; i < 5; i++) outputs.push_back(random32());
  EXPECT_EQ(outputs, expected);
  return options::rSeed;
}

TEST_F(OptionsTest, SeedOptionIsTheRunsSeedAndTheLastOneCounts) {
  EXPECT_EQ(seedAfterParsing({"100", "-r", "7"}), 7);
  EXPECT_EQ(seedAfterParsing({"100", "-r", "7", "-r", "7"}), 7);
  EXPECT_EQ(seedAfterParsing({"100", "-r", "5", "-r", "7"}), 7);
  // 0 is a seed like any other and stays distinct from -1, the value when no seed is given.
  EXPECT_EQ(seedAfterParsing({"100", "-r", "0"}), 0);
  EXPECT_EQ(seedAfterParsing({"100", "-t", "2"}), -1);
  // A parse that fails leaves the generator alone as well.
  EXPECT_EQ(seedAfterParsing({"100", "-r", "7", "-z", "1"}), 7);
}

}  // namespace
