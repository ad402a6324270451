#include "engine/target_files.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/run_options.hpp"
#include "margins/kinds.hpp"
#include "multivar/corr.hpp"

const char* const corrsFile = "tg_corrs.txt";
const char* const marginsFile = "tg_margins.txt";

namespace {

// Longest code word and file name the margins file may hold.
const std::size_t maxCodeLength = 9;
const std::size_t maxFileNameLength = 255;

[[noreturn]] void failWrongDimension() {
  throw Failure(
      messageText("\nERROR: wrong format of datafile ", marginsFile, " [wrong dimension]\n"));
}

[[noreturn]] void failEntry(int entry) {
  throw Failure(
      messageText("\nERROR: wrong format of datafile ", marginsFile, " [margin ", entry, "]\n"));
}

[[noreturn]] void failUnknownType(const std::string& code) {
  throw Failure(messageText("\nERROR: unknown type of marginal distribution: '", code, "'\n"));
}

// Parameters that describe no distribution would divide by zero or take
// logarithms of negatives once studentized.
void checkParams(const MarginParam& param, int entry) {
  const std::string problem = param.problem();
  if (!problem.empty()) {
    throw Failure(
        messageText("\nERROR: invalid parameters of margin ", entry, ": ", problem, "\n"));
  }
}

// Reads count numbers of the entry; any that cannot be read fails the entry,
// and so does a number glued to other characters ("2,5"), naming the token.
std::vector<double> readNumbers(std::istream& in, int count, int entry) {
  std::vector<double> numbers(count);
  std::string token;
  for (int k = 0; k < count; k++) {
    switch (readNumber(in, numbers[k], token)) {
      case NumberToken::number:
        break;
      case NumberToken::trailing:
        throw Failure(messageText("\nERROR: wrong format of datafile ", marginsFile, " [margin ",
                                  entry, ": '", token, "' is not a number]\n"));
      case NumberToken::tooLong:
        throw Failure(messageText("\nERROR: wrong format of datafile ", marginsFile, " [margin ",
                                  entry, ": ", tooLongForANumber(), "]\n"));
      case NumberToken::none:
        failEntry(entry);
    }
  }
  return numbers;
}

// Entries of a correlation matrix may miss symmetry, the unit diagonal and
// the range [-1, 1] by this much (absolute; the entries are at most about 1),
// so that a matrix written out by another program with a few ulps of rounding
// passes, while a matrix that means something else does not.
const double correlationTolerance = 1e-12;

[[noreturn]] void failCorrelations(const std::string& what) {
  throw Failure(messageText("\nERROR: the correlation matrix in ", corrsFile, " ", what, "!\n"));
}

std::string entryName(int i, int j) {
  return "entry (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ")";
}

std::string number(double x) {
  std::ostringstream text;
  text << x;
  return text.str();
}

// The factorization reads only the upper triangle and the error only the
// lower one, and both take the diagonal for 1: a matrix that is not a
// correlation matrix would be aimed at as one thing and measured as another.
void checkCorrelationMatrix(const Matrix& corrs) {
  const int n = corrs.rows();
  for (int i = 0; i < n; i++)
    if (!(std::fabs(corrs(i, i) - 1) <= correlationTolerance))
      failCorrelations("has " + entryName(i, i) + " = " + number(corrs(i, i)) + ", not 1");
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++)
      if (!(std::fabs(corrs(i, j)) <= 1 + correlationTolerance))
        failCorrelations("has " + entryName(i, j) + " = " + number(corrs(i, j)) +
                         ", outside [-1, 1]");
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (!(std::fabs(corrs(i, j) - corrs(j, i)) <= correlationTolerance))
        failCorrelations("is not symmetric: " + entryName(i, j) + " = " + number(corrs(i, j)) +
                         ", " + entryName(j, i) + " = " + number(corrs(j, i)));
}

// Reads one blank-separated word of at most maxLength characters; a longer
// one is read no further.
std::string readWord(std::istream& in, std::size_t maxLength, int entry) {
  std::string word;
  if (readToken(in, word, maxLength) != TokenRead::word) failEntry(entry);
  return word;
}

// The kind of an entry's code word; this file knows lower case only.
MarginCode entryCode(const std::string& word) {
  const MarginCode code = lookupMarginCode(word, CodeCase::lower);
  if (code.kind == nullptr) failUnknownType(word);
  return code;
}

// Reads the rest of the entry whose code word has already been read, and
// returns its parameter object, checked and studentized.
std::unique_ptr<MarginParam> readEntry(std::istream& in, const MarginKind* kind, int entry,
                                       int format, std::vector<std::string>& sampleFiles) {
  EntryArguments arguments;
  arguments.numbers = readNumbers(in, kind->numberCount, entry);
  // A file name, or a word read and not used, of at most as many
  // characters.
  if (kind->word == EntryWord::fileName || kind->word == EntryWord::ignored)
    arguments.word = readWord(in, maxFileNameLength, entry);
  if (kind->word == EntryWord::fileName) sampleFiles.push_back(arguments.word);
  arguments.format = format;
  std::unique_ptr<MarginParam> param = kind->makeParam(arguments);
  checkParams(*param, entry);
  if (!param->studentized) param->studentize();
  return param;
}

}  // namespace

void requireScenariosForCorrelations(int nmbVars, int nmbScen) {
  if (nmbVars > 1 && nmbScen <= nmbVars) {
    throw Failure(messageText("\nERROR: ", nmbVars, " random variables need at least ",
                              static_cast<long long>(nmbVars) + 1, " scenarios!\n"));
  }
}

int readTargetCorrs(QEL_Alg& alg, const RunOptions& runOptions) {
  const int nmbScen = runOptions.nmbScen;
  Matrix corrs;
  readFromFile(corrs, corrsFile);
  if (corrs.rows() != corrs.columns() || corrs.rows() == 0) {
    throw Failure(std::string("\nERROR - Wrong dimensions of the correlation matrix!\n"));
  }
  checkCorrelationMatrix(corrs);
  requireScenariosForCorrelations(corrs.rows(), nmbScen);
  alg.setEquiProb(runOptions.equiProb);
  alg.initialize(corrs.rows(), nmbScen);
  const MultivarParam_Corr param(corrs);
  alg.initMultivar("C", param, runOptions.cError);
  return corrs.rows();
}

std::vector<std::string> readTargetMargins(QEL_Alg& alg, const RunOptions& runOptions) {
  std::error_code error;
  if (std::filesystem::is_directory(marginsFile, error)) {
    throw Failure(
        messageText("\nERROR: Can not open datafile ", marginsFile, " - it is a directory\n\n"));
  }
  std::ifstream in(marginsFile);
  skipByteOrderMark(in);
  if (!in) {
    throw Failure(messageText("\nERROR: Can not open datafile ", marginsFile, "\n\n"));
  }
  int count = 0;
  if (!readCount(in, count) || count != alg.nmbVars()) failWrongDimension();

  // Every entry is read and checked before the first margin is registered.
  std::vector<MarginCode> codes;
  std::vector<std::unique_ptr<MarginParam>> params;
  std::vector<std::string> sampleFiles;
  for (int i = 0; i < count; i++) {
    codes.push_back(entryCode(readWord(in, maxCodeLength, i + 1)));
    params.push_back(readEntry(in, codes[i].kind, i + 1, runOptions.format, sampleFiles));
  }
  in.close();

  for (int i = 0; i < count; i++) {
    alg.initMargin(i, codes[i], *params[i], runOptions.mError);
    params[i].reset();  // the margin keeps its own copy
  }
  return sampleFiles;
}
