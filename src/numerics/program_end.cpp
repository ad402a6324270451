/*
 * Ends the process with a given status, first calling a replaceable hook if set.
 */
#include <cstdlib>

#include "numerics/functions.hpp"

namespace {
EndProgramHook endHook = nullptr;
}

void endProgram(int status) {
  if (endHook != nullptr) endHook(status);
  // Reached only if the hook is null or returns.
  std::exit(status);
}

EndProgramHook setEndProgramHook(EndProgramHook hook) {
  EndProgramHook previous = endHook;
  endHook = hook;
  return previous;
}
