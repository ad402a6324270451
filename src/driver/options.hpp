// The command line: qelgen nmb_scen [options].
#pragma once

#include "engine/run_options.hpp"

// The program's option variables: the options parseOptions read, which the
// driver hands to the run whole (current) and which the usage text shows.
namespace options {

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

// Reads the options into the option variables and returns the number of
// scenarios (the run seeds its generator with rSeed); bad input ends the
// program through printUsage or printHelp.
int parseOptions(int argc, char* argv[]);
// Print their text to the standard output and throw a Failure of status 1 with no text of its own.
[[noreturn]] void printUsage(const char* programName);
[[noreturn]] void printHelp(const char* programName);
