// Targets estimated from historical data (-d).
#pragma once

#include "engine/qel_alg.hpp"

// data: one row per variable, one column per observation (a view of the data
// file, standardized in place). Registers one data margin per variable and
// the correlations of the data. Returns the number of variables.
int targetsFromData(QEL_Alg& alg, int nmbScen, Matrix data, double mError, double cError);
