// How much memory a run needs at its peak, from the sizes of its problem:
// a model fitted to measured peaks (docs/memory.md holds the measurements).
#pragma once

class Margin;

// What the peak of a run grows with. Counts of values are counts of doubles.
struct RunShape {
  double nmbVars = 0;
  double nmbScen = 0;
  int trials = 1;
  int threads = 1;
  // The most values per scenario that one margin's step holds beside the
  // scenario matrix (marginStepValues); 0 for moments margins.
  double marginStepValues = 0;
  // The margins that take their turns of a marginal step at once, each on a
  // thread of its own (QEL_Alg::marginStepThreads); never more than threads.
  int marginThreads = 1;
  // Values the margins keep for the whole run: samples and their sorted
  // copies, the points of discrete distributions.
  double tableValues = 0;
  // The historical observations (data road), held for the whole run.
  double dataValues = 0;
  // What a trial's start reads from the starting-values file and builds of
  // it: the file's values, and the matrix drawn or padded to size.
  double startFileValues = 0;
  // The file's values, which the first trial's read keeps for the others.
  double keptStartFileValues = 0;
  // Some variable starts from the discretised normal (no file sets it).
  bool discreteStart = true;
  // The probabilities are read from a file.
  bool probabilityFile = false;
};

// The values per scenario that the steps of this margin hold at once
// (ranks, probabilities, cdf and quantile values), beside the scenario
// matrix; nmbVars decides whether the step mixes in its cdf values.
double marginStepValues(const Margin& margin, int nmbVars);

// What the CDF margins may keep of their measurements from one marginal step
// for the next, at most, in doubles: (nmbVars - 6) scenarios' worth, and never
// more than 1 Mi doubles (8 MiB), which the memory model counts beside a
// margin's step.
long long keptMeasurementRoom(long long nmbVars, long long nmbScen);

// Resident memory, or address space: of what a run maps, not all is
// touched at once.
enum class Footprint { resident, addressSpace };

// The peak of such a run, in bytes.
double peakMemoryBytes(const RunShape& shape, Footprint footprint = Footprint::resident);

// What the run may use: the resident memory the kernel allows it, its
// address space, the address space mapped before the run began, and what
// each thread beyond the first maps for its stack.
struct MemoryBudget {
  double residentBytes;
  double addressSpaceBytes;
  double addressSpaceAtStart = 0;
  double threadStackBytes = 0;
};

// The most threads, at most shape.threads, with which the run's peak fits
// both the resident memory and the address space; 0 when not even one
// thread fits.
int threadsWithinMemory(RunShape shape, const MemoryBudget& budget);

// The threads whose stacks take at most a quarter of the address space
// still free, at most threads and at least 1: what may run before the
// run's size is known.
int threadsForAddressSpace(int threads, const MemoryBudget& budget, double addressSpaceInUse);
