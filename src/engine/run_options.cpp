/*
 * Defines the program's one set of options and a reference to each member but nmbScen, so both
 * names reach the same storage.
 */
#include "engine/run_options.hpp"

namespace options {

RunOptions current;

int& trials = current.trials;
int& iters = current.iters;
int& format = current.format;
double& mError = current.mError;
double& cError = current.cError;
int& levOut = current.levOut;
const char*& oFile = current.oFile;
const char*& bFile = current.bFile;
const char*& jFile = current.jFile;
const char*& pFile = current.pFile;
const char*& sFile = current.sFile;
const char*& dFile = current.dFile;
int& rSeed = current.rSeed;
bool& equiProb = current.equiProb;
bool& useData = current.useData;

// Assigns into current in place, so the references stay bound and show the defaults.
void resetToDefaults() { current = RunOptions(); }

}  // namespace options
