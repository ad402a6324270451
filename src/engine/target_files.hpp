// Targets from "tg_corrs.txt" and "tg_margins.txt" in the working directory.
#pragma once

#include "engine/qel_alg.hpp"

// Reads "tg_corrs.txt", initializes alg with its size and nmbScen, and
// registers the correlation structure. Returns the number of variables.
int readTargetCorrs(QEL_Alg& alg, int nmbScen);
// Reads and checks every entry of "tg_margins.txt", then registers one margin
// per variable.
void readTargetMargins(QEL_Alg& alg);
