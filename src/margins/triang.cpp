#include "margins/triang.hpp"

#include <cmath>
#include <iostream>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"

MarginParam_CDF_triang::MarginParam_CDF_triang(double lowest, double highest, double peak)
    : min(lowest), max(highest), mode(peak), origMin(lowest), origMax(highest), origMode(peak) {}

void MarginParam_CDF_triang::studentize() {
  mean = (min + max + mode) / 3;
  stDev =
      std::sqrt((min * min + max * max + mode * mode - min * max - min * mode - max * mode) / 18);
  origMin = min;
  origMax = max;
  origMode = mode;
  min = (min - mean) / stDev;
  max = (max - mean) / stDev;
  mode = (mode - mean) / stDev;
  studentized = true;
}

void MarginParam_CDF_triang::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
  min = stats.lo;
  max = stats.hi;
  mode = 3 * stats.mean - stats.lo - stats.hi;
}

Vector MarginParam_CDF_triang::params() const {
  Vector v(3);
  v(0) = min;
  v(1) = max;
  v(2) = mode;
  return v;
}

Vector MarginParam_CDF_triang::origParams() const {
  Vector v(3);
  v(0) = origMin;
  v(1) = origMax;
  v(2) = origMode;
  return v;
}

std::string MarginParam_CDF_triang::problem() const {
  std::string problem = firstProblem({checkLess("min", min, "max", max),
                                      checkBetween("mode", mode, "min", min, "max", max),
                                      checkAllFinite("min and max", {min, max})});
  if (!problem.empty()) return problem;
  return checkStandardization(*this, "min, max and mode", "standard deviation");
}

Margin_CDF_triang::Margin_CDF_triang(int scenarioCount, Vector row,
                                     const MarginParam_CDF_triang& targets, double bound,
                                     bool equalProbs, bool extremes)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, extremes), tgParam(targets) {
  param = &tgParam;
  leftDenom = (tgParam.max - tgParam.min) * (tgParam.mode - tgParam.min);
  rightDenom = (tgParam.max - tgParam.min) * (tgParam.max - tgParam.mode);
  modeProb = (tgParam.mode - tgParam.min) / (tgParam.max - tgParam.min);
}

namespace {
// Per element: a few comparisons, a product and a square root.
constexpr long long costOfTriangular = 10;
}  // namespace

Vector Margin_CDF_triang::cdf(const Vector& x) {
  return mapElements(x, costOfTriangular, [this](double value) {
    const double v = inStandardUnits(value);
    // The ends are taken inclusively: with the mode at min (or max) the
    // quadratic pieces would give 0/0 there; elsewhere they give 0 and 1 too.
    if (v <= tgParam.min) return 0.0;
    if (v >= tgParam.max) return 1.0;
    if (v <= tgParam.mode) return (v - tgParam.min) * (v - tgParam.min) / leftDenom;
    return 1 - (tgParam.max - v) * (tgParam.max - v) / rightDenom;
  });
}

Vector Margin_CDF_triang::invCdf(const Vector& p) {
  Vector x = mapElements(p, costOfTriangular, [this](double q) {
    if (q < 0) return tgParam.min;
    if (q > 1) return tgParam.max;
    if (q < modeProb) return tgParam.min + std::sqrt(q * leftDenom);
    return tgParam.max - std::sqrt((1 - q) * rightDenom);
  });
  // The messages of probabilities outside [0, 1], in the order of the
  // elements. The message says "setting to 0" (or 1), though the element is
  // set to min or max, and the run goes on.
  const int n = p.size();
  for (int i = 0; i < n; i++) {
    if (p(i) < 0)
      std::cerr << std::endl << "ERROR - inverse triang. CDF of p<0 -> setting to 0." << std::endl;
    else if (p(i) > 1)
      std::cerr << std::endl
                << "ERROR - inverse triang. CDF of p>1 -> setting to 1..." << std::endl;
  }
  return x;
}
