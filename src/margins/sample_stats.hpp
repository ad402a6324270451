// Plain (unweighted) statistics of a sample, as the parameter fits use them.
#pragma once

#include <cmath>

#include "numerics/functions.hpp"

struct SampleStats {
  double mean;   // sum / n
  double stDev;  // population form: sqrt(mean of squares - mean^2)
  double lo;     // smallest value
  double hi;     // largest value
};

inline SampleStats sampleStats(const Vector& data) {
  const int n = data.size();
  double sum = 0;
  double sumSq = 0;
  double lo = n > 0 ? data(0) : NAN;
  double hi = lo;
  for (int i = 0; i < n; i++) {
    sum += data(i);
    sumSq += data(i) * data(i);
    if (data(i) < lo) lo = data(i);
    if (data(i) > hi) hi = data(i);
  }
  const double m = sum / n;
  return {m, std::sqrt(sumSq / n - m * m), lo, hi};
}
