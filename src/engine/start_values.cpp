#include "engine/start_values.hpp"

#include <cmath>
#include <iostream>

#include "engine/run_options.hpp"
#include "numerics/checks.hpp"

namespace {

[[noreturn]] void failProbabilities(const char* what) {
  throw Failure(messageText(what, options::pFile, "!\n"));
}

}  // namespace

void readProbabilities(QEL_Alg& alg) {
  if (options::pFile[0] == '\0') return;  // equal probabilities, as initialize set them

  Vector fileProbs(alg.nmbScen());
  readFromFile(fileProbs, options::pFile);
  if (static_cast<int>(fileProbs.size()) != alg.nmbScen())
    failProbabilities("ERROR: wrong number of probabilities in file ");

  // Negative or non-finite weights, or weights that cannot be normalised,
  // would make every weighted moment meaningless.
  // The file's message says no more than that, whichever check fails.
  double sum = 0;
  for (int s = 0; s < alg.nmbScen(); s++) {
    if (!checkNonNegativeFinite("probability", fileProbs(s)).empty())
      failProbabilities("ERROR: invalid probabilities in file ");
    sum += fileProbs(s);
  }
  if (!checkPositiveFinite("sum of probabilities", sum).empty())
    failProbabilities("ERROR: invalid probabilities in file ");

  if (std::fabs(sum - 1) > 1e-5) {
    std::cerr << "Warning: Probabilities do not sum up to 1 -> normalizing!" << std::endl;
    for (int s = 0; s < alg.nmbScen(); s++) fileProbs(s) = fileProbs(s) / sum;
  }
  alg.setProbs(fileProbs);
}

void readStartValues(QEL_Alg& alg) {
  const char* const fileName = options::sFile;
  if (fileName[0] == '\0') return;

  Matrix fileValues;
  readFromFile(fileValues, fileName);
  // One row per variable, like the scenario matrix (shared storage).
  const Matrix fileByVariable = fileValues.transpose(blitz::secondDim, blitz::firstDim);
  int fileVars = fileByVariable.rows();
  const int fileScen = fileByVariable.columns();
  const int nmbVars = alg.nmbVars();
  const int nmbScen = alg.nmbScen();

  if (fileVars == nmbVars && fileScen == nmbScen) {
    alg.setStartValues(fileByVariable);
    return;
  }

  Matrix start(nmbVars, nmbScen);
  start = 0;
  if (fileVars > nmbVars) {
    std::cerr << "WARNING: Too many random variables in file " << fileName << "!" << std::endl
              << "         Ignoring all the extra variables.." << std::endl;
    fileVars = nmbVars;
  }
  if (fileScen > nmbScen) {
    // Scenarios of the file drawn with replacement: one raw 32-bit output per
    // scenario, taken modulo fileScen. This is the draw the program has always made,
    // so a seed picks the same file scenarios; the slight lean of the modulo
    // towards low indices (at most fileScen / 2^32) comes with it.
    for (int s = 0; s < nmbScen; s++) {
      const int k = static_cast<int>(random32() % static_cast<unsigned int>(fileScen));
      for (int i = 0; i < fileVars; i++) start(i, s) = fileByVariable(i, k);
    }
  } else {
    for (int i = 0; i < fileVars; i++) {
      for (int s = 0; s < fileScen; s++) start(i, s) = fileByVariable(i, s);
    }
    if (fileScen < nmbScen) {
      std::cerr << "WARNING: Not enough scenarios in file " << fileName << "!" << std::endl
                << "         Sampling the rest of values from N(0,1).." << std::endl;
      // Variable by variable, then scenario by scenario: the seed fixes them.
      for (int i = 0; i < fileVars; i++) {
        for (int s = fileScen; s < nmbScen; s++) start(i, s) = normalDraw();
      }
    }
  }

  if (fileVars < nmbVars) {
    std::cerr << "WARNING: Not enough random variables in file " << fileName << "!" << std::endl
              << "         Using a standard initialization for the rest.." << std::endl;
    for (int i = 0; i < fileVars; i++) alg.setStartRow(i, start(i, blitz::Range::all()));
  } else {
    alg.setStartValues(start);
  }
}
