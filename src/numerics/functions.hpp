// Numeric helpers of qelgen: the Matrix and Vector types, their text files
// and report layout, dense linear algebra, the shared random generator, the
// standard-normal helpers, and searching and counting.
//
// The helpers leave their arguments untouched, and an array they return is
// newly allocated, shared with no other array. Every fatal failure throws a
// Failure that carries its message (status 1).
#pragma once

#include "numerics/arrays.hpp"
#include "numerics/failure.hpp"
#include "numerics/linear_algebra.hpp"
#include "numerics/matrix_io.hpp"
#include "numerics/random.hpp"
#include "numerics/search_and_count.hpp"
