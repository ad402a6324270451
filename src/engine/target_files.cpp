#include "engine/target_files.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/run_options.hpp"
#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"
#include "multivar/corr.hpp"

namespace {

const char* const corrsFile = "tg_corrs.txt";
const char* const marginsFile = "tg_margins.txt";

// Longest code word and file name the margins file may hold.
const std::size_t maxCodeLength = 9;
const std::size_t maxFileNameLength = 255;

[[noreturn]] void failWrongDimension() {
  std::cerr << std::endl
            << "ERROR: wrong format of datafile " << marginsFile << " [wrong dimension]"
            << std::endl;
  endProgram(1);
}

[[noreturn]] void failEntry(int entry) {
  std::cerr << std::endl
            << "ERROR: wrong format of datafile " << marginsFile << " [margin " << entry << "]"
            << std::endl;
  endProgram(1);
}

[[noreturn]] void failUnknownType(const std::string& code) {
  std::cerr << std::endl
            << "ERROR: unknown type of marginal distribution: '" << code << "'" << std::endl;
  endProgram(1);
}

// A distribution object whose parameters describe no distribution would
// divide by zero or take logarithms of negatives once studentized.
template <class Param>
void checkParams(const Param& param, int entry) {
  const std::string problem = param.problem();
  if (!problem.empty()) {
    std::cerr << std::endl
              << "ERROR: invalid parameters of margin " << entry << ": " << problem << std::endl;
    endProgram(1);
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

// Builds and studentizes the parameter object of one entry whose code word
// has already been read.
std::unique_ptr<MarginParam> readEntry(std::istream& in, const std::string& code, int entry) {
  const char second = code.size() > 1 ? code[1] : '\0';
  switch (code[0]) {
    case 'm': {
      const std::vector<double> v = readNumbers(in, 4, entry);
      auto param = std::make_unique<MarginParam_moments>();
      param->setFormat(options::format);
      // Stores the moments as working and as input targets, then studentizes
      // (refusing a format flag before the moments are judged).
      param->setTargets(v[0], v[1], v[2], v[3]);
      checkParams(*param, entry);
      return param;
    }
    case 'n': {
      const std::vector<double> v = readNumbers(in, 2, entry);
      auto param = std::make_unique<MarginParam_CDF_normal>(v[0], v[1]);
      checkParams(*param, entry);
      param->studentize();
      return param;
    }
    case 'l': {
      const std::vector<double> v = readNumbers(in, 2, entry);
      auto param = std::make_unique<MarginParam_CDF_lognormal>(v[0], v[1]);
      checkParams(*param, entry);
      param->studentize();
      return param;
    }
    case 't': {
      const std::vector<double> v = readNumbers(in, 3, entry);
      auto param = std::make_unique<MarginParam_CDF_triang>(v[0], v[1], v[2]);
      checkParams(*param, entry);
      param->studentize();
      return param;
    }
    case 'b': {
      std::unique_ptr<MarginParam_CDF_beta> param;
      if (second == 's') {
        const std::vector<double> v = readNumbers(in, 4, entry);
        param = std::make_unique<MarginParam_CDF_beta>(v[0], v[1], v[2], v[3]);
      } else {
        const std::vector<double> v = readNumbers(in, 2, entry);
        param = std::make_unique<MarginParam_CDF_beta>(v[0], v[1], 0.0, 1.0);
      }
      checkParams(*param, entry);
      param->studentize();
      return param;
    }
    case 'h': {
      const std::string fileName = readWord(in, maxFileNameLength, entry);
      // A sample of this entry's own: studentizing rewrites it in place.
      Vector sample;
      if (readFromFile(sample, fileName.c_str()) > 0) {
        std::cerr << "ERROR while reading distribution from file " << fileName << "!" << std::endl;
        endProgram(1);
      }
      auto param = std::make_unique<MarginParam_CDF_data>(sample);
      checkParams(*param, entry);
      param->studentize();
      return param;
    }
    case 'd': {
      // The word names nothing: the distribution is the built-in one.
      std::string ignored;
      if (!(in >> ignored)) failEntry(entry);
      auto param = std::make_unique<MarginParam_CDF_disc>(MarginParam_CDF_disc::builtIn());
      param->studentize();
      return param;
    }
    default:
      failUnknownType(code);
  }
}

}  // namespace

void requireScenariosForCorrelations(int nmbVars, int nmbScen) {
  if (nmbVars > 1 && nmbScen <= nmbVars) {
    std::cerr << std::endl
              << "ERROR: " << nmbVars << " random variables need at least "
              << static_cast<long long>(nmbVars) + 1 << " scenarios!" << std::endl;
    endProgram(1);
  }
}

int readTargetCorrs(QEL_Alg& alg, int nmbScen) {
  Matrix corrs;
  if (readFromFile(corrs, corrsFile) > 0) endProgram(1);
  if (corrs.rows() != corrs.columns()) {
    std::cerr << std::endl << "ERROR - Wrong dimensions of the correlation matrix!" << std::endl;
    endProgram(1);
  }
  requireScenariosForCorrelations(corrs.rows(), nmbScen);
  alg.equiProb = options::equiProb;
  alg.initialize(corrs.rows(), nmbScen);
  const MultivarParam_Corr param(corrs);
  alg.initMultivar("C", param, options::cError);
  return corrs.rows();
}

void readTargetMargins(QEL_Alg& alg) {
  std::ifstream in(marginsFile);
  if (!in) {
    std::cerr << std::endl
              << "ERROR: Can not open datafile " << marginsFile << std::endl
              << std::endl;
    endProgram(1);
  }
  int count = 0;
  if (!(in >> count) || count != alg.nmbVars) failWrongDimension();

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
