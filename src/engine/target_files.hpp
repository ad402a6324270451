// Targets from "tg_corrs.txt" and "tg_margins.txt" in the working directory.
#pragma once

#include "engine/qel_alg.hpp"

// Reads "tg_corrs.txt", initializes alg with its size and nmbScen, and
// registers the correlation structure. Returns the number of variables.
int readTargetCorrs(QEL_Alg& alg, int nmbScen);
// Ends the program ("ERROR: N random variables need at least N+1
// scenarios!") when nmbScen scenarios are too few for the correlations of
// nmbVars variables: with no more scenarios than variables their own
// correlation matrix is singular, and no correction can start.
void requireScenariosForCorrelations(int nmbVars, int nmbScen);
// Reads and checks every entry of "tg_margins.txt", then registers one margin
// per variable.
void readTargetMargins(QEL_Alg& alg);
