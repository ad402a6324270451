/*
 * Checks how the target correlations and target margins are read from text files into the
 * algorithm object, both for good input and for input that must end with a given message. A test
 * writes tg_corrs.txt and tg_margins.txt into the fixture's directory, then calls readTargetCorrs
 * and after it readTargetMargins on the same object. That order matters: the first call
 * initializes the algorithm with its numbers of variables and scenarios, and the second compares
 * its own count with that size before it registers margins. Failing inputs are rows of one table,
 * run through a single parameterized test.
 */
#include "engine/target_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/reader_fixture.hpp"
#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "support/failure_expect.hpp"

namespace {

using test_support::identityCorrs;

// Writes a matrix as the readers expect it: the number of rows, the number of columns, then the
// cells. Being all zeros it is no valid correlation matrix, which does not matter where the shape
// is refused first.
std::string zeroMatrix(int rows, int columns) {
  std::ostringstream text;
  text << rows << "\n" << columns << "\n";
  for (int k = 0; k < rows * columns; k++) text << "0 ";
  return text.str();
}

// Each test gets a new fixture and so an algorithm that is not yet initialized; readTargetCorrs
// does that from the size of the matrix.
class TargetFilesTest : public ReaderTest {
 protected:
  TargetFilesTest() { alg.setSettings(seededAtLevel(0)); }
  // Both files, then both readers.
  void read(int nmbVars, const std::string& margins, int nmbScen = 10) {
    // An identity matrix of nmbVars rows fixes the number of variables, so the count that opens
    // the margins text must equal nmbVars.
    dir.write("tg_corrs.txt", identityCorrs(nmbVars));
    dir.write("tg_margins.txt", margins);
    readTargetCorrs(alg, withScenarios(nmbScen));
    readTargetMargins(alg, runOptions);
  }
  template <class M>
  M& margin(int i) {
    // A cast of the pointer gives null when the margin has another type. The throw then fails the
    // test with a clear message instead of letting it read through a null pointer.
    M* m = dynamic_cast<M*>(&alg.margin(i));
    if (m == nullptr) throw std::runtime_error("margin of another kind");
    return *m;
  }

  QEL_Alg alg{true};
};

// The leading 5 is the number of values, not a value. The five values sum to 20, which gives the
// mean of 4 below.
const char* const sample = "5\n1 2 3 4 10\n";
const double sampleMean = 4;

TEST_F(TargetFilesTest, ReadsEveryKindInFileOrder) {
  dir.write("sample.txt", sample);
  // Line breaks and blanks carry no meaning; only the first character of a
  // code word counts (and the second for t, h and b); d ignores its word.
  read(11,
       "11\n"
       "m 5 2 0.5 4\n"
       "normal 10\n 2\n"
       "l\t0 0.5\n"
       "t 0 5 1   tx 0 5 1\n"
       "b 2 3\n"
       "bs 2 3 -1 1\n"
       "h sample.txt\n"
       "hx sample.txt\n"
       "d no-such-file.txt\n"
       "normalxyz 0 1\n"
       "this is never read\n",
       12);

  EXPECT_EQ(alg.marginSet(), std::vector<bool>(11, true));
  EXPECT_TRUE(alg.multivarSet());
  EXPECT_EQ(alg.nmbVars(), 11);

  const MarginParam_moments& m = margin<Margin_moments>(0).tgParam;
  // The file's four numbers are mean, deviation, skewness and kurtosis. The working targets are
  // those of the standardized variable: mean 0 and deviation 1, with skewness and kurtosis
  // unchanged, since shifting and scaling by a positive factor do not affect them.
  const double orig[4] = {5, 2, 0.5, 4};
  const double working[4] = {0, 1, 0.5, 4};
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(m.origMoments[k], orig[k]);
    EXPECT_EQ(m.tgMoments[k], working[k]);
  }
  // No bound is set in this test, so this is the one a moments margin gets by itself. It is ten
  // times tighter than the 0.01 of the other kinds, checked at the end.
  EXPECT_EQ(margin<Margin_moments>(0).maxError, 0.001);

  const MarginParam_CDF_normal& n = margin<Margin_CDF_normal>(1).tgParam;
  // Studentizing leaves mean and stDev at the file's 10 and 2. The 2 stands on the line after the
  // 10, which shows that an entry may run over a line break.
  EXPECT_TRUE(n.studentized);
  EXPECT_EQ(n.mean, 10);
  EXPECT_EQ(n.stDev, 2);

