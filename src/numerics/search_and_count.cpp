/*
 * Bisects a monotone vector of either direction, tests a vector for constancy and computes
 * binomials in doubles, in three functions that share no state.
 */
#include "numerics/functions.hpp"

int bisectionSearch(const Vector& v, double x) {
  const int n = v.size();
  const double first = v(0);
  const double last = v(n - 1);
  const bool ascending = last >= first;
  int lo = -1;
  int hi = n;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if ((x >= v(mid)) == ascending)
      lo = mid;
    else
      hi = mid;
  }
  // For 1, 1, 2 and x = 1 the loop ends at lo = 1; this makes it 0.
  if (x == first) return 0;
  if (x == last) return n - 1;
  return lo;
}

bool allValuesEqual(const Vector& v) {
  const int n = v.size();
  for (int i = 1; i < n; i++)
    if (!(v(i) == v(0))) return false;
  return true;
}

int binomialCoefficient(int n, int k) {
  double x = 1.0;
  for (int i = 0; i < k; i++) x *= static_cast<double>(n - i) / (i + 1);
  // x is positive: adding a half and truncating rounds it to the nearest count.
  return static_cast<int>(x + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}
