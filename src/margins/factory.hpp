// Margins made from code words, through the table of kinds (kinds.hpp).
#pragma once

#include "margins/kinds.hpp"
#include "margins/margin.hpp"

// Creates the margin of the kind that code names (never null): m moments,
// n normal, l log-normal, t triangular, h data, d discrete, b beta, with
// extreme rank probabilities when code says so. param must be of the class
// that goes with the kind; one of another class is an internal fault, which
// ends the program with a message rather than being read as the wrong class.
Margin* createMargin(const MarginCode& code, int nmbScen, Vector values, const MarginParam& param,
                     double maxError, bool equiProb);