  const MarginParam_CDF_lognormal& l = margin<Margin_CDF_lognormal>(2).tgParam;
  EXPECT_EQ(l.origMu, 0);
  EXPECT_EQ(l.origSigma, 0.5);
  EXPECT_TRUE(l.studentized);

  // The file gives min, max and then mode, so 0 5 1 means a mode of 1 and a maximum of 5. Swapping
  // the last two would put the mode at the upper end.
  for (int i : {3, 4}) {
    const MarginParam_CDF_triang& t = margin<Margin_CDF_triang>(i).tgParam;
    EXPECT_EQ(t.origMin, 0);
    EXPECT_EQ(t.origMax, 5);
    EXPECT_EQ(t.origMode, 1);
    EXPECT_TRUE(t.studentized);
  }
  // Only the second character differs between t and tx, and it is what turns useExtremes on; the
  // sample codes h and hx work the same way.
  EXPECT_FALSE(margin<Margin_CDF_triang>(3).useExtremes);
  EXPECT_TRUE(margin<Margin_CDF_triang>(4).useExtremes);

  const MarginParam_CDF_beta& b = margin<Margin_CDF_beta>(5).tgParam;
  EXPECT_EQ(b.alpha, 2);
  EXPECT_EQ(b.beta, 3);
  // A plain b takes two numbers and gets the support 0 to 1. The s in bs makes the reader take two
  // more, here -1 and 1.
  EXPECT_EQ(b.origMin, 0);
  EXPECT_EQ(b.origMax, 1);
  const MarginParam_CDF_beta& bs = margin<Margin_CDF_beta>(6).tgParam;
  EXPECT_EQ(bs.alpha, 2);
  EXPECT_EQ(bs.beta, 3);
  EXPECT_EQ(bs.origMin, -1);
  EXPECT_EQ(bs.origMax, 1);

  for (int i : {7, 8}) {
    const Margin_CDF_data& h = margin<Margin_CDF_data>(i);
    EXPECT_EQ(h.sortedData.size(), 5u);
    EXPECT_NEAR(h.tgParam.mean, sampleMean, 1e-12);
  }
  EXPECT_FALSE(margin<Margin_CDF_data>(7).useExtremes);
  EXPECT_TRUE(margin<Margin_CDF_data>(8).useExtremes);

  const MarginParam_CDF_disc& d = margin<Margin_CDF_disc>(9).tgParam;
  // No file of the name after d was written, so these six values and their moments do not come
  // from the input.
  EXPECT_EQ(d.discValues.size(), 6u);
  EXPECT_NEAR(d.mean, 0.85, 1e-12);
  EXPECT_NEAR(d.stDev, std::sqrt(0.1075), 1e-12);

  // A nine-character code word is still a code word.
  EXPECT_EQ(margin<Margin_CDF_normal>(10).tgParam.mean, 0);
  // Starts at 1 because margin 0 is the moments margin with its own bound.
  for (int i = 1; i < 11; i++) EXPECT_EQ(alg.margin(i).maxError, 0.01) << "margin " << i + 1;
}

TEST_F(TargetFilesTest, TwoEntriesOfOneSampleFileStandardizeTheirOwnCopies) {
  dir.write("sample.txt", sample);
  ::testing::internal::CaptureStderr();
  read(2, "2 h sample.txt h sample.txt");
  // Had both entries read into one Vector, studentizing the second would have
  // standardized the first again (its mean measured as 0), and the reader
  // would have warned that it resized a Vector that was not empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const MarginParam_CDF_data& first = margin<Margin_CDF_data>(0).tgParam;
  const MarginParam_CDF_data& second = margin<Margin_CDF_data>(1).tgParam;
  // Different addresses show that each margin has storage of its own, so standardizing one sample
  // cannot alter the other.
  EXPECT_NE(first.data.data(), second.data.data());
  EXPECT_NEAR(first.mean, sampleMean, 1e-12);
  EXPECT_NEAR(second.mean, sampleMean, 1e-12);
  // The squares 1, 4, 9, 16 and 100 sum to 130, so the variance is 130 / 5 - 16 = 10. The division
  // is by the number of values, not by one less.
  EXPECT_NEAR(first.stDev, std::sqrt(130.0 / 5 - 16), 1e-12);
}

