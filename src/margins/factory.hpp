// Margins made from code words, through the table of kinds (kinds.hpp).
#pragma once

#include "margins/margin.hpp"

// Creates the margin that the first character of code names (either case):
// m moments, n normal, l log-normal, t triangular, h data, d discrete,
// b beta; for t and h a second character x (lower case) selects extreme
// rank probabilities. param must be of the class that goes with the code.
// Returns null for an unknown code.
Margin* createMargin(const char* code, int nmbScen, Vector values, const MarginParam& param,
                     double maxError, bool equiProb);
