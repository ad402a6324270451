// The exact message a user sees for a bad parameter of every margin kind, for
// bad historical data and for bad probabilities: the real binary, run in a
// scratch directory, ends with exit status 1, that message alone on the error
// stream, nothing on the standard output and no scenario file.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::corrs2;
using test_support::RunResult;
using test_support::TempDir;

// Runs the real program once for each row of a table of bad inputs and compares the way it ends
// with the row's expected error text. A row holds the text of the margins file, any further files
// and options, and the whole expected error stream; a helper builds the message that most rows
// share. The parameterized test writes these files to a fresh scratch directory, appends the row's
// options to a common command line and checks status, both streams and the absence of a scenario
// file. The instantiation at the end turns each row into a separately named test.
struct MessageCase {
  // Shown in the test's name with every character other than a letter or digit turned into an
  // underscore, so two names must still differ after that replacement.
  const char* name;
  const char* margins;                  // tg_margins.txt (with corrs2); null: no target files
  // A flat list: each file name is followed directly by its content, so the count must be even.
  // Keep a single pair of braces: with a second pair, two literals would be taken as the iterator
  // range of one string.
  std::vector<std::string> extraFiles;  // pairs of name and content
  std::vector<std::string> args;        // after the number of scenarios and a quiet, short run
  std::string message;                  // the whole error stream
};

// The margin number counts from 1 in the order of the margins file: in "2 n 0 1 n 3 -1" the second
// normal is at fault, so its row passes 2. Messages that lack the leading newline or this wording
// are spelled out in their rows.
std::string invalid(int margin, const std::string& problem) {
  return "\nERROR: invalid parameters of margin " + std::to_string(margin) + ": " + problem + "\n";
}

// The wording comes from Boost.Math, so a Boost release that words it differently would fail the
// two rows using it. It must stay defined above the table, because objects of one source file are
// initialized in order of definition and those rows read it.
const std::string boostShapes =
    "Error in function boost::math::beta_distribution<double>::beta_distribution: ";

