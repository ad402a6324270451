/*
 * Sets up the state shared by dependence structures, holding scenarios and probabilities as views.
 */
#include "multivar/multivar.hpp"

Multivar::Multivar(int varCount, int scenCount, Matrix scenarios, double bound, bool equalProbs)
    : nmbVars(varCount),
      nmbScen(scenCount),
      values(scenarios),
      maxError(bound),
      equiProb(equalProbs) {}

// Rebinds probs to the caller's storage; = would copy elements into an array still empty.
void Multivar::attachProbs(Vector scenarioProbs) { probs.reference(scenarioProbs); }
