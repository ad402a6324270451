// Matrix and vector text files: the readers, the writer and the report layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/functions.hpp"
#include "numerics/output_file.hpp"
#include "support/failure_expect.hpp"
#include "support/test_support.hpp"

using test_support::TempDir;

namespace {

// A regular expression that matches exactly the given text.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    // Failure messages hold file paths, and a path's dots would otherwise match any character.
    // Each special character therefore gets a backslash, so "m.txt" becomes "^m\.txt$" and matches
    // that text alone.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// Compares shape first and then values with exact equality, so rows must hold the very doubles
// expected. A failed ASSERT returns from this helper only; the calling test goes on. The column
// count is checked inside the row loop, before the row is indexed, so a matrix without rows passes
// whatever its number of columns.
void expectMatrix(const Matrix& m, const std::vector<std::vector<double>>& rows) {
  ASSERT_EQ(m.rows(), static_cast<int>(rows.size()));
  for (int i = 0; i < m.rows(); i++) {
    ASSERT_EQ(m.columns(), static_cast<int>(rows[i].size()));
    for (int j = 0; j < m.columns(); j++) EXPECT_EQ(m(i, j), rows[i][j]) << i << "," << j;
  }
}

// Collects the printed form in a fresh string stream, so the text is made with default stream
// settings: six significant digits and no width.
std::string report(const Matrix& m) {
  std::ostringstream os;
  printMatrix(os, m);
  return os.str();
}

std::string report(const Vector& v) {
  std::ostringstream os;
  printVector(os, v);
  return os.str();
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own TempDir
// and can reuse names such as m.txt and out.txt without seeing another test's files.
class MatrixFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

using MatrixFileFailureTest = MatrixFileTest;
using MatrixFileDeathTest = MatrixFileTest;

// ---------------------------------------------------------------------------
// Reading

TEST_F(MatrixFileTest, ReadsMatrixByRowsWhateverTheLineBreaksAndIgnoresTheRest) {
  // All four texts start with the counts 2 and 3 and the same six values, split by different white
  // space. The first and third go on after the sixth value; that remainder must be neither read
  // nor complained about. The second and fourth end right there, the fourth without a final
  // newline.
  const std::vector<std::string> contents = {
      "2 3\n1 2 3\n4 5 6\n7 8\n",
      "2 3\n1 2 3 4 5 6\n",
      "2\n3\n1\n\t2\n3 4\n5\n 6 notes: 7 8 and a second matrix 1 1 9",
      "2 3 1 2 3 4 5 6",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("m.txt", content);
    // A new empty matrix in each round keeps the resize warning out of the captured stderr, which
    // is expected to be blank.
    Matrix m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readFromFile(m, name.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectMatrix(m, {{1, 2, 3}, {4, 5, 6}});
  }
}

// The expected numbers are literals of the same decimal text, so equality holds only if the reader
// rounds each one to the nearest double, as the compiler does. The leading plus and the capital E
// of +2E2 must be accepted and give 200.
TEST_F(MatrixFileTest, ReadsSignsFractionsAndExponents) {
  const std::string name = dir.write("m.txt", "1 4\n-0.25 3 1.5e-3 +2E2\n");
  Matrix m;
  readFromFile(m, name.c_str());
  expectMatrix(m, {{-0.25, 3, 1.5e-3, 200}});
}

TEST_F(MatrixFileTest, ReadsVectorAndIgnoresTheRest) {
  const std::string name = dir.write("v.txt", "3\n1\n2.5 -3e2 4 5 text\n");
  Vector v;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readFromFile(v, name.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The size is asserted before the elements are touched, because indexing a shorter vector would
  // read outside its storage.
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v(0), 1);
  EXPECT_EQ(v(1), 2.5);
  EXPECT_EQ(v(2), -300);
}

// Copying a Blitz array makes a second reference to the same block. The reader must therefore give
// m a new block for the 3 by 3 values instead of changing the old one, which shared still refers
// to.
TEST_F(MatrixFileTest, MatrixOfAnotherShapeWarnsAndGetsNewStorage) {
  const std::string name = dir.write("m.txt", "3 3  1 2 3  4 5 6  7 8 9");
  Matrix m(2, 2);
  m = 0.5;
  Matrix shared(m);  // a view of the old storage
  testing::internal::CaptureStderr();
  readFromFile(m, name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: readFromFile - the provided matrix has a wrong shape -> resizing!\n");
  expectMatrix(m, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  expectMatrix(shared, {{0.5, 0.5}, {0.5, 0.5}});
  // Writing through m and looking at shared shows that the two no longer have storage in common,
  // which equal or unequal contents alone would not prove.
  m(0, 0) = 42;
  EXPECT_EQ(shared(0, 0), 0.5);
}

// When the shape already fits, the values must go into the existing block, through whatever
// strides the view has. The file's first row 1 2 3 lands in column 0 of m, so row 0 of shared
// reads 1 4 7. A reader that allocated anew, or copied straight into memory by rows, would fail
// here.
TEST_F(MatrixFileTest, MatrixOfTheSameShapeIsOverwrittenInPlace) {
  const std::string name = dir.write("m.txt", "3 3  1 2 3  4 5 6  7 8 9");
  Matrix m(3, 3);
  m = 0;
  Matrix shared(m);
  // The transposed view reads the file's rows into the columns of m.
  Matrix transposed = m.transpose(blitz::secondDim, blitz::firstDim);
  testing::internal::CaptureStderr();
  readFromFile(transposed, name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectMatrix(shared, {{1, 4, 7}, {2, 5, 8}, {3, 6, 9}});
  EXPECT_EQ(m.data(), shared.data());
}

TEST_F(MatrixFileTest, EmptyMatrixIsResizedSilently) {
  const std::string name = dir.write("m.txt", "1 2 7 8");
  Matrix m;
  testing::internal::CaptureStderr();
  readFromFile(m, name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectMatrix(m, {{7, 8}});
}

// The warning depends on the old size, not on the new one. Going from 5 to 0 elements warns, while
// 0 to 0 and 0 to 2 stay silent, since an empty vector is the normal way to ask for whatever the
// file holds.
TEST_F(MatrixFileTest, VectorOfAnotherSizeWarnsOnlyWhenNotEmpty) {
  const std::string zero = dir.write("zero.txt", "0\n");
  Vector v(5);
  v = 1;
  Vector shared(v);
  testing::internal::CaptureStderr();
  readFromFile(v, zero.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: readFromFile - the provided vector has a wrong size -> resizing!\n");
  EXPECT_EQ(v.size(), 0);
  // The second reference keeps all five old elements, so the resize let go of the block without
  // altering it.
  EXPECT_EQ(shared.size(), 5);
  EXPECT_EQ(shared(4), 1);

  Vector empty;
  testing::internal::CaptureStderr();
  readFromFile(empty, zero.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(empty.size(), 0);

  const std::string two = dir.write("two.txt", "2 8 9");
  testing::internal::CaptureStderr();
  readFromFile(empty, two.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(empty.size(), 2);
  EXPECT_EQ(empty(1), 9);
}

TEST_F(MatrixFileTest, VectorOfTheSameSizeIsOverwrittenInPlace) {
  const std::string name = dir.write("v.txt", "3 7 8 9");
  Matrix m(2, 3);
  m = 0;
  // This view covers row 1 of m. Were the reader to reallocate although the size is 3 already, row
  // would part from m and the zeros in m would remain.
  Vector row = m(1, blitz::Range::all());
  testing::internal::CaptureStderr();
  readFromFile(row, name.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  expectMatrix(m, {{0, 0, 0}, {7, 8, 9}});
}

TEST_F(MatrixFileFailureTest, MissingFileCannotBeOpened) {
  const std::string name = dir.file("missing.txt");
  // The message ends in two newlines here, unlike the other reader errors, and the anchored
  // pattern makes that part of the check.
  const std::string message = "\nERROR: Can not open datafile " + name + "\n\n";
  Matrix m;
  Vector v;
  EXPECT_FAILURE(readFromFile(m, name.c_str()), exactly(message));
  EXPECT_FAILURE(readFromFile(v, name.c_str()), exactly(message));
}

// Counts are read as integers. In "2.0 2 1 2 3 4" the first count takes the 2 and stops at the
// dot, so the second count finds ".0" and fails. The remaining texts lack a count or have letters
// in its place. All of them give the same message, which differs from that for a bad matrix value.
TEST_F(MatrixFileFailureTest, MissingOrNonIntegerCountsAreNotEnoughData) {
  const std::vector<std::string> matrixHeads = {
      "", "2", "2\n", "2.0 2 1 2 3 4", "2 x 1 2", "two 2 1 2 3 4"};
  for (const std::string& content : matrixHeads) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("m.txt", content);
    Matrix m;
    EXPECT_FAILURE(readFromFile(m, name.c_str()),
                   exactly("\nERROR: Not enough data in datafile " + name + "\n"));
  }
  for (const char* content : {"", "  \n", "x 1 2"}) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("v.txt", content);
    Vector v;
    EXPECT_FAILURE(readFromFile(v, name.c_str()),
                   exactly("\nERROR: Not enough data in datafile " + name + "\n"));
  }
}

// Here the counts are good and the values are not: they run out, or a letter or comma stands where
// a number is due. The text nan is refused as well, since stream extraction of a double does not
// accept it.
TEST_F(MatrixFileFailureTest, MissingOrBadValueIsAReadError) {
  for (const char* content : {"2 2 1 2 3", "2 2\n1 2\n3 x\n", "1 2 1 nan"}) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("m.txt", content);
    Matrix m;
    EXPECT_FAILURE(readFromFile(m, name.c_str()),
                   exactly("\nERROR while reading datafile " + name + "\n"));
  }
  for (const char* content : {"3 1 2", "2 1 , 2"}) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("v.txt", content);
    Vector v;
    EXPECT_FAILURE(readFromFile(v, name.c_str()),
                   exactly("\nERROR while reading datafile " + name + "\n"));
  }
}

// In "-2 -2" the product is +4, so each count has to be tested for its sign before they are
// multiplied. In "100000 100000" the product is 10000000000, more than a 32-bit int holds, so the
// comparison with the file size needs a wider type.
TEST_F(MatrixFileFailureTest, NegativeOrImpossibleCountsAreInvalidDimensions) {
  // More values than the file has characters cannot be there; nothing is allocated.
  for (const char* content : {"-1 2 1 2", "2 -1 1 2", "-2 -2", "100000 100000 1 2 3"}) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("m.txt", content);
    Matrix m(2, 2);
    EXPECT_FAILURE(readFromFile(m, name.c_str()),
                   exactly("\nERROR: Invalid dimensions in datafile " + name + "\n"));
  }
  for (const char* content : {"-3 1 2 3", "2000000000 1"}) {
    SCOPED_TRACE(content);
    const std::string name = dir.write("v.txt", content);
    Vector v(3);
    EXPECT_FAILURE(readFromFile(v, name.c_str()),
                   exactly("\nERROR: Invalid dimensions in datafile " + name + "\n"));
  }
}

TEST_F(MatrixFileFailureTest, CountsAsLargeAsTheFileAreReadAndFailOnTheMissingValues) {
  // The bound on the count is the file's size itself: a header that asks for
  // exactly as many values as the file has characters passes the bound and
  // fails where the values run out; one more is an invalid dimension.
  struct Case {
    const char* content;
    bool vector;
    const char* message;
  };
  // The newlines count as characters. "2 2\n" has four and asks for four values, so it passes the
  // bound; "2 3\n" has four and asks for six. For vectors, "4 \n\n" has four characters and asks
  // for four, while "3\n" has two and asks for three.
  const Case cases[] = {
      {"2 2\n", false, "\nERROR while reading datafile "},
      {"2 3\n", false, "\nERROR: Invalid dimensions in datafile "},
      {"2\n", true, "\nERROR while reading datafile "},
      {"4 \n\n", true, "\nERROR while reading datafile "},
      {"3\n", true, "\nERROR: Invalid dimensions in datafile "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string name = dir.write("n.txt", c.content);
    Matrix m;
    Vector v;
    // The flag picks the overload under test: a vector file has one count in its header, a matrix
    // file two.
    if (c.vector)
      EXPECT_FAILURE(readFromFile(v, name.c_str()), exactly(c.message + name + "\n"));
    else
      EXPECT_FAILURE(readFromFile(m, name.c_str()), exactly(c.message + name + "\n"));
  }
}

// A count of zero is valid and needs no values after it. The column count 3 must survive although
// there are no rows, so the result is not the same as a default matrix.
TEST_F(MatrixFileTest, ZeroCountsGiveEmptyArrays) {
  const std::string name = dir.write("m.txt", "0 3");
  Matrix m;
  readFromFile(m, name.c_str());
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.columns(), 3);
}

// ---------------------------------------------------------------------------
// Writing

Matrix twoByThree() {
  Matrix m(2, 3);
  // Blitz assigns a comma list in storage order, which is by rows here: m(0,2) is 3 and m(1,0) is
  // 4.
  m = 1, 2, 3, 4, 5, 6;
  return m;
}

TEST_F(MatrixFileTest, WritesTheExactLayoutForEachFlagCombination) {
  struct Case {
    bool rowCount;
    bool columnCount;
    std::string expected;
  };
  // Values are separated by a space and a tab, with nothing between the last value and the
  // newline. Each count has a line of its own, rows before columns, and the flags switch the two
  // lines independently.
  const std::vector<Case> cases = {
      {true, false, "2\n1 \t2 \t3\n4 \t5 \t6\n"},
      {true, true, "2\n3\n1 \t2 \t3\n4 \t5 \t6\n"},
      {false, true, "3\n1 \t2 \t3\n4 \t5 \t6\n"},
      {false, false, "1 \t2 \t3\n4 \t5 \t6\n"},
  };
  for (const Case& c : cases) {
    // Every round writes to the same name, so from the second on the writer also has to replace an
    // existing file completely.
    const std::string name = dir.file("out.txt");
    EXPECT_EQ(writeToFile(twoByThree(), name.c_str(), c.rowCount, c.columnCount), 0);
    EXPECT_EQ(dir.read("out.txt"), c.expected) << c.rowCount << c.columnCount;
  }
}

// With one row, each column consists of equal values and gets the ordinary six digits. That shows
// in 1/3 as 0.333333 and in 123456789 as 1.23457e+08.
TEST_F(MatrixFileTest, WritesValuesInDefaultStreamFormat) {
  Matrix m(1, 6);
  m = 0.5, 1.0 / 3, 2e6, 1e-7, -0.25, 123456789;
  const std::string name = dir.file("out.txt");
  writeToFile(m, name.c_str(), false, false);
  EXPECT_EQ(dir.read("out.txt"), "0.5 \t0.333333 \t2e+06 \t1e-07 \t-0.25 \t1.23457e+08\n");
}

TEST_F(MatrixFileTest, WritesTheRowsOfATransposedView) {
  // The driver writes the scenario matrix through such a view.
  Matrix m = twoByThree();
  const std::string name = dir.file("out.txt");
  // The view's rows are the columns of m, so the row count written is 3. The writer must follow
  // the view's strides, as reading the block in memory order would give 1 2 3 again.
  writeToFile(m.transpose(blitz::secondDim, blitz::firstDim), name.c_str(), true, false);
  EXPECT_EQ(dir.read("out.txt"), "3\n1 \t4\n2 \t5\n3 \t6\n");
}

TEST_F(MatrixFileTest, RowsWithoutColumnsGiveEmptyLinesAndExistingFilesAreTruncated) {
  // The old content is much longer than the six characters that replace it, so anything left of it
  // would show up as x's.
  const std::string name = dir.write("out.txt", std::string(1000, 'x'));
  writeToFile(Matrix(2, 0), name.c_str(), true, true);
  EXPECT_EQ(dir.read("out.txt"), "2\n0\n\n\n");
  writeToFile(Matrix(), name.c_str(), false, false);
  EXPECT_EQ(dir.read("out.txt"), "");
}

// -0.125 needs only three significant digits, so nothing is lost in the text and exact comparison
// is possible after the round trip.
TEST_F(MatrixFileTest, WrittenFileReadsBack) {
  Matrix m = twoByThree();
  m(1, 2) = -0.125;
  const std::string name = dir.file("out.txt");
  writeToFile(m, name.c_str(), true, true);
  Matrix back;
  readFromFile(back, name.c_str());
  expectMatrix(back, {{1, 2, 3}, {4, 5, -0.125}});
}

// The significant digits a column is written with: 6, or more where the
// column's spread is small beside its largest value.
int referencePrecision(const std::vector<double>& column) {
  const double n = static_cast<double>(column.size());
  double largest = 0, sum = 0, squares = 0;
  bool allEqual = true;
  for (double x : column) {
    largest = std::max(largest, std::fabs(x));
    sum += x;
    // Equality is tracked directly and not taken from the deviation, because the mean of equal
    // values may be rounded, as with three times 0.1, and leave a tiny deviation above zero. A
    // column without rows keeps the flag true and so gets 6, whatever 0/0 gave for its mean.
    allEqual = allEqual && x == column[0];
  }
  const double mean = sum / n;
  for (double x : column) squares += (x - mean) * (x - mean);
  const double sd = std::sqrt(squares / n);
  // The comparisons are negated so that a not-a-number deviation, which infinities and
  // not-a-numbers in the column lead to, also ends here with 6.
  if (allEqual || !(sd > 0) || !(largest > 0)) return 6;
  const double digits = std::ceil(std::log10(largest / sd)) + 4;
  // The limits are tested on the double, before the cast, so an infinite or very large result
  // never reaches the int conversion. Seventeen significant digits are enough to tell any two
  // doubles apart.
  return digits >= 17 ? 17 : digits > 6 ? static_cast<int>(digits) : 6;
}

// The layout as a stream writes it, value by value, each column with its
// precision.
std::string streamLayout(const Matrix& m, bool writeRowCount, bool writeColumnCount) {
  // A column's precision depends on all its rows, so every precision has to be known before the
  // first row can be written.
  std::vector<int> precisions(m.columns());
  for (int j = 0; j < m.columns(); j++) {
    std::vector<double> column;
    for (int i = 0; i < m.rows(); i++) column.push_back(m(i, j));
    precisions[j] = referencePrecision(column);
  }
  std::ostringstream os;
  if (writeRowCount) os << m.rows() << "\n";
  if (writeColumnCount) os << m.columns() << "\n";
  for (int i = 0; i < m.rows(); i++) {
    for (int j = 0; j < m.columns(); j++) {
      // Precision stays set on the stream until it is changed, so it is set again for each value;
      // otherwise a column would be written with its left neighbour's digits.
      os.precision(precisions[j]);
      os << (j > 0 ? " \t" : "") << m(i, j);
    }
    os << "\n";
  }
  return os.str();
}

// Values whose formatting has edges: signed zeros and infinities, not-a-
// numbers of both signs, the ends of the normal and denormal ranges, the
// switch between fixed and exponent notation, and ties and carries at the
// sixth digit.
std::vector<double> awkwardValues() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0.0,
                                -0.0,
                                inf,
                                -inf,
                                nan,
                                -nan,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                1.5e-310,
                                std::numeric_limits<double>::min(),
                                std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                1e308,
                                1e-308,
                                1e100,
                                -1e-100,
                                1e21,
                                1e15,
                                123456,
                                -1234567,
                                999999,
                                999999.5,
                                9999995,
                                123456.5,
                                0.1234565,
                                2.5,
                                0.0001,
                                0.00001,
                                0.000099999949999,
                                0.0000999999500001,
                                9.999995e-5,
                                1.0 / 3,
                                -2.0 / 3,
                                0.1 + 0.2,
                                std::nextafter(1.0, 2.0),
                                9007199254740993.0,
                                1e-7,
                                5e-324 * 3};
  // Random bit patterns reach every exponent; random values of ordinary size
  // are what scenario files hold.
  std::mt19937_64 bits(12345);
  // The generator has a fixed seed, so each run and each call gives the same values and a failure
  // can be repeated.
  for (int k = 0; k < 400; k++) {
    const std::uint64_t pattern = bits();
    double value;
    // Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing rules.
    // Some patterns come out as infinities, not-a-numbers or denormals, which are welcome here.
    std::memcpy(&value, &pattern, sizeof value);
    values.push_back(value);
  }
  std::normal_distribution<double> normal(0, 1);
  // The scale runs through the powers of two from -30 (k = 0) to 29 (k = 59) and then starts
  // again, so the values lie on both sides of the switch to exponent notation.
  for (int k = 0; k < 400; k++) values.push_back(std::ldexp(normal(bits), k % 60 - 30));
  return values;
}

// A matrix of the given shape cycling through the awkward values.
Matrix awkwardMatrix(int rows, int columns) {
  const std::vector<double> values = awkwardValues();
  Matrix m(rows, columns);
  // Stepping by 7919, which has no factor in common with the 839 values, visits each value once
  // before any repeats. The indices go 0, 368, 736, 265 and so on, which spreads neighbours in the
  // list over the columns and mixes special values with ordinary ones.
  std::size_t k = 0;
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < columns; j++) m(i, j) = values[(k++ * 7919) % values.size()];
  return m;
}

// The same bytes; a difference is shown by its first line.
void expectSameBytes(const std::string& written, const std::string& expected) {
  // The strings can be many megabytes long, so they are split into lines only after a difference
  // is found, and a single line is reported instead of both files.
  if (written == expected) return;
  const std::vector<std::string> a = test_support::lines(written),
                                 b = test_support::lines(expected);
  std::size_t line = 0;
  while (line < a.size() && line < b.size() && a[line] == b[line]) line++;
  ADD_FAILURE() << "first difference in line " << line + 1
                << ":\n  written:  " << (line < a.size() ? a[line] : "(end)")
                << "\n  expected: " << (line < b.size() ? b[line] : "(end)");
}

// Runs body with the given number of threads, then restores the count.
template <typename Body>
void withThreads(int threads, Body body) {
  // The OpenMP thread count outlives the call and would affect later tests, hence the saved value.
  // omp_get_max_threads gives the number the next parallel region would use, whereas
  // omp_get_num_threads would return 1 outside such a region.
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(previous);
}

// Columns of spreads from 1 to 1e-16 around offsets from 1 to 1e3: written
// with 6 to 17 digits.
Matrix offsetColumns(int rows) {
  // Column j has offset 10^(j mod 4) and spread 10^-j. Column 0, around 1 with spread 1, needs
  // only 6 digits, and the need grows with j up to the cap of 17. In column 17 the spread is lost
  // when added to 10, so all values are equal and the precision falls back to 6.
  Matrix m(rows, 18);
  std::mt19937_64 bits(777);
  std::normal_distribution<double> normal(0, 1);
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < 18; j++)
      m(i, j) = std::pow(10.0, j % 4) + normal(bits) * std::pow(10.0, -j);
  return m;
}

TEST_F(MatrixFileTest, WritesTheBytesOfAStreamAtEachColumnsPrecision) {
  // Shapes from empty to many blocks of rows (more blocks than the writer
  // keeps in flight), and views that are not stored by rows; "threaded" is
  // large enough for the writer's threads.
  const Matrix large = awkwardMatrix(6000, 60);
  const Matrix threaded = awkwardMatrix(10000, 60);
  const Matrix wide = awkwardMatrix(3, 5000);
  Matrix storage = awkwardMatrix(120, 80);
  struct Case {
    const char* name;
    Matrix matrix;
  };
  // The last view takes rows 0, 3, ... 117 and columns 79 down to 0, so it is 40 by 80 with a row
  // stride of three and a negative column stride. Its first value is storage(0, 79).
  const std::vector<Case> cases = {
      {"0 by 0", Matrix()},
      {"0 by 3", Matrix(0, 3)},
      {"4 by 0", Matrix(4, 0)},
      {"1 by 1", awkwardMatrix(1, 1)},
      {"one row", awkwardMatrix(1, 900)},
      {"one column", awkwardMatrix(900, 1)},
      {"large", large},
      {"threaded", threaded},
      {"wide", wide},
      {"transposed", large.transpose(blitz::secondDim, blitz::firstDim)},
      {"every third row, columns reversed",
       storage(blitz::Range(0, 117, 3), blitz::Range(79, 0, -1))},
      {"small spreads around offsets", offsetColumns(8000)},
  };
  const std::string name = dir.file("out.txt");
  for (std::size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // Even cases write the row count and odd ones the column count, so each file has exactly one
    // count line.
    const bool rowCount = k % 2 == 0;
    // The expected text is made once per case and compared for every thread count, so the bytes
    // must not depend on how the rows are divided among threads or on which thread finishes first.
    const std::string expected = streamLayout(c.matrix, rowCount, !rowCount);
    for (const int threads : {1, 2, 7, 15}) {
      SCOPED_TRACE(threads);
      withThreads(threads, [&]() { writeToFile(c.matrix, name.c_str(), rowCount, !rowCount); });
      expectSameBytes(dir.read("out.txt"), expected);
    }
  }
}

TEST_F(MatrixFileTest, ColumnsWithASmallSpreadBesideTheirSizeGetTheDigitsTheyNeed) {
  // p = max(6, ceil(log10(largest / sd)) + 4), at most 17; 6 for a column
  // of equal values, whatever the rounding of its mean.
  const double inf = std::numeric_limits<double>::infinity();
  struct Column {
    const char* name;
    std::vector<double> values;
    int precision;
  };
  // The precisions are given as plain numbers and not taken from referencePrecision, so a mistake
  // shared by that function and the writer would show here. For the values near -3000000 the ratio
  // is about 7.3 million, its logarithm 6.87, and 7 + 4 gives 11.
  const std::vector<Column> columns = {
      {"ordinary", {1, 2, 3}, 6},
      {"about zero", {-1, 0, 1}, 6},
      {"largest over spread 1227", {1000.123456789, 1001.123456789, 1002.123456789}, 8},
      {"151234", {123456.5, 123457.5, 123458.5}, 10},
      {"7.3e6", {-3000000.5, -3000000, -2999999.5}, 11},
      {"6e14: capped", {1e15, 1e15 + 2, 1e15 + 4}, 17},
      {"one bit apart: capped", {1, std::nextafter(1.0, 2.0), 1}, 17},
      {"equal", {5e6, 5e6, 5e6}, 6},
      {"equal, the mean rounded off", {0.1, 0.1, 0.1}, 6},
      {"zeros", {0, 0, 0}, 6},
      {"not finite", {inf, 1000.25, 1000.5}, 6},
      {"not a number", {std::nan(""), 1000.25, 1000.5}, 6},
  };
  // Each listed column becomes one matrix column, so neighbours with quite different precisions
  // are written side by side in the same rows.
  Matrix m(3, static_cast<int>(columns.size()));
  std::string expected = "3\n";
  for (int i = 0; i < 3; i++) {
    std::ostringstream row;
    for (std::size_t j = 0; j < columns.size(); j++) {
      m(i, static_cast<int>(j)) = columns[j].values[i];
      row.precision(columns[j].precision);
      row << (j > 0 ? " \t" : "") << columns[j].values[i];
    }
    expected += row.str() + "\n";
  }
  const std::string name = dir.file("out.txt");
  writeToFile(m, name.c_str(), true, false);
  const std::vector<std::string> written = test_support::lines(dir.read("out.txt"));
  const std::vector<std::string> wanted = test_support::lines(expected);
  ASSERT_EQ(written.size(), 4u);
  for (int i = 1; i < 4; i++) {
    // Comparing word by word names the column that is wrong. Extraction skips the separators, so
    // the comparison of the whole file at the end is still needed to check those.
    std::istringstream got(written[i]), want(wanted[i]);
    for (const Column& column : columns) {
      std::string a, b;
      got >> a;
      want >> b;
      EXPECT_EQ(a, b) << column.name;
    }
  }
  EXPECT_EQ(dir.read("out.txt"), expected);
}

// On Linux, writing to /dev/full fails with "no space left". The matrix has the size used above to
// bring in the writer's threads, so a thread that kept waiting for its turn after the failure
// would hang this test.
TEST_F(MatrixFileTest, FailedWriteOnSeveralThreadsIsReportedWithoutHanging) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Matrix large = awkwardMatrix(10000, 60);
  // The descriptor belongs to the test: writeMatrixLayout returns false on failure and must leave
  // it open, since the next round uses it again.
  const int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const int threads : {1, 2, 7})
    withThreads(threads, [&]() { EXPECT_FALSE(writeMatrixLayout(fd, large, false, false)); });
  close(fd);
}

