// Numeric helpers of qelgen: the Matrix and Vector types, their text files
// and report layout, dense linear algebra, the shared random generator, the
// standard-normal helpers, and searching and counting.
//
// The helpers leave their arguments untouched, and an array they return is
// newly allocated, shared with no other array. Every fatal failure throws a
// Failure that carries its message (status 1).
#pragma once

#include <blitz/array.h>
#include <random/mt.h>
#include <random/normal.h>
#include <random/uniform.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "numerics/failure.hpp"

// Indices from 0; a Matrix is stored by rows, element (i, j) in row i and
// column j. A copy-constructed array is a view onto the same reference-counted
// memory; assignment (=) copies element by element into the memory the target
// already holds; resize allocates anew. .copy() gives an independent array.
typedef blitz::Array<double, 2> Matrix;
typedef blitz::Array<double, 1> Vector;

// ---------------------------------------------------------------------------
// Matrix and vector text files

// Matrix layout: row count, column count, then the values by rows; any
// white space separates tokens and the rest of the file is never read.
// A target of another shape is resized (with a warning when it was not
// empty); otherwise the values are written into its existing storage.
// Returns 0; every failure fails with its message.
int readFromFile(Matrix& target, const char* fileName);
// Vector layout: element count, then the values.
int readFromFile(Vector& target, const char* fileName);
// Both readers skip a UTF-8 byte-order mark at the start of the file, refuse
// a directory ("ERROR: Can not open datafile <name> - it is a directory"),
// and refuse a value whose token is more than a number ("2,5", "1xyz") with
// "ERROR while reading datafile <name> [<entry>: '<token>' is not a
// number]"; a token that does not start as a number keeps the plain
// "ERROR while reading datafile <name>".

// What readNumber found.
enum class NumberToken {
  number,    // a whole token that is a number: the value is set
  none,      // the end of the input, or a token that does not start as a number
  trailing,  // a number followed by other characters in the same token
};
// Reads the next blank-separated token of in as a number, as the stream's
// extraction of a double reads it (an optional sign, digits, an optional
// fraction and exponent; a value beyond the range of doubles is none), but
// only when the number is the whole token. token is set to the token read.
NumberToken readNumber(std::istream& in, double& value, std::string& token);
// Skips a UTF-8 byte-order mark at the current position of in, if any.
void skipByteOrderMark(std::istream& in);

// The names of the files that the two readers have opened, each once, in
// the order of their first reading.
const std::vector<std::string>& filesRead();

// Writes the matrix layout: optionally the row count line and the column
// count line, then one line per row with the values separated by " \t".
// Values are in general notation with six significant digits, as a stream
// writes them by default, except in a column whose spread is small beside
// its values: with m the largest absolute value and sd the standard
// deviation of the column, it gets max(6, ceil(log10(m / sd)) + 4) digits,
// at most 17 (a column of equal values keeps 6).
// The file appears complete or not at all (see output_file.hpp): a failure
// to open it fails with "ERROR: Can not open output file ", a
// failure to write, sync, close or rename it with "ERROR while writing
// output file ", each followed by the system's reason on a line of its own,
// leaving an existing file of the name untouched.
int writeToFile(const Matrix& source, const char* fileName, bool writeRowCount,
                bool writeColumnCount);
// The same layout written to an open file descriptor, rows formatted on
// several threads and written in order. False when a write fails (errno
// tells why).
bool writeMatrixLayout(int fd, const Matrix& source, bool writeRowCount, bool writeColumnCount);

// Report layout, as Blitz++'s stream output of arrays:
//   (0,1) x (0,1)        (0,2)
//   [ 1 0.5              [ 1 2 3 ]
//     0.5 1 ]
std::ostream& printMatrix(std::ostream& os, const Matrix& m);
std::ostream& printVector(std::ostream& os, const Vector& v);

// ---------------------------------------------------------------------------
// Dense linear algebra

