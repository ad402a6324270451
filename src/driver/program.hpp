// The whole run of the program: options, targets, trials, report, output.
#pragma once

// Returns the exit status (0 after the output file has been written); fatal
// errors end the program on the way.
int runProgram(int argc, char* argv[]);
