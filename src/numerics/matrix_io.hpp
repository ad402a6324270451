// Matrix and vector text files, and the report layout of arrays.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "numerics/arrays.hpp"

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

// The longest word that readNumber takes for a number; a longer one is read
// no further.
constexpr std::size_t maxNumberLength = 1024;

// What readNumber found.
enum class NumberToken {
  number,    // a whole token that is a number: the value is set
  none,      // the end of the input, or a token that does not start as a number
  trailing,  // a number followed by other characters in the same token
  tooLong,   // a word of more than maxNumberLength characters
};

// What readToken found.
enum class TokenRead { word, none, tooLong };
// Skips blanks and reads the next blank-separated word into token, as
// `in >> token` does, but of at most maxLength characters: a longer word is
// read no further than maxLength + 1 characters (which token then holds).
TokenRead readToken(std::istream& in, std::string& token, std::size_t maxLength);
// Reads a count as `in >> value` does for an int (blanks, an optional sign,
// the digits), but reads no more than 18 digits: false, with the stream
// failed, when there is no count or it is beyond an int.
bool readCount(std::istream& in, int& value);
// Takes the next word of in and converts it with the same rules that
// `in >> double` applies (sign, digits, fraction, exponent; overflow gives
// none), accepting it only if nothing follows the number inside the word.
// The word itself is left in token.
NumberToken readNumber(std::istream& in, double& value, std::string& token);
// The message text of a number's word that readNumber found too long.
std::string tooLongForANumber();
// Skips a UTF-8 byte-order mark at the current position of in, if any.
void skipByteOrderMark(std::istream& in);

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