TEST_F(TargetFilesTest, OptionsReachTheRegistrations) {
  // The two bounds differ so that a mix-up between margins and correlations would show.
  runOptions.mError = 0.05;
  runOptions.cError = 0.02;
  runOptions.equiProb = false;
  // Format flags concern moments margins only; this file has none.
  runOptions.format = 1;
  read(2, "2 n 0 1 t 0 5 1", 7);
  EXPECT_FALSE(alg.equiProb());
  EXPECT_EQ(alg.nmbScen(), 7);
  EXPECT_EQ(alg.margin(0).maxError, 0.05);
  EXPECT_EQ(alg.margin(1).maxError, 0.05);
  EXPECT_EQ(alg.multivar().maxError, 0.02);
  EXPECT_FALSE(alg.multivar().equiProb);
}

TEST_F(TargetFilesTest, ReadTargetCorrsReturnsTheSizeAndSharesTheMatrix) {
  // The text after the four cells is not part of the matrix and must not disturb the reading.
  dir.write("tg_corrs.txt", "2\n2\n1 0.5\n0.5 1\n0.3 rest ignored");
  EXPECT_EQ(readTargetCorrs(alg, withScenarios(6)), 2);
  EXPECT_TRUE(alg.algInitialized());
  EXPECT_EQ(alg.nmbScen(), 6);
  const Multivar_Corr& corr = dynamic_cast<const Multivar_Corr&>(alg.multivar());
  EXPECT_EQ(corr.param.corrs(0, 1), 0.5);
  EXPECT_EQ(corr.param.corrs(1, 1), 1);
}

// One failing input with the message it must end in. The last two members have defaults, so a row
// can stop after its message unless it needs a format option or no margins file at all.
struct FailureCase {
  std::string name;
  std::string corrs;    // tg_corrs.txt
  std::string margins;  // tg_margins.txt
  std::string stderrRegex;
  int format = 0;          // option -f
  bool hasMargins = true;  // false: no tg_margins.txt
};

// Entries are counted from 1 in the messages, while alg.margin() counts from 0.
std::string entryError(int entry) {
  return exactly("\nERROR: wrong format of datafile tg_margins.txt [margin " +
                 std::to_string(entry) + "]\n");
}
std::string invalidParams(int entry, const std::string& problem) {
  return exactly("\nERROR: invalid parameters of margin " + std::to_string(entry) + ": " + problem +
                 "\n");
}
// The table below copies this string while it is being initialized. Within one source file such
// objects are initialized in the order they are written, so this definition has to stay above the
// table.
const std::string wrongDimension =
    exactly("\nERROR: wrong format of datafile tg_margins.txt [wrong dimension]\n");
// The message quotes the whole code word, such as 'Tx', even though one or two characters decide
// the kind.
std::string unknownType(const std::string& code) {
  return exactly("\nERROR: unknown type of marginal distribution: '" + code + "'\n");
}