TEST_F(MatrixFileFailureTest, OutputInAMissingDirectoryCannotBeOpened) {
  const std::string name = dir.file("no/such/dir/out.txt");
  EXPECT_FAILURE(
      writeToFile(twoByThree(), name.c_str(), true, false),
      exactly("\nERROR: Can not open output file " + name + "\nNo such file or directory\n"));
  // A directory exists but cannot be opened for writing as a file. Only the start of the message
  // is matched, without the path or the system's reason.
  EXPECT_FAILURE(writeToFile(twoByThree(), dir.path().c_str(), true, false),
                 "ERROR: Can not open output file ");
}

TEST_F(MatrixFileFailureTest, FailedWriteToADeviceFailsAndLeavesTheDevice) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_FAILURE(writeToFile(twoByThree(), "/dev/full", true, false),
                 exactly("\nERROR while writing output file /dev/full\nNo space left on device\n"));
  // A failed write to an ordinary file leaves no new file behind. That clean-up must not extend to
  // a device named as the output, which has to remain where it was.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// The names in the scratch directory.
std::vector<std::string> entries(const TempDir& dir) {
  // Hidden names are listed too, which matters because the writer's temporary file starts with a
  // dot. The iterator gives no fixed order, so the names are sorted to make comparisons
  // repeatable.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(MatrixFileFailureTest, FailedWriteLeavesTheOldFileAndNothingElse) {
  const std::string name = dir.write("out.txt", "an old file");
  // Each row takes 99 bytes: ten times 0.333333, nine two-character separators and a newline. The
  // whole file is about 198000 bytes, far over the limit of 4096 set below.
  Matrix big(2000, 10);
  big = 1.0 / 3;
  // A file size limit makes the writes fail part-way.
  // The limit is lowered for the write alone and restored however it ends.
  auto writeWithLimit = [&]() {
    struct Restore {
      struct rlimit limit;
      void (*handler)(int);
      // The destructor also runs when writeToFile leaves by an exception. The limit goes back
      // first and the handler second, so the default action of SIGXFSZ is never in force together
      // with the small limit.
      ~Restore() {
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, handler);
      }
    } restore{};
    getrlimit(RLIMIT_FSIZE, &restore.limit);
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
    // whose text is the "File too large" expected below.
    restore.handler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so changing that one would make the restore fail.
    struct rlimit limit = {4096, restore.limit.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    writeToFile(big, name.c_str(), true, false);
  };
  EXPECT_FAILURE(writeWithLimit(),
                 exactly("\nERROR while writing output file " + name + "\nFile too large\n"));
  EXPECT_EQ(dir.read("out.txt"), "an old file");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
}

