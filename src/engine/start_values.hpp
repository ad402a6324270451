// Scenario probabilities (-p) and starting values (-s).
#pragma once

#include "engine/qel_alg.hpp"
#include "engine/run_options.hpp"

// Reads the probabilities file into alg.probs, once before the first trial;
// normalises them when their sum is off 1 by more than 1e-5. Reads nothing
// without a pFile in the options.
void readProbabilities(QEL_Alg& alg, const RunOptions& runOptions);
// Sets rows of alg.scenValues from the starting-values file (sampled with
// replacement or padded with normal draws when the shapes differ) and marks
// them in valuesSet; rows it does not set are left to the margins. An empty
// fileName sets nothing.
void readStartValues(QEL_Alg& alg, const char* fileName);

// The numbers of the starting-values file as the first trial read them. The
// file is the same in every trial, and so are its numbers: the later trials
// take them from here instead of parsing the text again. Each trial still
// samples, pads and warns as the file's shape asks.
struct StartFileValues {
  bool read = false;
  Matrix values;  // one row per scenario of the file, as in the file
};
// readStartValues, reading the file only when file holds nothing yet (then
// keeping its numbers there).
void readStartValues(QEL_Alg& alg, const char* fileName, StartFileValues& file);
// What every trial does after readStartValues: each margin whose row is not
// set yet fills it by initValues(discrete), in index order, and is marked in
// valuesSet. Shuffled discretised starts, whose draws are known in number,
// are drawn ahead in one pass of the generator, a bounded group of margins at
// a time, and shuffled on several threads; every value and the state the
// generator is left in are those of the plain loop.
void initUnsetValues(QEL_Alg& alg, bool discrete);
