#include "multivar/multivar.hpp"

Multivar::Multivar(int nmbVars, int nmbScen, Matrix values, double maxError, bool equiProb)
    : nmbVars(nmbVars), nmbScen(nmbScen), values(values), maxError(maxError), equiProb(equiProb) {}

void Multivar::attachProbs(Vector scenarioProbs) { probs.reference(scenarioProbs); }
