/*
 * A distribution on finitely many points, each with its own probability, becomes the target of a
 * margin. The parameter object takes the points as given or tallies them from a sample, and
 * studentize rescales them to mean 0 and standard deviation 1. The margin sorts the points and
 * sums their probabilities once, in its constructor, so standardization has to come first. The cdf
 * and its inverse then search these two tables.
 */
#include "margins/disc.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "numerics/element_blocks.hpp"

MarginParam_CDF_disc::MarginParam_CDF_disc(Vector points, Vector pointProbs)
    : discValues(points), discProbs(pointProbs) {}

MarginParam_CDF_disc MarginParam_CDF_disc::builtIn() {
  const double points[6] = {0, 0.2, 0.4, 0.6, 0.8, 1};
  const double probs[6] = {0.1, 0.025, 0.025, 0.025, 0.025, 0.8};
  Vector values(6);
  Vector probabilities(6);
  for (int i = 0; i < 6; i++) {
    values(i) = points[i];
    probabilities(i) = probs[i];
  }
  return MarginParam_CDF_disc(values, probabilities);
}

// The variance is taken as E[X^2] - mean^2, which holds only when the probabilities sum to 1. Only
// the points are rescaled.
void MarginParam_CDF_disc::studentize() {
  const int n = discValues.size();
  double m = 0;
  double secondMoment = 0;
  for (int i = 0; i < n; i++) m += discValues(i) * discProbs(i);
  for (int i = 0; i < n; i++) secondMoment += discProbs(i) * (discValues(i) * discValues(i));
  mean = m;
  stDev = std::sqrt(secondMoment - mean * mean);
  for (int i = 0; i < n; i++) discValues(i) = (discValues(i) - mean) / stDev;
  studentized = true;
}

// Tallies equal values into points kept ascending, each observation adding 1/n: 1, 3, 1, 2 gives
// points 1, 2, 3 with probabilities 0.5, 0.25, 0.25. The points stay in the units of the data
// until studentize is called.
void MarginParam_CDF_disc::setFromData(const Vector& data) {
  const int n = data.size();
  const double weight = 1.0 / n;
  std::vector<double> points;
  std::vector<double> probs;
  for (int i = 0; i < n; i++) {
    const double x = data(i);
    // Last point with value <= x, or -1.
    const int j =
        static_cast<int>(std::upper_bound(points.begin(), points.end(), x) - points.begin()) - 1;
    const int count = points.size();
    // Both neighbours are tried, since a point within 1e-6 may lie on either side of x; the value
    // that came first stays as the point.
    if (j >= 0 && std::fabs(x - points[j]) < 1e-6) {
      probs[j] += weight;
    } else if (j + 1 < count && std::fabs(x - points[j + 1]) < 1e-6) {
      probs[j + 1] += weight;
    } else {
      points.insert(points.begin() + (j + 1), x);
      probs.insert(probs.begin() + (j + 1), weight);
    }
  }
  const int count = points.size();
  discValues.resize(count);
  discProbs.resize(count);
  for (int i = 0; i < count; i++) {
    discValues(i) = points[i];
    discProbs(i) = probs[i];
  }
}

Vector MarginParam_CDF_disc::params() const {
  Vector v(1);
  v(0) = discValues.size();
  return v;
}

Vector MarginParam_CDF_disc::origParams() const { return params(); }

Margin_CDF_disc::Margin_CDF_disc(int scenarioCount, Vector row, const MarginParam_CDF_disc& targets,
                                 double bound, bool equalProbs)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, false), tgParam(targets) {
  param = &tgParam;
  const int n = tgParam.discValues.size();
  // Ascending by value, equal values by probability.
  std::vector<std::pair<double, double>> pairs(n);
  for (int i = 0; i < n; i++)
    pairs[i] = std::make_pair(tgParam.discValues(i), tgParam.discProbs(i));
  std::sort(pairs.begin(), pairs.end());
  sortedValues.resize(n);
  cumProbs.resize(n);
  for (int i = 0; i < n; i++) {
    sortedValues(i) = pairs[i].first;
    cumProbs(i) = i == 0 ? pairs[i].second : cumProbs(i - 1) + pairs[i].second;
  }
}

// The values are taken as standardized already: no refit of the sample.
void Margin_CDF_disc::scaleToTarget() { scaleToParam(true); }

Vector Margin_CDF_disc::cdf(const Vector& x) {
  return mapElements(x, costOfBisection,
                     [this](double value) { return discrCDF(inStandardUnits(value)); });
}

Vector Margin_CDF_disc::invCdf(const Vector& p) {
  return mapElements(p, costOfBisection, [this](double q) { return discrInvCDF(q); });
}

double Margin_CDF_disc::discrCDF(double x) const {
  const int j = bisectionSearch(sortedValues, x);
  return j == -1 ? 0 : cumProbs(j);
}

// Returns the smallest point whose cumulative probability reaches p. With cumulative probabilities
// 0.1, 0.125, ..., p = 0.1 gives the first point and p = 0.11 the second.
double Margin_CDF_disc::discrInvCDF(double p) const {
  const int n = sortedValues.size();
  if (p < 0) return sortedValues(0);
  if (p >= 1) return sortedValues(n - 1);
  const int c = bisectionSearch(cumProbs, p);
  int k = (c >= 0 && p == cumProbs(c)) ? c : c + 1;
  // Rounding can leave the last cumulative sum below 1, and a p between it and 1 would index past
  // the end.
  if (k > n - 1) k = n - 1;
  return sortedValues(k);
}
