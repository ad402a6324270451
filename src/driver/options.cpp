#include "driver/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include "numerics/functions.hpp"

namespace {

// A word of the command line as a message shows it: at most 64 characters,
// then "..." (an argument may be as long as 128 KiB).
std::string shown(const char* word) {
  constexpr std::size_t longest = 64;
  const std::size_t length = std::strlen(word);
  if (length <= longest) return word;
  return std::string(word, longest) + "...";
}

// An error bound as given. A bound of -0 is a bound of 0: left as -0 it would
// count as given (it is not negative), and dividing an error by it would put
// every ratio at minus infinity, within bounds.
double errorBound(const char* option, const char* value) {
  const double bound = std::atof(value);
  if (std::isnan(bound) || std::isinf(bound)) {
    throw Failure(messageText("\nERROR: value ", shown(value), " of option ", shown(option),
                              " is not a finite number!\n"));
  }
  return bound == 0 ? 0.0 : bound;
}

// An int as atoi reads it (leading blanks, a sign and the digits that follow;
// anything else gives 0), but a value beyond the range of int ends the
// program with a message naming the option, where atoi would wrap around.
int intValue(const char* option, const char* value) {
  errno = 0;
  const long long number = std::strtoll(value, nullptr, 10);
  if (errno == ERANGE || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    throw Failure(messageText("\nERROR: value ", shown(value), " of ",
                              (option[0] == '-' ? "option " : ""), shown(option),
                              " is out of range!\n"));
  }
  return static_cast<int>(number);
}

}  // namespace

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

void resetToDefaults() { current = RunOptions(); }

}  // namespace options

int parseOptions(int argc, char* argv[]) {
  if (argc == 2 && argv[1][0] == '-') {
    if (argv[1][1] == 'h') printHelp(argv[0]);
    printUsage(argv[0]);
  }
  if (argc < 2) printUsage(argv[0]);
  if (argc > 2 && argv[1][0] == '-') printUsage(argv[0]);

  const int nmbScen = intValue("nmb_scen", argv[1]);
  if (nmbScen < 4) {
    printf("\nERROR: Wrong number of scenarios\n");
    printUsage(argv[0]);
  }

  // Options come in pairs; only the second character of the option word
  // counts, and the word after it is always its value.
  for (int i = 2; i < argc; i += 2) {
    if (argv[i][0] != '-') printUsage(argv[0]);
    if (argv[i][1] == 'h') printHelp(argv[0]);
    if (i + 1 >= argc) printUsage(argv[0]);
    char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 'b':
        options::bFile = value;
        break;
      case 'c':
        options::cError = errorBound(argv[i], value);
        break;
      case 'd':
        options::dFile = value;
        options::useData = true;
        break;
      case 'f':
        options::format = intValue(argv[i], value);
        break;
      case 'i':
        options::iters = intValue(argv[i], value);
        break;
      case 'j':
        options::jFile = value;
        break;
      case 'l':
        options::levOut = intValue(argv[i], value);
        break;
      case 'm':
        options::mError = errorBound(argv[i], value);
        break;
      case 'o':
        options::oFile = value;
        break;
      case 'p':
        options::pFile = value;
        options::equiProb = false;
        break;
      case 'r':
        options::rSeed = intValue(argv[i], value);
        break;
      case 's':
        options::sFile = value;
        break;
      case 't':
        options::trials = intValue(argv[i], value);
        break;
      default:
        printUsage(argv[0]);
    }
  }
  return nmbScen;
}

void printUsage(const char* programName) {
  printf("\nqelgen " QELGEN_VERSION
         " - scenario generation by the QEL moment-matching heuristic\n");
  printf("Issues and questions: see the project's README.\n");
  printf("This is an experimental code - please contact us if you have any problem.\n");
  printf("\nUsage: %s nmb_scen [options]\n", programName);
  printf("\nList of options                                               %15s\n", "default value");
  printf(" -t trials ... number of Trials (attempts to generate)          %15d\n", options::trials);
  printf(" -i iters  ... number of Iterations in QEL alg.                 %15d\n", options::iters);
  printf(" -f format ... Format of input data - see below                 %15d\n", options::format);
  printf(" -m mError ... maximal error for Margins (scaled to var=1)      %15g\n", options::mError);
  printf(" -c cError ... maximal error for Multivariate (scaled to var=1) %15g\n", options::cError);
  printf(" -l levOut ... output Level (amount of output)                  %15d\n", options::levOut);
  printf(" -o oFile  ... Output filename (for scenarios)                  %15s\n", options::oFile);
  printf(" -p pFile  ... read Probabilities from a given file             %15s\n",
         "p[s]=1/nmb_scen");
  printf(" -s sFile  ... read/sample Starting distribution from a file    %15s\n",
         "sampled values");
  printf(" -d dFile  ... read historical Data from a file (to replicate)  %15s\n", "not used");
  printf(" -r rSeed  ... seeds the Random number generators               %15s\n",
         "seeded by time");
  printf(" -h        ... display an additional Help message\n");
  printf("\n%s:\n  %s\n  %s\n  %s\n  %s\n",
         "option -f: format is a sum of following bits (any number from 0 to 8)",
         "1 -> 2nd moment is Var instead of StDev", "2 -> 4th moment is Kurtosis - 3",
         "4 -> Higher moments are not scaled by StDev",
         "8 -> Use non-central moments, E{X^i} ... lower bits are ignored");
  fflush(stdout);
  // The text went to the standard output; the failure carries the status.
  throw Failure(std::string(), 1);
}

void printHelp(const char* programName) {
  printf("HELP for file '%s':\n", programName);
  printf("The code generates scenarios for multivariate random variables.\n");
  printf("Distribution is described by the first four moments and correlations.\n");
  printf("Iterative algorithm -> reports distance from the target properties.\n");
  printf("No convergence guarantee -> runs in several trials, if needed.\n");
  printf("\nINPUT FILES\n");
  printf("Target values for the margins are read from: 'tg_margins.txt'\n");
  printf(" : first value is the number of variables, then comes the densities\n");
  printf(" : density info consists of a code and an appropriate number of parameters\n");
  printf(" : codes: m=moments(4 params), n=normal(2), l=log-normal(2), t=triang(3)\n");
  printf("\n");
  printf("Target correlations must be in file: 'tg_corrs.txt'\n");
  printf("The file must be in a special 'matrix' format:\n");
  printf(" : number of rows\n");
  printf(" : number of columns\n");
  printf(" : data (by rows)\n");
  printf(" : rest of the file is ignored\n");
  printf("\n");
  printf("If the probabilities are given, the file has to be in a vector format:\n");
  printf(" : number of elements\n");
  printf(" : data\n");
  printf(" : rest of the file is ignored\n");
  printf("\n");
  fflush(stdout);
  // The text went to the standard output; the failure carries the status.
  throw Failure(std::string(), 1);
}
