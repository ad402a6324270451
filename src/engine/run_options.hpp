// Program-wide option variables: set once by the driver's parseOptions,
// read by the driver and by the engine's readers.
#pragma once

namespace options {

extern int trials;         // -t, number of trials (10)
extern int iters;          // -i, maximal iterations of one trial (20)
extern int format;         // -f, format bits of the target moments (0)
extern double mError;      // -m, bound of every margin; negative: each margin's default (-1)
extern double cError;      // -c, bound of the multivariate structure; negative: default (-1)
extern int levOut;         // -l, output level (2)
extern const char* oFile;  // -o, output file ("out_scen.txt")
extern const char* bFile;  // -b, the scenarios also in .npy format ("" = not written)
extern const char* pFile;  // -p, probabilities file ("" = not given)
extern const char* sFile;  // -s, starting-values file ("" = not given)
extern const char* dFile;  // -d, historical data file ("" = not given)
extern int rSeed;          // -r, seed; negative: seeded from the clock (-1)
extern bool equiProb;      // no probabilities file given (true)
extern bool useData;       // a data file given (false)

// Restores every option to its default (for tests).
void resetToDefaults();

}  // namespace options
