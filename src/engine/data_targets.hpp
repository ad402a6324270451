// Targets estimated from historical data (-d).
#pragma once

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"

// data holds the observations transposed, variables along its rows (it shares
// the file's storage and is standardized where it lies). Each variable gets a
// data margin, the structure gets the observed correlations; the result is
// the variable count. The options give the scenario count, the bounds, the
// probabilities' kind and the file's name for messages.
int targetsFromData(QEL_Alg& alg, Matrix data, const RunOptions& runOptions);
