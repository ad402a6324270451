#include "engine/target_files.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_options.hpp"
#include "margins/kinds.hpp"
#include "multivar/corr.hpp"

namespace {

const char* const corrsFile = "tg_corrs.txt";
const char* const marginsFile = "tg_margins.txt";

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

// Reads count numbers of the entry; any that cannot be read fails the entry.
std::vector<double> readNumbers(std::istream& in, int count, int entry) {
  std::vector<double> numbers(count);
  for (int k = 0; k < count; k++) {
    if (!(in >> numbers[k])) failEntry(entry);
  }
  return numbers;
}

// Reads one blank-separated word of at most maxLength characters.
std::string readWord(std::istream& in, std::size_t maxLength, int entry) {
  std::string word;
  if (!(in >> word) || word.size() > maxLength) failEntry(entry);
  return word;
}

// Reads the rest of the entry whose code word has already been read, and
// returns its parameter object, checked and studentized.
std::unique_ptr<MarginParam> readEntry(std::istream& in, const std::string& code, int entry) {
  const MarginKind* kind = findKind(code);
  if (kind == nullptr) failUnknownType(code);
  EntryArguments arguments;
  arguments.numbers = readNumbers(in, kind->numberCount, entry);
  if (kind->word == EntryWord::fileName) {
    arguments.word = readWord(in, maxFileNameLength, entry);
  } else if (kind->word == EntryWord::ignored) {
    if (!(in >> arguments.word)) failEntry(entry);
  }
  arguments.format = options::format;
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

int readTargetCorrs(QEL_Alg& alg, int nmbScen) {
  Matrix corrs;
  readFromFile(corrs, corrsFile);
  if (corrs.rows() != corrs.columns()) {
    throw Failure(std::string("\nERROR - Wrong dimensions of the correlation matrix!\n"));
  }
  requireScenariosForCorrelations(corrs.rows(), nmbScen);
  alg.setEquiProb(options::equiProb);
  alg.initialize(corrs.rows(), nmbScen);
  const MultivarParam_Corr param(corrs);
  alg.initMultivar("C", param, options::cError);
  return corrs.rows();
}

void readTargetMargins(QEL_Alg& alg) {
  std::ifstream in(marginsFile);
  if (!in) {
    throw Failure(messageText("\nERROR: Can not open datafile ", marginsFile, "\n\n"));
  }
  int count = 0;
  if (!(in >> count) || count != alg.nmbVars()) failWrongDimension();

  // Every entry is read and checked before the first margin is registered.
  std::vector<std::string> codes;
  std::vector<std::unique_ptr<MarginParam>> params;
  for (int i = 0; i < count; i++) {
    codes.push_back(readWord(in, maxCodeLength, i + 1));
    params.push_back(readEntry(in, codes[i], i + 1));
  }
  in.close();

  for (int i = 0; i < count; i++) {
    alg.initMargin(i, codes[i].c_str(), *params[i], options::mError);
    params[i].reset();  // the margin keeps its own copy
  }
}
