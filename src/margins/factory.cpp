/*
 * Creation goes through the function pointer in the row that code.kind points to, so the lookup
 * must have found a kind; a null margin becomes a Failure.
 */
#include "margins/factory.hpp"

#include "numerics/failure.hpp"

Margin* createMargin(const MarginCode& code, int nmbScen, Vector values, const MarginParam& param,
                     double maxError, bool equiProb) {
  Margin* margin =
      code.kind->makeMargin(nmbScen, values, param, maxError, equiProb, code.useExtremes);
  if (margin == nullptr) {
    throw Failure(messageText("\nERROR: internal fault: the parameters given to a margin of code '",
                              code.kind->code, "' are of another kind\n"));
  }
  return margin;
}
