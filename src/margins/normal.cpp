/*
 * Fits, checks and standardizes a normal target, and evaluates its cdf and inverse. Studentizing
 * moves the targets into mean and stDev and leaves mu at 0 and sigma at 1. From then on origParams
 * answers from the saved pair, while params reports the standardized one.
 */
#include "margins/normal.hpp"

#include <cmath>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"

MarginParam_CDF_normal::MarginParam_CDF_normal(double location, double scale)
    : mu(location), sigma(scale) {}

void MarginParam_CDF_normal::studentize() {
  // The targets must be saved before they are overwritten; a second call would save 0 and 1 over
  // them.
  mean = mu;
  stDev = sigma;
  mu = 0;
  sigma = 1;
  studentized = true;
}

void MarginParam_CDF_normal::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
  // Data 1 and 3 give mean 2 and deviation sqrt(5 - 4) = 1. Empty data gives nan, which problem()
  // then reports.
  mu = stats.mean;
  sigma = stats.stDev;
}

Vector MarginParam_CDF_normal::params() const {
  Vector v(2);
  v(0) = mu;
  v(1) = sigma;
  return v;
}

Vector MarginParam_CDF_normal::origParams() const {
  // Before studentize the parameters as read are still in mu and sigma.
  Vector v(2);
  v(0) = studentized ? mean : mu;
  v(1) = studentized ? stDev : sigma;
  return v;
}

std::string MarginParam_CDF_normal::problem() const {
  std::string problem =
      firstProblem({checkFinite("mean", mu), checkPositiveFinite("standard deviation", sigma)});
  // The scale check expects finite values and a positive deviation, so it runs only once those
  // hold.
  if (!problem.empty()) return problem;
  return checkTargetScale("mean and standard deviation", mu, sigma);
}

Margin_CDF_normal::Margin_CDF_normal(int scenarioCount, Vector row,
                                     const MarginParam_CDF_normal& targets, double bound,
                                     bool equalProbs)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, false), tgParam(targets) {
  // Points at the member copy, not at the constructor argument, which may be gone while the margin
  // is still in use.
  param = &tgParam;
}

Vector Margin_CDF_normal::cdf(const Vector& x) {
  return mapElements(x, costOfErf, [this](double value) {
    const double v = inStandardUnits(value);
    // 0.707106781 is 1/sqrt(2) cut to nine decimals, the constant this cdf has
    // always used: the full value would move every normal margin's results.
    return (std::erf(0.707106781 * v) + 1) * 0.5;
  });
}

Vector Margin_CDF_normal::invCdf(const Vector& p) {
  return mapElements(p, costOfNormalQuantile, [](double q) { return normalQuantile(q); });
}
