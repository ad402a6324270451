#include "engine/memory_fit.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "engine/memory_limit.hpp"

MemoryBudget measureMemoryBudget() {
  return MemoryBudget{residentLimitBytes(), addressSpaceLimitBytes(), addressSpaceInUseBytes(),
                      threadStackBytes()};
}

void limitSetupThreads(const MemoryBudget& budget) {
  const int setupThreads = threadsForTaskRoom(
      threadsForAddressSpace(omp_get_max_threads(), budget, budget.addressSpaceAtStart),
      taskRoom());
  if (setupThreads < omp_get_max_threads()) omp_set_num_threads(setupThreads);
}

int threadsForTaskRoom(int threads, double taskRoom) {
  // This process's own thread is counted already; each thread more is a
  // task more. A team that cannot start ends the program in the run-time.
  if (!(taskRoom >= 0)) return 1;
  return static_cast<int>(std::max(1.0, std::min<double>(threads, 1 + taskRoom)));
}

void refuseSizesBeyondMemory(int nmbVars, int nmbScen, bool discreteStart,
                             const MemoryBudget& budget) {
  RunShape least;
  least.nmbVars = nmbVars;
  least.nmbScen = nmbScen;
  least.threads = 1;
  least.discreteStart = discreteStart;
  if (threadsWithinMemory(least, budget) == 0)
    throw Failure(std::string("\nERROR: not enough memory!\n"));
}

RunShape runShape(const QEL_Alg& alg, const RunOptions& runOptions, double dataValues,
                  double startFileValues, double keptStartFileValues) {
  RunShape shape;
  shape.nmbVars = alg.nmbVars();
  shape.nmbScen = alg.nmbScen();
  shape.trials = runOptions.trials;
  shape.threads = omp_get_max_threads();
  shape.dataValues = dataValues;
  shape.startFileValues = startFileValues;
  shape.keptStartFileValues = keptStartFileValues;
  shape.probabilityFile = runOptions.pFile[0] != '\0';
  shape.marginThreads = alg.marginStepThreads();
  for (int j = 0; j < alg.nmbVars(); j++) {
    const Margin& margin = alg.margin(j);
    shape.marginStepValues =
        std::max(shape.marginStepValues, marginStepValues(margin, alg.nmbVars()));
    // On the data road a sample is a view of the observations.
    const MarginTraits traits = margin.traits();
    shape.tableValues += traits.tableValues + (runOptions.useData ? 0 : traits.sampleValues);
  }
  const char* startFile = runOptions.sFile;
  if (startFile[0] != '\0' && startFileValues == 0) {
    // The file's header gives its size; the first trial's read keeps its
    // values for the others.
    std::ifstream in(startFile);
    skipByteOrderMark(in);
    int rows = 0;
    int columns = 0;
    if (readCount(in, rows) && readCount(in, columns) && rows >= 0 && columns >= 0) {
      shape.startFileValues = static_cast<double>(rows) * columns;
      shape.keptStartFileValues = shape.startFileValues;
      if (rows != shape.nmbScen || columns != shape.nmbVars)
        shape.startFileValues += shape.nmbVars * shape.nmbScen;
      shape.discreteStart = columns < shape.nmbVars;
    }
  } else if (startFileValues > 0) {
    shape.discreteStart = false;
  }
  return shape;
}

// A run beyond the memory would be ended by the kernel, without a message,
// once its values are filled in (the storage itself is only reserved so
// far); a thread the address space has no room for ends it in the
// run-time.
void fitRunToMemory(const RunShape& shape, const MemoryBudget& budget) {
  const int threads = threadsWithinMemory(shape, budget);
  if (threads == 0) throw Failure(std::string("\nERROR: not enough memory!\n"));
  if (threads < omp_get_max_threads()) omp_set_num_threads(threads);
}
