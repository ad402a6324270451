// Targets from "tg_corrs.txt" and "tg_margins.txt" in the working directory.
#pragma once

#include <string>
#include <vector>

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"

extern const char* const corrsFile;    // "tg_corrs.txt"
extern const char* const marginsFile;  // "tg_margins.txt"

// Reads "tg_corrs.txt", initializes alg with its size and the options'
// nmbScen, and registers the correlation structure. Returns the number of
// variables.
int readTargetCorrs(QEL_Alg& alg, const RunOptions& runOptions);
// Ends the program ("ERROR: N random variables need at least N+1
// scenarios!") when nmbScen scenarios are too few for the correlations of
// nmbVars variables: with no more scenarios than variables their own
// correlation matrix is singular, and no correction can start.
void requireScenariosForCorrelations(int nmbVars, int nmbScen);
// Reads and checks every entry of "tg_margins.txt", then registers one margin
// per variable. Returns the sample files its entries named, in entry order.
std::vector<std::string> readTargetMargins(QEL_Alg& alg, const RunOptions& runOptions);
