#include "engine/start_values.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "engine/run_options.hpp"
#include "numerics/checks.hpp"
#include "numerics/parallel.hpp"

namespace {

[[noreturn]] void failProbabilities(const char* what, const char* fileName) {
  throw Failure(messageText(what, fileName, "!\n"));
}

// Rough cost of one step of a shuffle, in the units of worthThreads: two
// outputs made into a uniform, a product and a swap far off in the row.
constexpr long long costOfShuffleStep = 10;

// The raw outputs drawn ahead at most at a time (4 bytes each).
constexpr long long maxOutputsAhead = 8LL << 20;

// The shuffled discretised starts of the given margins, in their order, whose
// draws follow one another in the generator's sequence. On several threads
// when that is worth it: the draws of a group of margins are taken in one
// pass, then the margins shuffle their rows at once.
void startShuffled(QEL_Alg& alg, const std::vector<int>& run) {
  long long totalOutputs = 0;
  for (int j : run) totalOutputs += alg.margin(j).discreteStartOutputs();
  const int threads = threadsFor(totalOutputs / 2 * costOfShuffleStep);
  // The draws of a group stay below the matrix of the other variables, the
  // copy a correlation step holds anyway, so the peak of a run stays put.
  const long long maxOutputs =
      std::min(maxOutputsAhead, 2LL * std::max(alg.nmbVars() - 1, 1) * alg.nmbScen());
  // Left uninitialised: the draws fill every output before it is read.
  std::unique_ptr<unsigned int[]> outputs;
  long long outputsHeld = 0;
  size_t next = 0;
  while (next < run.size()) {
    // The group: as many margins as fit, at least one, all of one length
    // (they start from the same cells).
    std::vector<long long> offsets{0};
    size_t end = next;
    const int length = alg.margin(run[next]).values.size();
    while (end < run.size()) {
      const Margin& margin = alg.margin(run[end]);
      const long long more = margin.discreteStartOutputs();
      if (end > next &&
          (offsets.back() + more > maxOutputs || static_cast<int>(margin.values.size()) != length))
        break;
      offsets.push_back(offsets.back() + more);
      end++;
    }
    const int groupSize = static_cast<int>(end - next);
    if (threads <= 1 || groupSize == 1) {
      for (size_t i = next; i < end; i++) alg.margin(run[i]).initValues(true);
    } else {
      if (outputsHeld < offsets.back()) {
        outputs.reset();
        outputs.reset(new unsigned int[static_cast<size_t>(offsets.back())]);
        outputsHeld = offsets.back();
      }
      random32Into(outputs.get(), offsets.back());
      for (int i = 0; i < groupSize; i++) alg.margin(run[next + i]).startCells(length);
      parallelForThreads(groupSize, threads, [&](int i) {
        alg.margin(run[next + i]).genStdValuesFrom(outputs.get() + offsets[i]);
      });
    }
    next = end;
  }
}

}  // namespace

void readProbabilities(QEL_Alg& alg, const RunOptions& runOptions) {
  const char* const fileName = runOptions.pFile;
  if (fileName[0] == '\0') return;  // equal probabilities, as initialize set them

  Vector fileProbs(alg.nmbScen());
  readFromFile(fileProbs, fileName);
  if (static_cast<int>(fileProbs.size()) != alg.nmbScen())
    failProbabilities("ERROR: wrong number of probabilities in file ", fileName);

  // Negative or non-finite weights, or weights that cannot be normalised,
  // would make every weighted moment meaningless.
  // The file's message says no more than that, whichever check fails.
  double sum = 0;
  for (int s = 0; s < alg.nmbScen(); s++) {
    if (!checkNonNegativeFinite("probability", fileProbs(s)).empty())
      failProbabilities("ERROR: invalid probabilities in file ", fileName);
    sum += fileProbs(s);
  }
  if (!checkPositiveFinite("sum of probabilities", sum).empty())
    failProbabilities("ERROR: invalid probabilities in file ", fileName);

  // Scenarios of probability 0 weigh nothing in the correlations: with no
  // more of the others than variables, their correlation matrix is singular.
  int positive = 0;
  for (int s = 0; s < alg.nmbScen(); s++)
    if (fileProbs(s) > 0) positive++;
  if (alg.nmbVars() > 1 && positive <= alg.nmbVars())
    throw Failure(messageText("\nERROR: ", alg.nmbVars(), " random variables need at least ",
                              static_cast<long long>(alg.nmbVars()) + 1,
                              " scenarios of positive probability, file ", fileName, " gives ",
                              positive, "!\n"));

  if (std::fabs(sum - 1) > 1e-5) {
    std::cerr << "Warning: Probabilities do not sum up to 1 -> normalizing!" << std::endl;
    for (int s = 0; s < alg.nmbScen(); s++) fileProbs(s) = fileProbs(s) / sum;
  }
  alg.setProbs(fileProbs);
}

void readStartValues(QEL_Alg& alg, const char* fileName) {
  StartFileValues file;
  readStartValues(alg, fileName, file);
}

void readStartValues(QEL_Alg& alg, const char* fileName, StartFileValues& file) {
  if (fileName[0] == '\0') return;

  if (!file.read) {
    readFromFile(file.values, fileName);
    file.read = true;
  }
  const Matrix& fileValues = file.values;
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

void initUnsetValues(QEL_Alg& alg, bool discrete) {
  const int nmbVars = alg.nmbVars();
  int j = 0;
  while (j < nmbVars) {
    if (alg.valuesSet()[j]) {
      j++;
      continue;
    }
    // The unset margins from j on whose starts take a known number of draws;
    // the set ones among them draw nothing.
    std::vector<int> run;
    int end = j;
    if (discrete)
      for (; end < nmbVars; end++) {
        if (alg.valuesSet()[end]) continue;
        if (alg.margin(end).discreteStartOutputs() < 0) break;
        run.push_back(end);
      }
    if (run.empty()) {
      alg.margin(j).initValues(discrete);
      alg.markValuesSet(j);
      j++;
      continue;
    }
    startShuffled(alg, run);
    for (int m : run) alg.markValuesSet(m);
    j = end;
  }
}
