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
