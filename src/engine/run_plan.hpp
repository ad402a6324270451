// What the options of a run imply, resolved once before the run starts.
#pragma once

#include <string>
#include <vector>

#include "engine/run_options.hpp"

struct RunPlan {
  // The trials' starting-values file ("" for none): sFile, or on the data
  // road without one the data file, since every trial then starts from the
  // observations.
  const char* startFile = "";
  // The data road takes its trials' start from the data file.
  bool dataStartsTrials = false;
  // No file sets a row: every variable starts from the discretised normal.
  bool discreteStart = false;
  // The input files in the order the output check names them: first what
  // the targets' road reads (the correlations file, or the data file), then
  // the margins file (not on the data road), the probabilities file and the
  // starting-values file. Empty names stand for files not given.
  std::vector<std::string> targetInputs;
  std::vector<std::string> laterInputs;

  // Every input of the run, the sample files the margins file named (read
  // with it, in entry order) after the target inputs.
  std::vector<std::string> inputs(const std::vector<std::string>& sampleFiles) const;
};

RunPlan planRun(const RunOptions& runOptions);
