// The Matrix and Vector types of qelgen (Blitz++'s arrays of doubles).
#pragma once

#include <blitz/array.h>

// Indices from 0; a Matrix is stored by rows, element (i, j) in row i and
// column j. A copy-constructed array is a view onto the same reference-counted
// memory; assignment (=) copies element by element into the memory the target
// already holds; resize allocates anew. .copy() gives an independent array.
typedef blitz::Array<double, 2> Matrix;
typedef blitz::Array<double, 1> Vector;
