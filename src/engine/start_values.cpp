#include "engine/start_values.hpp"

#include <cmath>
#include <iostream>

#include "engine/run_options.hpp"
#include "numerics/checks.hpp"

namespace {

[[noreturn]] void failProbabilities(const char* what) {
  std::cerr << what << options::pFile << "!" << std::endl;
  endProgram(1);
}

}  // namespace

void readProbabilities(QEL_Alg& alg) {
  if (options::pFile[0] == '\0') return;  // equal probabilities, as initialize set them

  Vector fileProbs(alg.nmbScen);
  if (readFromFile(fileProbs, options::pFile) > 0)
    failProbabilities("ERROR while reading probabilities from file ");
  if (static_cast<int>(fileProbs.size()) != alg.nmbScen)
    failProbabilities("ERROR: wrong number of probabilities in file ");

  // Negative or non-finite weights, or weights that cannot be normalised,
  // would make every weighted moment meaningless.
  // The file's message says no more than that, whichever check fails.
  double sum = 0;
  for (int s = 0; s < alg.nmbScen; s++) {
    if (!checkNonNegativeFinite("probability", fileProbs(s)).empty())
      failProbabilities("ERROR: invalid probabilities in file ");
    sum += fileProbs(s);
  }
  if (!checkPositiveFinite("sum of probabilities", sum).empty())
    failProbabilities("ERROR: invalid probabilities in file ");

  // Scenarios of probability 0 weigh nothing in the correlations: with no
  // more of the others than variables, their correlation matrix is singular.
  int positive = 0;
  for (int s = 0; s < alg.nmbScen; s++)
    if (fileProbs(s) > 0) positive++;
  if (alg.nmbVars > 1 && positive <= alg.nmbVars) {
    std::cerr << std::endl
              << "ERROR: " << alg.nmbVars << " random variables need at least "
              << static_cast<long long>(alg.nmbVars) + 1
              << " scenarios of positive probability, file " << options::pFile << " gives "
              << positive << "!" << std::endl;
    endProgram(1);
  }

  alg.probs = fileProbs;
  if (std::fabs(sum - 1) > 1e-5) {
    std::cerr << "Warning: Probabilities do not sum up to 1 -> normalizing!" << std::endl;
    for (int s = 0; s < alg.nmbScen; s++) alg.probs(s) = alg.probs(s) / sum;
  }
}

void readStartValues(QEL_Alg& alg) {
  const char* const fileName = options::sFile;
  if (fileName[0] == '\0') return;

  Matrix fileValues;
  if (readFromFile(fileValues, fileName) > 0) {
    std::cerr << "ERROR while reading starting values from file " << fileName << "!" << std::endl;
    endProgram(1);
  }
  // One row per variable, like the scenario matrix (shared storage).
  const Matrix F = fileValues.transpose(blitz::secondDim, blitz::firstDim);
  int n = F.rows();
  const int S = F.columns();
  const int nmbVars = alg.nmbVars;
  const int nmbScen = alg.nmbScen;

  if (n == nmbVars && S == nmbScen) {
    alg.setStartValues(F);
    return;
  }

  Matrix X(nmbVars, nmbScen);
  X = 0;
  if (n > nmbVars) {
    std::cerr << "WARNING: Too many random variables in file " << fileName << "!" << std::endl
              << "         Ignoring all the extra variables.." << std::endl;
    n = nmbVars;
  }
  if (S > nmbScen) {
    // Scenarios of the file drawn with replacement: one raw 32-bit output per
    // scenario, taken modulo S. This is the draw the program has always made,
    // so a seed picks the same file scenarios; the slight lean of the modulo
    // towards low indices (at most S / 2^32) comes with it.
    for (int s = 0; s < nmbScen; s++) {
      const int k = static_cast<int>(random32() % static_cast<unsigned int>(S));
      for (int i = 0; i < n; i++) X(i, s) = F(i, k);
    }
  } else {
    for (int i = 0; i < n; i++) {
      for (int s = 0; s < S; s++) X(i, s) = F(i, s);
    }
    if (S < nmbScen) {
      std::cerr << "WARNING: Not enough scenarios in file " << fileName << "!" << std::endl
                << "         Sampling the rest of values from N(0,1).." << std::endl;
      // Variable by variable, then scenario by scenario: the seed fixes them.
      for (int i = 0; i < n; i++) {
        for (int s = S; s < nmbScen; s++) X(i, s) = normalDraw();
      }
    }
  }

  if (n < nmbVars) {
    std::cerr << "WARNING: Not enough random variables in file " << fileName << "!" << std::endl
              << "         Using a standard initialization for the rest.." << std::endl;
    for (int i = 0; i < n; i++) {
      alg.scenValues(i, blitz::Range::all()) = X(i, blitz::Range::all());
      alg.valuesSet[i] = true;
    }
  } else {
    alg.setStartValues(X);
  }
}
