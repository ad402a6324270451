// Debian's Blitz++ ships the configuration of g++ only; clang takes the same
// one (both compile against the same standard library).
#pragma once
#include <blitz/gnu/bzconfig.h>