// Lower triangular L with L * L^T = A, read from A's upper triangle and
// diagonal only. A pivot below tolerance fails with
// "ERROR: Cholesky failed, matrix not positive definite!". A pivot that is
// not a number is not below the tolerance and passes, on purpose: the test
// is "tolerance > pivot", and the NaN then runs through the factor into the
// entries that depend on it. Callers that must not see one check first.
Matrix cholesky(const Matrix& A, double tolerance);
// The same factorisation for a matrix that may fail without ending the
// program: false when a pivot is below tolerance (factor is then left as it
// was), else true with the factor in factor, newly allocated.
bool tryCholesky(const Matrix& A, double tolerance, Matrix& factor);
// What cholesky does with a matrix that is not positive definite: writes
// "ERROR: Cholesky failed, matrix not positive definite!" and fails.
[[noreturn]] void failNotPositiveDefinite();
// Inverse of a lower-triangular matrix, by back substitution, row by row.
Matrix invertLowerTriangular(const Matrix& L);
// A times B for a lower-triangular A (its upper triangle is never read); B has
// at least as many rows as A.
Matrix multLowerTriangular(const Matrix& A, const Matrix& B);
// The same into Y, written in place when it is already m by q with adjacent
// elements in each row and reallocated otherwise. Y must not overlap A or B.
void multLowerTriangularInto(const Matrix& A, const Matrix& B, Matrix& Y);

// ---------------------------------------------------------------------------
// Random numbers

// The one Mersenne Twister of the program: Blitz++'s generator in shared-state
// mode, built with seed 4357 before main runs. Every draw of the system comes
// from it, so the order of draws fixes a run for a given seed.
class SharedGenerator : public ranlib::IRNGWrapper<ranlib::MersenneTwister, ranlib::sharedState> {
 public:
  // The next raw 32-bit output.
  unsigned int random32() { return irng_.random(); }
  // The next count raw outputs into out, in order: what count calls of
  // random32 give, and the generator moves on as far. One pass over a copy
  // of the state, its regeneration and tempering in vector instructions.
  void outputs(unsigned int* out, long long count);
};
extern SharedGenerator sharedGenerator;

// Seeds the shared generator: a negative seed takes the calendar time in
// seconds (low 32 bits); 0 is replaced by 4357.
void seedRandom(int seed);
// Next 32-bit output.
unsigned int random32();
// Uniform on [0, 1): two outputs, the later one the high part.
double uniformDraw();
// Uniform on (0, 1): uniform draws until one is not 0.
double uniformOpenDraw();
// Standard normal (ratio of uniforms, Blitz++'s unit normal distribution).
double normalDraw();
// The next count raw outputs into out, as sharedGenerator.outputs.
void random32Into(unsigned int* out, long long count);
// The uniform draw on [0, 1) that the two outputs make, the first drawn
// first: the exact sum second * 2^-32 + first * 2^-64, rounded once. The
// same expression as Blitz++'s uniform distribution, so the same bits.
inline double uniformFromOutputs(unsigned int first, unsigned int second) {
  return static_cast<double>(first * ranlib::norm64open + second * ranlib::norm32open);
}

// ---------------------------------------------------------------------------
// Standard-normal helpers

// Rational approximation of the standard normal quantile (absolute error
// below 4.5e-4); p is clamped to [1e-307, 0.9999999999999999].
double normalQuantile(double p);
// Fills v (its size n unchanged) with the conditional means of N(0,1) over n
// cells of equal probability, ascending; with shuffle, permutes them by a
// forward Fisher-Yates shuffle (one uniform draw per element).
void discretisedNormal(Vector& v, bool shuffle);
// Permutes v in place by a forward Fisher-Yates shuffle: element j swaps with
// one of j .. n-1 picked by one uniform draw, for j = 0, 1, ...
void shuffleValues(Vector& v);
// The same shuffle of the n elements at v with its draws given: outputs holds
// the 2 n raw outputs that shuffleValues would draw, in order. Draws nothing,
// so shuffles of different arrays may run on several threads.
void shuffleWithOutputs(double* v, int n, const unsigned int* outputs);

// ---------------------------------------------------------------------------
// Searching and counting

// For an ascending v: the last j with v[j] <= x, -1 below v[0]. For a
// descending v: the last j with v[j] > x. x equal to v[0] gives 0 and x equal
// to the last element gives n-1. v must hold at least one element.
int bisectionSearch(const Vector& v, double x);
// True when every element equals the first (so also for fewer than two
// elements). A value that is not a number equals nothing.
bool allValuesEqual(const Vector& v);
// n over k as a product of double quotients, rounded; k <= 0 gives 1.
int binomialCoefficient(int n, int k);
