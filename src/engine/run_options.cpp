#include "engine/run_options.hpp"

namespace options {

int trials;
int iters;
int format;
double mError;
double cError;
int levOut;
const char* oFile;
const char* bFile;
const char* pFile;
const char* sFile;
const char* dFile;
int rSeed;
bool equiProb;
bool useData;

void resetToDefaults() {
  trials = 10;
  iters = 20;
  format = 0;
  mError = -1;
  cError = -1;
  levOut = 2;
  oFile = "out_scen.txt";
  bFile = "";
  pFile = "";
  sFile = "";
  dFile = "";
  rSeed = -1;
  equiProb = true;
  useData = false;
}

namespace {
// The defaults hold before any option is read.
const bool defaultsSet = (resetToDefaults(), true);
}  // namespace

}  // namespace options