// Follows an OutputFile through its life: opening creates a temporary file beside the target,
// commit puts the content in place, and any other end removes the temporary and leaves the target
// alone. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(MatrixFileDeathTest, TemporaryFileIsThereFromTheOpeningAndGoneOnEveryWayOut) {
  const std::string name = dir.write("out.txt", "an old file");
  {
    OutputFile output = openOutputFile(name.c_str());
    const std::vector<std::string> names = entries(dir);
    ASSERT_EQ(names.size(), 2u);
    // The name tells the process that writes it.
    const std::string start = ".out.txt." + std::to_string(getpid()) + ".";
    // The dot sorts before the letter o, so names[0] is the temporary file. Searching backwards
    // from position 0 can match only at the beginning, which makes this a prefix test; six more
    // characters must follow the prefix.
    EXPECT_EQ(names[0].rfind(start, 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), start.size() + 6) << names[0];
    EXPECT_EQ(dir.read("out.txt"), "an old file");
  }
  // Dropped without a commit.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  // Left by a failure elsewhere, before the commit.
  EXPECT_FAILURE(
      {
        OutputFile output = openOutputFile(name.c_str());
        throw Failure("\nERROR: elsewhere\n");
      },
      "ERROR: elsewhere");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  // Ended by a signal during the writing.
  EXPECT_EXIT(
      {
        OutputFile output = openOutputFile(name.c_str());
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  EXPECT_EQ(dir.read("out.txt"), "an old file");

  OutputFile output = openOutputFile(name.c_str());
  // output is still alive during the checks that follow, so commit itself, and not the destructor,
  // must have replaced the old file and left no temporary behind.
  output.commit(twoByThree(), true, false);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  EXPECT_EQ(dir.read("out.txt"), "2\n1 \t2 \t3\n4 \t5 \t6\n");
}

// ---------------------------------------------------------------------------
// Report layout

TEST(ReportLayout, PrintsMatricesInBrackets) {
  Matrix corr(2, 2);
  corr = 1, 0.5, 0.5, 1;
  EXPECT_EQ(report(corr), "(0,1) x (0,1)\n[ 1 0.5 \n  0.5 1 ]\n");
  EXPECT_EQ(report(twoByThree()), "(0,1) x (0,2)\n[ 1 2 3 \n  4 5 6 ]\n");
  Matrix column(3, 1);
  column = -1, 1e-7, 2e6;
  EXPECT_EQ(report(column), "(0,2) x (0,0)\n[ -1 \n  1e-07 \n  2e+06 ]\n");
  EXPECT_EQ(report(Matrix()), "(0,-1) x (0,-1)\n[ ]\n");
}

TEST(ReportLayout, PrintsVectorsInBrackets) {
  Vector v(3);
  v = 1, 2, 3;
  EXPECT_EQ(report(v), "(0,2)\n[ 1 2 3 ]\n");
  EXPECT_EQ(report(Vector()), "(0,-1)\n[ ]\n");
}

// The precision set by the caller must apply to the values, giving 0.333 in place of 0.333333, and
// the returned stream must be the one passed in for "next" to arrive in os.
TEST(ReportLayout, UsesTheStreamSettingsAndReturnsTheStream) {
  Vector v(2);
  v = 1.0 / 3, 2.0 / 3;
  std::ostringstream os;
  os.precision(3);
  printVector(os, v) << "next";
  EXPECT_EQ(os.str(), "(0,1)\n[ 0.333 0.667 ]\nnext");
}

// Counts the flushes of a stream.
class FlushCounter : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  // Flushing an ostream calls this through pubsync, so each std::endl or flush adds one, while a
  // plain newline adds nothing.
  int sync() override {
    flushes++;
    return std::stringbuf::sync();
  }
};