// Several rows sit just past a limit: ten characters in a code where nine are accepted, or
// kurtosis 4.9 with skewness 2, where 2 squared plus 1 is 5. The log-normal row overflows because
// exp(800) is beyond a double. Other rows have two faults and fix which is reported: a matrix that
// is not square comes before too few scenarios, and an unsupported moments format before a bad
// deviation.
const FailureCase failureCases[] = {
    {"CountBelowCorrSize", identityCorrs(4), "3 n 0 1 n 0 1 n 0 1", wrongDimension},
    {"CountAboveCorrSize", identityCorrs(2), "3 n 0 1 n 0 1 n 0 1", wrongDimension},
    {"CountUnreadable", identityCorrs(1), "one n 0 1", wrongDimension},
    {"EmptyMarginsFile", identityCorrs(1), "", wrongDimension},
    {"NoMarginsFile", identityCorrs(1), "",
     exactly("\nERROR: Can not open datafile tg_margins.txt\n\n"), 0, false},
    {"OneNumberThenEndOfFile", identityCorrs(2), "2 n 0 1\nn 1", entryError(2)},
    {"ParameterNotANumber", identityCorrs(2), "2 m 0 1 zero 3 n 0 1", entryError(1)},
    {"FileEndsWhereACodeIsDue", identityCorrs(3), "3 n 0 1 l 0 1", entryError(3)},
    {"CodeOfTenCharacters", identityCorrs(1), "1 normalxyzw 0 1", entryError(1)},
    {"BetaWithSupportShortOfNumbers", identityCorrs(1), "1 bs 2 3 -1", entryError(1)},
    {"SampleFileNameMissing", identityCorrs(1), "1 h", entryError(1)},
    {"SampleFileNameTooLong", identityCorrs(1), "1 h " + std::string(256, 'f'), entryError(1)},
    {"DiscreteWordMissing", identityCorrs(2), "2 d x d", entryError(2)},
    {"UpperCaseCode", identityCorrs(2), "2 n 0 1 N 0 1", unknownType("N")},
    {"UpperCaseMomentsCode", identityCorrs(1), "1 M 0 1 0 3", unknownType("M")},
    {"UpperCaseLogNormalCode", identityCorrs(1), "1 L 0 1", unknownType("L")},
    {"UpperCaseTriangleCode", identityCorrs(1), "1 Tx 0 5 1", unknownType("Tx")},
    {"UpperCaseBetaCode", identityCorrs(1), "1 Bs 2 3 -1 1", unknownType("Bs")},
    {"UpperCaseSampleCode", identityCorrs(1), "1 Hx sample.txt", unknownType("Hx")},
    {"UpperCaseDiscreteCode", identityCorrs(1), "1 D x", unknownType("D")},
    {"UnknownCode", identityCorrs(1), "1 xyz 0 1", unknownType("xyz")},
    {"SampleFileMissing", identityCorrs(1), "1 h no-sample.txt",
     literal("ERROR: Can not open datafile no-sample.txt")},
    {"NegativeNormalDeviation", identityCorrs(1), "1 n 0 -1",
     invalidParams(1, "standard deviation must be positive")},
    {"NegativeLogDeviation", identityCorrs(2), "2 n 0 1 l 0 -0.5",
     invalidParams(2, "sigma (standard deviation of ln X) must be positive")},
    {"LogNormalOverflowing", identityCorrs(1), "1 l 800 1",
     invalidParams(1,
                   "mu and sigma out of range (mean or standard deviation not a finite "
                   "positive number)")},
    {"TriangleMinAboveMax", identityCorrs(1), "1 t 5 0 1",
     invalidParams(1, "min must be less than max")},
    {"TriangleModeOutside", identityCorrs(1), "1 t 0 5 6",
     invalidParams(1, "mode must lie between min and max")},
    {"TriangleSpreadOverflowing", identityCorrs(1), "1 tx -1e308 1e308 0",
     invalidParams(1,
                   "min, max and mode out of range (standard deviation not a finite positive "
                   "number)")},
    {"BetaShapeZero", identityCorrs(1), "1 b 0 3",
     invalidParams(1,
                   "Error in function boost::math::beta_distribution<double>::"
                   "beta_distribution: Alpha argument is 0, but must be > 0 !")},
    {"BetaShapesBothHuge", identityCorrs(1), "1 b 1e9 1e9",
     invalidParams(1, "alpha and beta must not both exceed 1e8")},
    {"BetaShapeBeyond1e15", identityCorrs(1), "1 bs 2e15 3 0 1",
     invalidParams(1, "alpha and beta must not exceed 1e15")},
    {"BetaSupportReversed", identityCorrs(1), "1 bs 2 3 1 -1",
     invalidParams(1, "min must be less than max")},
    {"BetaSupportOverflowing", identityCorrs(1), "1 bs 2 3 -1e308 1e308",
     invalidParams(1,
                   "min and max out of range (standard deviation not a finite positive "
                   "number)")},
    {"SampleOfOneValue", identityCorrs(1), "1 h one.txt",
     invalidParams(1, "the sample must hold at least two values")},
    {"SampleOfEqualValues", identityCorrs(2), "2 n 0 1 h equal.txt",
     invalidParams(2, "all sample values are equal")},
    {"SampleSpreadOverflowing", identityCorrs(1), "1 hx huge.txt",
     invalidParams(1,
                   "the sample's mean and standard deviation are not finite, positive "
                   "numbers")},
    {"SampleFileUnreadable", identityCorrs(1), "1 h short.txt",
     exactly("\nERROR while reading datafile short.txt\n")},
    {"MomentsInAnotherFormat", identityCorrs(1), "1 m 0 1 0 3",
     exactly("ERROR: Alternative formats of target moments are not supported yet!\n"), 2},
    {"MomentsWithNegativeDeviation", identityCorrs(1), "1 m 5 -2 0.8 4",
     invalidParams(1, "standard deviation must be positive")},
    {"MomentsWithoutSpread", identityCorrs(2), "2 n 0 1 m 0 0 0 3",
     invalidParams(2, "standard deviation must be positive")},
    {"MomentsOfNoDistribution", identityCorrs(2), "2 m 0 1 2 4.9 n 0 1",
     invalidParams(1, "kurtosis must be at least skewness squared plus 1")},
    {"MomentsInAnotherFormatWithoutSpread", identityCorrs(1), "1 m 0 -1 0 3",
     exactly("ERROR: Alternative formats of target moments are not supported yet!\n"), 8},
    {"CorrsNotSquare", "2\n3\n1 0 0\n0 1 0\n", "2 n 0 1 n 0 1",
     exactly("\nERROR - Wrong dimensions of the correlation matrix!\n")},
    {"NoMoreScenariosThanVariables", identityCorrs(10), "10 n 0 1",
     exactly("\nERROR: 10 random variables need at least 11 scenarios!\n")},
    {"CorrsNotSquareAndTooFewScenarios", zeroMatrix(12, 11), "12",
     exactly("\nERROR - Wrong dimensions of the correlation matrix!\n")},
    {"CorrsEmpty", "0\n0\n", "0",
     exactly("\nERROR - Wrong dimensions of the correlation matrix!\n")},
};

