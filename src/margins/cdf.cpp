#include "margins/cdf.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

Margin_CDF::Margin_CDF(int nmbScen, Vector values, double maxError, bool equiProb, bool useExtremes)
    : Margin(nmbScen, values, maxError >= 0 ? maxError : 0.01, equiProb),
      useExtremes(useExtremes) {}

Vector Margin_CDF::rankProbs() const {
  const int n = nmbScen;
  // The pairs start in scenario order and the sort is stable, so equal values
  // keep the earlier scenario first. Values that are not numbers go last, so
  // that the ordering stays well defined.
  std::vector<std::pair<double, int>> order(n);
  for (int s = 0; s < n; s++) order[s] = std::make_pair(values(s), s);
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                     return a.first < b.first || (std::isnan(b.first) && !std::isnan(a.first));
                   });

  Vector p(n);
  for (int r = 0; r < n; r++) {
    double prob;
    if (useExtremes)
      // A single scenario has no spread of ranks: it sits in the middle.
      prob = n > 1 ? static_cast<double>(r) / (n - 1) : 0.5;
    else
      prob = (r + 0.5) / n;
    p(order[r].second) = prob;
  }
  return p;
}

double Margin_CDF::error() {
  const Vector p = rankProbs();
  const Vector q = cdf(values);
  double sum = 0;
  for (int s = 0; s < nmbScen; s++) sum += (q(s) - p(s)) * (q(s) - p(s));
  return std::sqrt(sum / nmbScen);
}

void Margin_CDF::transform(double corrErrRatio) {
  if (corrErrRatio > 1)
    mixWeight = (1 + mixWeight) * 0.5;
  else
    mixWeight = 0.8 * mixWeight;

  if (mixWeight != 0) {
    const Vector p = rankProbs();
    const Vector q = cdf(values);
    Vector t(nmbScen);
    for (int s = 0; s < nmbScen; s++) t(s) = mixWeight * q(s) + (1 - mixWeight) * p(s);
    values = invCdf(t);
  } else {
    values = invCdf(rankProbs());
  }
  isScaled = false;
}
