// The reports of a run beyond those of the iterations: the start of each
// trial (output level above 2) and the end of the run (above 0).
#pragma once

#include "engine/qel_alg.hpp"

// The sum of the margins' errors divided by the number of variables.
double averageMarginError(QEL_Alg& alg);

// An empty line and "Trial " trial ":"; from level 5 on the margins are
// first scaled to target units and the initial values and probabilities
// shown; then the initial errors and an empty line.
void reportTrialStart(QEL_Alg& alg, int trial, int levOut);

// The failure warning when rc < 0 (standard error stream); from level 2 on
// the final errors, from level 7 on the scenarios as well; then the line
// "Generated ... seconds.".
void reportRunEnd(QEL_Alg& alg, const Matrix& scenarios, int rc, double seconds, int levOut);
