// Scenario probabilities (-p) and starting values (-s).
#pragma once

#include "engine/qel_alg.hpp"

// Reads the probabilities file into alg.probs, once before the first trial;
// normalises them when their sum is off 1 by more than 1e-5.
void readProbabilities(QEL_Alg& alg);
// Sets rows of alg.scenValues from the starting-values file (sampled with
// replacement or padded with normal draws when the shapes differ) and marks
// them in valuesSet; rows it does not set are left to the margins.
void readStartValues(QEL_Alg& alg);
// What every trial does after readStartValues: each margin whose row is not
// set yet fills it by initValues(discrete), in index order, and is marked in
// valuesSet. Shuffled discretised starts, whose draws are known in number,
// are drawn ahead in one pass of the generator, a bounded group of margins at
// a time, and shuffled on several threads; every value and the state the
// generator is left in are those of the plain loop.
void initUnsetValues(QEL_Alg& alg, bool discrete);
