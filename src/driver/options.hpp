// The command line: qelgen nmb_scen [options].
#pragma once

// Reads the options into the option variables (seeding the shared generator
// at once for -r) and returns the number of scenarios; bad input ends the
// program through printUsage or printHelp.
int parseOptions(int argc, char* argv[]);
// Print their text to the standard output and throw a Failure of status 1 with no text of its own.
[[noreturn]] void printUsage(const char* programName);
[[noreturn]] void printHelp(const char* programName);
