// Plain (unweighted) statistics of a sample, as the parameter fits and the
// data margin use them.
#pragma once

#include <cmath>

#include "numerics/functions.hpp"

struct MeanAndStDev {
  double mean;   // sum / n
  double stDev;  // population form: sqrt(mean of squares - mean^2)
};

// The sums of the values and of their squares run in index order.
inline MeanAndStDev meanAndStDev(const Vector& data) {
  const int n = data.size();
  double sum = 0;
  double sumSq = 0;
  for (int i = 0; i < n; i++) {
    sum += data(i);
    sumSq += data(i) * data(i);
  }
  const double m = sum / n;
  return {m, std::sqrt(sumSq / n - m * m)};
}

struct SampleStats {
  double mean;   // as meanAndStDev
  double stDev;  // as meanAndStDev
  double lo;     // smallest value
  double hi;     // largest value
};

inline SampleStats sampleStats(const Vector& data) {
  const int n = data.size();
  double lo = n > 0 ? data(0) : NAN;
  double hi = lo;
  for (int i = 0; i < n; i++) {
    if (data(i) < lo) lo = data(i);
    if (data(i) > hi) hi = data(i);
  }
  const MeanAndStDev m = meanAndStDev(data);
  return {m.mean, m.stDev, lo, hi};
}
