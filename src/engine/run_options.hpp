// The options of a run, as the command line gives them, and the program's
// own set of them: filled by the driver's parseOptions, read by the
// engine's readers.
#pragma once

// Every member starts at the default the command line leaves it at.
struct RunOptions {
  int nmbScen = 0;                     // the first argument: the number of scenarios
  int trials = 10;                     // -t, number of trials
  int iters = 20;                      // -i, maximal iterations of one trial
  int format = 0;                      // -f, format bits of the target moments
  double mError = -1;                  // -m, bound of every margin; negative: each margin's default
  double cError = -1;                  // -c, bound of the multivariate structure; negative: default
  int levOut = 2;                      // -l, output level
  const char* oFile = "out_scen.txt";  // -o, output file
  const char* bFile = "";              // -b, the scenarios also in .npy format ("" = not written)
  const char* jFile = "";              // -j, a summary of the run in JSON ("" = not written)
  const char* pFile = "";              // -p, probabilities file ("" = not given)
  const char* sFile = "";              // -s, starting-values file ("" = not given)
  const char* dFile = "";              // -d, historical data file ("" = not given)
  int rSeed = -1;                      // -r, seed; negative: seeded from the clock
  bool equiProb = true;                // no probabilities file given
  bool useData = false;                // a data file given
};

namespace options {

// The options of the program's run.
extern RunOptions current;

// Each option of current by its own name.
extern int& trials;
extern int& iters;
extern int& format;
extern double& mError;
extern double& cError;
extern int& levOut;
extern const char*& oFile;
extern const char*& bFile;
extern const char*& jFile;
extern const char*& pFile;
extern const char*& sFile;
extern const char*& dFile;
extern int& rSeed;
extern bool& equiProb;
extern bool& useData;

// Restores every option to its default (for tests).
void resetToDefaults();

}  // namespace options