TEST(ReportLayout, EveryLineEndFlushes) {
  FlushCounter buffer;
  std::ostream os(&buffer);
  Matrix m = twoByThree();
  printMatrix(os, m);
  EXPECT_EQ(buffer.flushes, 3);
  Vector v(2);
  v = 1, 2;
  printVector(os, v);
  // The count runs on from the matrix: three lines there, the index line and two rows, and two
  // more for the vector make five.
  EXPECT_EQ(buffer.flushes, 5);
}

}  // namespace

namespace {

// readNumber takes a token as the stream's extraction of a double reads it,
// and only when the number is the whole token.
TEST(ReadNumberTest, TakesWholeTokensAsTheStreamReadsThem) {
  // A token is trailing when a valid number comes first, as 0 does in "0x10" or 1e5 in "1e5e". It
  // is none when the number itself fails: "1e" lacks its exponent digits, and "-1e999x" is out of
  // range, which counts before the extra letter. The denormal 4.9e-324 is still a number.
  const struct {
    const char* token;
    NumberToken kind;
  } cases[] = {
      {"2", NumberToken::number},      {"-0.25", NumberToken::number},
      {"+3", NumberToken::number},     {".5", NumberToken::number},
      {"5.", NumberToken::number},     {"1.5e-3", NumberToken::number},
      {"1E+300", NumberToken::number}, {"4.9e-324", NumberToken::number},
      {"2,5", NumberToken::trailing},  {"1xyz", NumberToken::trailing},
      {"0x10", NumberToken::trailing}, {"1.5.3", NumberToken::trailing},
      {"1e5e", NumberToken::trailing}, {"3;", NumberToken::trailing},
      {"x", NumberToken::none},        {"nan", NumberToken::none},
      {"inf", NumberToken::none},      {"1e", NumberToken::none},
      {"-", NumberToken::none},        {".", NumberToken::none},
      {"1e999", NumberToken::none},    {"-1e999x", NumberToken::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::istringstream in(std::string("  ") + c.token + "\n7");
    // -42 marks an untouched value: unless the whole token is a number, readNumber must not store
    // anything, not even the 2 of "2,5". The token, however, is handed back in every case.
    double value = -42;
    std::string token;
    EXPECT_EQ(readNumber(in, value, token), c.kind);
    EXPECT_EQ(token, c.token);
    if (c.kind == NumberToken::number) {
      std::istringstream stream(c.token);
      double expected = 0;
      stream >> expected;
      EXPECT_EQ(value, expected);
    } else {
      EXPECT_EQ(value, -42);
    }
  }
  std::istringstream empty("  \n");
  double value = 0;
  std::string token;
  EXPECT_EQ(readNumber(empty, value, token), NumberToken::none);
}

TEST(ReadNumberTest, ByteOrderMarkIsSkippedOnlyWhole) {
  // The literal is split because a hex escape takes in all hex digits that follow; written in one
  // piece, the 12 would become part of the last byte.
  std::istringstream marked(
      "\xEF\xBB\xBF"
      "12");
  skipByteOrderMark(marked);
  int n = 0;
  EXPECT_TRUE(marked >> n);
  EXPECT_EQ(n, 12);
  std::istringstream plain("34");
  skipByteOrderMark(plain);
  EXPECT_TRUE(plain >> n);
  EXPECT_EQ(n, 34);
  std::istringstream part(
      "\xEF"
      "56");
  skipByteOrderMark(part);
  // The first byte of an incomplete mark must still be there to read. get returns it as an
  // unsigned value, so it compares equal to 0xEF even where char is signed.
  EXPECT_EQ(part.get(), 0xEF);
}

}  // namespace

namespace {

// A count is read as the stream reads an int, value, failure and what is
// left alike, as long as it has at most 18 digits; more digits fail at once.
TEST(ReadCount, ReadsAsTheStreamReadsAnInt) {
  const std::vector<std::string> texts = {"12 3",
                                          "  \n 7x",
                                          "+5 ",
                                          "-3",
                                          "2.5",
                                          "0",
                                          "007 1",
                                          "x12",
                                          "",
                                          "   ",
                                          "+",
                                          "- 4",
                                          "2147483647",
                                          "2147483648",
                                          "-2147483648",
                                          "-2147483649",
                                          "999999999999999999 1",
                                          "\t\t42\n"};
  for (const std::string& text : texts) {
    std::istringstream byStream(text);
    std::istringstream byCount(text);
    // Both variables start at the same odd value, so a reader that reported success without
    // storing anything would be caught against the stream's result.
    int streamValue = -99;
    int countValue = -99;
    const bool streamRead = static_cast<bool>(byStream >> streamValue);
    const bool countRead = readCount(byCount, countValue);
    EXPECT_EQ(countRead, streamRead) << "'" << text << "'";
    // After a failure only the verdict is compared. The stream stores something even then, for
    // example 2147483647 for the text "2147483648", and readCount is not held to that.
    if (streamRead) {
      EXPECT_EQ(countValue, streamValue) << "'" << text << "'";
      std::string streamRest;
      std::string countRest;
      // With a null character as delimiter, getline takes everything left, newlines included. If
      // the number ended the text, the stream is already at its end and both strings stay empty.
      std::getline(byStream, streamRest, '\0');
      std::getline(byCount, countRest, '\0');
      EXPECT_EQ(countRest, streamRest) << "'" << text << "'";
    }
    EXPECT_FALSE(byCount.bad());
  }
  // Nineteen digits is one more than readCount accepts. Eighteen always fit a 64-bit integer, so
  // up to that length the value can be built first and then compared with the range of int.
  std::istringstream longDigits(std::string(19, '1') + " 2");
  int value = 0;
  EXPECT_FALSE(readCount(longDigits, value));
}

// A word is read as `in >> word` reads it, up to its longest length; a
// longer one is read one character beyond and no further.
TEST(ReadToken, StopsOneCharacterBeyondTheLongestWord) {
  struct Case {
    std::string text;
    std::size_t maxLength;
    TokenRead read;
    std::string token;
    std::string rest;
  };
  // With a limit of 3, the fourth character has to be taken to know that a word is too long.
  // "abcdefgh" thus gives the token "abcd" and leaves "efgh", while "abc" followed by a blank or
  // the end is a whole word.
  const std::vector<Case> cases = {
      {"  abc def", 3, TokenRead::word, "abc", " def"},
      {"abcd def", 3, TokenRead::tooLong, "abcd", " def"},
      {"abcdefgh", 3, TokenRead::tooLong, "abcd", "efgh"},
      {"abc", 3, TokenRead::word, "abc", ""},
      {" \n\t ", 3, TokenRead::none, "", ""},
      {"", 3, TokenRead::none, "", ""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // The old text must be gone even when no word is found, as the two cases with an empty
    // expected token require.
    std::string token = "old";
    EXPECT_EQ(readToken(in, token, c.maxLength), c.read) << "'" << c.text << "'";
    EXPECT_EQ(token, c.token) << "'" << c.text << "'";
    // Reaching the end of the text sets the stream's state flags, and getline would then extract
    // nothing. Clearing them first makes sure that an unread remainder is really seen.
    in.clear();
    std::string rest;
    std::getline(in, rest, '\0');
    EXPECT_EQ(rest, c.rest) << "'" << c.text << "'";
  }
}

}  // namespace