// Takes the files and the algorithm from the fixture and adds the table row as parameter.
class TargetFilesFailureTest : public TargetFilesTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TargetFilesFailureTest, EndsWithItsMessage) {
  const FailureCase& c = GetParam();
  dir.write("tg_corrs.txt", c.corrs);
  // One row needs the file to be absent, which is not the same as empty: an empty file is reported
  // as a wrong dimension, a missing one as a file that can not be opened.
  if (c.hasMargins) dir.write("tg_margins.txt", c.margins);
  // These sample files are written for every row, though few rows name them. Each starts with its
  // count, so short.txt promises three values and holds two. In huge.txt the mean is 0, but the
  // square of 1e308 is too large for a double.
  dir.write("one.txt", "1 3.5");
  dir.write("equal.txt", "3 2 2 2");
  dir.write("huge.txt", "2 -1e308 1e308");
  dir.write("short.txt", "3 1 2");
  runOptions.format = c.format;
  // Both readers run inside the checked statement because the message may come from either. With
  // ten scenarios, the row with ten variables is exactly one short of the eleven it needs.
  EXPECT_FAILURE(
      {
        readTargetCorrs(alg, withScenarios(10));
        readTargetMargins(alg, runOptions);
      },
      c.stderrRegex);
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetFilesFailureTest, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& caseInfo) {
                           // GoogleTest makes this name part of the test's name, so each row needs
                           // a unique one built from letters, digits and underscores.
                           return caseInfo.param.name;
                         });

TEST_F(TargetFilesTest, FileNameOf255CharactersIsAccepted) {
  // The longest name allowed; the table holds the row with 256 characters, which is refused as a
  // format error. No file of this name is written, so the message must repeat all 255 characters,
  // which also shows that the name was not cut.
  const std::string name(255, 'f');
  dir.write("tg_corrs.txt", identityCorrs(1));
  dir.write("tg_margins.txt", "1 h " + name);
  // Taken as a file name: the sample reader is asked for it.
  EXPECT_FAILURE(
      {
        readTargetCorrs(alg, withScenarios(10));
        readTargetMargins(alg, runOptions);
      },
      literal("ERROR: Can not open datafile " + name + "\n"));
}

using TargetFilesOrderFailureTest = TargetFilesTest;

// The unknown code q comes third, after two valid entries. A reader that registered each margin as
// it read it would already have registered two when it failed. The level is changed to 5 between
// the two readers, so that it applies to the reading of the margins and not to the correlations.
TEST_F(TargetFilesOrderFailureTest, NoMarginIsRegisteredBeforeEveryEntryIsChecked) {
  dir.write("tg_corrs.txt", identityCorrs(3));
  dir.write("tg_margins.txt", "3 n 0 1 n 0 1 q 0 1");
  EXPECT_FAILURE_QUIETLY(
      {
        readTargetCorrs(alg, withScenarios(10));
        alg.setSettings(seededAtLevel(5));
        readTargetMargins(alg, runOptions);
      },
      exactly("\nERROR: unknown type of marginal distribution: 'q'\n"));
}

}  // namespace
