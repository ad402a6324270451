// The options of a run, as the command line gives them: filled by the
// driver's parseOptions, read by the run and its readers.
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
