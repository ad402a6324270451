// The whole run of the program: options, targets, trials, report, output.
#pragma once

// Returns the exit status (0 after the output file has been written); fatal
// errors are thrown as a Failure.
int runProgram(int argc, char* argv[]);
