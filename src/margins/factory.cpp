/*
 * A code word picks a table row, whose maker allocates the margin.
 */
#include "margins/factory.hpp"

#include "margins/kinds.hpp"

Margin* createMargin(const char* code, int nmbScen, Vector values, const MarginParam& param,
                     double maxError, bool equiProb) {
  const MarginKind* kind = findKindAnyCase(code);
  if (kind == nullptr) return nullptr;
  // Reading code[1] stays in bounds because an empty code has already returned.
  const bool useExtremes = kind->extremes && code[1] == 'x';
  return kind->makeMargin(nmbScen, values, param, maxError, equiProb, useExtremes);
}
