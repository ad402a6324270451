/*
 * Picks the start file from the options and keeps the input names in two lists, so that inputs()
 * can put the sample files between them.
 */
#include "engine/run_plan.hpp"

#include "engine/target_files.hpp"

RunPlan planRun(const RunOptions& runOptions) {
  RunPlan plan;
  plan.dataStartsTrials = runOptions.useData && runOptions.sFile[0] == '\0';
  // Only the pointer is kept: the options' text must outlive the plan.
  plan.startFile = plan.dataStartsTrials ? runOptions.dFile : runOptions.sFile;
  plan.discreteStart = !runOptions.useData && runOptions.sFile[0] == '\0';
  if (runOptions.useData) {
    plan.targetInputs = {runOptions.dFile};
  } else {
    plan.targetInputs = {corrsFile};
    plan.laterInputs = {marginsFile};
  }
  plan.laterInputs.emplace_back(runOptions.pFile);
  // With dFile and no sFile this is dFile again, so inputs() names it twice.
  plan.laterInputs.emplace_back(plan.startFile);
  return plan;
}

std::vector<std::string> RunPlan::inputs(const std::vector<std::string>& sampleFiles) const {
  std::vector<std::string> all = targetInputs;
  all.insert(all.end(), sampleFiles.begin(), sampleFiles.end());
  all.insert(all.end(), laterInputs.begin(), laterInputs.end());
  return all;
}