// The margins text starts with the number of margins, then gives a kind and its parameters for
// each. Some values sit just past a limit: skewness 2 needs a kurtosis of at least 2*2 + 1 = 5, so
// 4.9 is refused. Others show which check wins: mean 1e308 with deviation 1 breaks both the 1e100
// limit and the 2^-16 ratio, and the message names 1e100. In the data rows the two leading numbers
// are observations and variables, so "3 2 1 5 2 5 3 5" gives variable 2 the values 5, 5, 5.
const MessageCase cases[] = {
    // Moments
    {"moments with negative deviation",
     "2 m 5 -2 0.8 4 n 0 1",
     {},
     {},
     invalid(1, "standard deviation must be positive")},
    {"moments without spread",
     "2 n 0 1 m 0 0 0 3",
     {},
     {},
     invalid(2, "standard deviation must be positive")},
    {"moments of no distribution",
     "2 n 0 1 m 0 1 2 4.9",
     {},
     {},
     invalid(2, "kurtosis must be at least skewness squared plus 1")},
    {"moments in another format",
     "2 m 0 1 0 3 n 0 1",
     {},
     {"-f", "1"},
     "ERROR: Alternative formats of target moments are not supported yet!\n"},
    // Normal
    {"normal without spread",
     "2 n 0 0 n 0 1",
     {},
     {},
     invalid(1, "standard deviation must be positive")},
    {"normal with negative spread",
     "2 n 0 1 n 3 -1",
     {},
     {},
     invalid(2, "standard deviation must be positive")},
    // Log-normal
    {"log-normal without spread",
     "2 l 0 0 n 0 1",
     {},
     {},
     invalid(1, "sigma (standard deviation of ln X) must be positive")},
    {"log-normal overflowing",
     "2 l 800 1 n 0 1",
     {},
     {},
     invalid(1,
             "mu and sigma out of range (mean or standard deviation not a finite positive "
             "number)")},
    {"log-normal underflowing",
     "2 n 0 1 l 0 1e-9",
     {},
     {},
     invalid(2,
             "mu and sigma out of range (mean or standard deviation not a finite positive "
             "number)")},
    // Triangular
    {"triangle of one point", "2 t 1 1 1 n 0 1", {}, {}, invalid(1, "min must be less than max")},
    {"triangle reversed", "2 tx 5 0 1 n 0 1", {}, {}, invalid(1, "min must be less than max")},
    {"triangle mode outside",
     "2 t 0 5 6 n 0 1",
     {},
     {},
     invalid(1, "mode must lie between min and max")},
    {"triangle spread overflowing",
     "2 t -1e308 1e308 0 n 0 1",
     {},
     {},
     invalid(1,
             "min, max and mode out of range (standard deviation not a finite positive number)")},
    {"triangle spread underflowing",
     "2 n 0 1 t 0 1e-200 0",
     {},
     {},
     invalid(2,
             "min, max and mode out of range (standard deviation not a finite positive number)")},
    // Beta
    {"beta shape 0",
     "2 b 0 3 n 0 1",
     {},
     {},
     invalid(1, boostShapes + "Alpha argument is 0, but must be > 0 !")},
    {"beta negative shape",
     "2 b 2 -1 n 0 1",
     {},
     {},
     invalid(1, boostShapes + "Beta argument is -1, but must be > 0 !")},
    {"beta empty interval", "2 bs 2 3 1 1 n 0 1", {}, {}, invalid(1, "min must be less than max")},
    {"beta reversed interval",
     "2 n 0 1 bs 2 3 1 -1",
     {},
     {},
     invalid(2, "min must be less than max")},
    {"beta shapes both huge",
     "2 b 1e9 1e9 n 0 1",
     {},
     {},
     invalid(1, "alpha and beta must not both exceed 1e8")},
    {"beta with one shape beyond 1e15",
     "2 b 3 1e20 n 0 1",
     {},
     {},
     invalid(1, "alpha and beta must not exceed 1e15")},
    {"beta support overflowing",
     "2 bs 2 2 -1e308 1e308 n 0 1",
     {},
     {},
     invalid(1, "min and max out of range (standard deviation not a finite positive number)")},
    {"beta support underflowing",
     "2 bs 2 2 0 1e-200 n 0 1",
     {},
     {},
     invalid(1, "min and max out of range (standard deviation not a finite positive number)")},
    // Data (sample file)
    {"sample of one value",
     "2 h x.txt n 0 1",
     {"x.txt", "1 5"},
     {},
     invalid(1, "the sample must hold at least two values")},
    {"sample of equal values",
     "2 n 0 1 hx x.txt",
     {"x.txt", "3 5 5 5"},
     {},
     invalid(2, "all sample values are equal")},
    {"sample spread overflowing",
     "2 h x.txt n 0 1",
     {"x.txt", "2 -1e308 1e308"},
     {},
     invalid(1, "the sample's mean and standard deviation are not finite, positive numbers")},
    // Historical data (-d)
    {"data of one observation",
     nullptr,
     {"d.txt", "1 2 5 6"},
     {"-d", "d.txt"},
     "\nERROR: fewer than two observations of variable 1 in datafile d.txt!\n"},
    {"data of equal observations",
     nullptr,
     {"d.txt", "3 2 1 5 2 5 3 5"},
     {"-d", "d.txt"},
     "\nERROR: all observations of variable 2 in datafile d.txt are equal!\n"},
    {"data spread overflowing",
     nullptr,
     {"d.txt", "3 2 1e308 1 -1e308 2 0 3"},
     {"-d", "d.txt"},
     "\nERROR: observations of variable 1 in datafile d.txt: the sample's mean and standard "
     "deviation are not finite, positive numbers!\n"},
    // Deviations that doubles can not resolve around the mean, or that put the
    // scenarios beyond the doubles: refused for every kind with a location and
    // a scale, whatever the output level.
    {"moments far from 0 with a small deviation",
     "2 m 1e16 1 0 3 n 0 1",
     {},
     {},
     invalid(1,
             "mean and standard deviation out of range (standard deviation below 2^-16 times "
             "the absolute mean)")},
    {"moments far from 0 with a small deviation, level 2",
     "2 m 1e308 1 0 3 n 0 1",
     {},
     {"-l", "2"},
     invalid(1,
             "mean and standard deviation out of range (mean or standard deviation beyond "
             "1e100)")},
    {"moments with a deviation beyond the doubles",
     "2 m 0 1e308 0 3 n 0 1",
     {},
     {},
     invalid(1,
             "mean and standard deviation out of range (mean or standard deviation beyond "
             "1e100)")},
    {"normal far from 0 with a small deviation",
     "2 n 0 1 n 1e20 1e-10",
     {},
     {"-l", "1"},
     invalid(2,
             "mean and standard deviation out of range (standard deviation below 2^-16 times "
             "the absolute mean)")},
    {"beta far from 0 and narrow",
     "2 bs 2 2 1e12 1.0000000001e12 n 0 1",
     {},
     {},
     invalid(1,
             "min and max out of range (standard deviation below 2^-16 times the absolute "
             "mean)")},
    {"beta with a shape too small to spread the scenarios",
     "2 b 1e-10 1 n 0 1",
     {},
     {},
     invalid(1, "alpha and beta must be at least 0.001")},
    // Probabilities (-p)
    {"too few scenarios of positive probability",
     "2 n 0 1 n 0 1",
     {"p.txt", "10 .5 .5 0 0 0 0 0 0 0 0"},
     {"-p", "p.txt"},
     "\nERROR: 2 random variables need at least 3 scenarios of positive probability, file "
     "p.txt gives 2!\n"},
    {"negative probability",
     "2 n 0 1 n 0 1",
     {"p.txt", "10 -0.1 0.3 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1"},
     {"-p", "p.txt"},
     "ERROR: invalid probabilities in file p.txt!\n"},
    {"probabilities all 0",
     "2 n 0 1 n 0 1",
     {"p.txt", "10 0 0 0 0 0 0 0 0 0 0"},
     {"-p", "p.txt"},
     "ERROR: invalid probabilities in file p.txt!\n"},
    {"probabilities summing beyond the largest double",
     "2 n 0 1 n 0 1",
     {"p.txt", "10 1e308 1e308 0 0 0 0 0 0 0 0"},
     {"-p", "p.txt"},
     "ERROR: invalid probabilities in file p.txt!\n"},
    {"too few probabilities",
     "2 n 0 1 n 0 1",
     {"p.txt", "4 0.25 0.25 0.25 0.25"},
     {"-p", "p.txt"},
     "WARNING: readFromFile - the provided vector has a wrong size -> resizing!\n"
     "ERROR: wrong number of probabilities in file p.txt!\n"},
};

class MarginMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MarginMessages, EndTheRunWithTheirExactText) {
  const MessageCase& c = GetParam();
  TempDir dir;
  // The rows for historical data have null here and leave both target files out, so the file
  // passed with -d is the only source of targets in the directory.
  if (c.margins != nullptr) {
    dir.write("tg_corrs.txt", corrs2);
    dir.write("tg_margins.txt", c.margins);
  }
  e2e::writeFiles(dir, c.extraFiles);
  // The 10 scenarios are tied to the probability rows: their files hold ten values, except the one
  // that gives 4 to provoke the wrong-size message.
  std::vector<std::string> args = {"10", "-r", "3", "-l", "0", "-t", "2", "-i", "5"};
  // The row's options go last. Rows that pass -l 1 or -l 2 therefore repeat an option already set
  // to 0, with their own value after it.
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult result = e2e::run(dir, args);
  EXPECT_EQ(result.status, 1);
  // Equality, not a search, so an additional warning fails the test too; the row with too few
  // probabilities expects its WARNING line ahead of the ERROR line. These are non-fatal checks, so
  // one run reports every mismatch.
  EXPECT_EQ(result.err, c.message);
  EXPECT_EQ(result.out, "");
  // No row passes -o, so a scenario file would appear under this default name.
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and requires the
// names to be unique. "beta shape 0" becomes beta_shape_0.
INSTANTIATE_TEST_SUITE_P(EveryKind, MarginMessages, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<MessageCase>& caseInfo) {
                           std::string name;
                           // The cast to unsigned char matters because std::isalnum is undefined
                           // for negative values other than EOF, which a plain char can hold.
                           for (const char* p = caseInfo.param.name; *p != '\0'; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
