// Targets estimated from historical data (-d).
#pragma once

#include "engine/qel_alg.hpp"

// data holds the observations transposed, variables along its rows (it shares
// the file's storage and is standardized where it lies). Each variable gets a
// data margin, the structure gets the observed correlations; the result is
// the variable count.
int targetsFromData(QEL_Alg& alg, int nmbScen, Matrix data, double mError, double cError);
