/*
 * Handles a log-normal target in units where its standard deviation is 1. Studentizing computes
 * the mean and deviation of X and lowers mu by ln(stDev), so that exp(sigma z + mu) is X / stDev;
 * subtracting shift then centres it at 0. Start values, cdf and quantiles all rely on that same
 * pair of mu and shift, kept in the margin's own copy of the targets.
 */
#include "margins/lognormal.hpp"

#include <cmath>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"

MarginParam_CDF_lognormal::MarginParam_CDF_lognormal(double logMean, double logSd)
    : mu(logMean), sigma(logSd), origMu(logMean), origSigma(logSd) {}

void MarginParam_CDF_lognormal::studentize() {
  origMu = mu;
  origSigma = sigma;
  mean = std::exp(mu + sigma * sigma * 0.5);
  stDev = std::sqrt((std::exp(sigma * sigma) - 1) * std::exp(2 * mu + sigma * sigma));
  // Dividing X by stDev subtracts ln(stDev) from ln X and leaves sigma alone. With mu 0 and sigma
  // 1, stDev is 2.1612 and mu becomes -0.7707. A second call would take the lowered mu for the
  // original one.
  mu = mu - std::log(stDev);
  studentized = true;
}

void MarginParam_CDF_lognormal::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
  // For a log-normal, (stDev / mean)^2 equals exp(sigma^2) - 1, solved here for sigma^2: mean 1
  // and deviation 1 give variance 0.6931 and mu -0.3466.
  const double ratio = stats.stDev / stats.mean;
  const double variance = std::log(ratio * ratio + 1);
  mu = std::log(stats.mean) - variance / 2;
  sigma = std::sqrt(variance);
}

Vector MarginParam_CDF_lognormal::params() const {
  Vector v(2);
  v(0) = mu;
  v(1) = sigma;
  return v;
}

Vector MarginParam_CDF_lognormal::origParams() const {
  Vector v(2);
  v(0) = origMu;
  v(1) = origSigma;
  return v;
}

std::string MarginParam_CDF_lognormal::problem() const {
  std::string problem = firstProblem(
      {checkFinite("mu", mu), checkPositiveFinite("sigma (standard deviation of ln X)", sigma)});
  if (!problem.empty()) return problem;
  return checkStandardization(*this, "mu and sigma", "mean or standard deviation");
}

Margin_CDF_lognormal::Margin_CDF_lognormal(int scenarioCount, Vector row,
                                           const MarginParam_CDF_lognormal& targets, double bound,
                                           bool equalProbs)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, false), tgParam(targets) {
  param = &tgParam;
  if (!tgParam.studentized) tgParam.studentize();
  shift = tgParam.mean / tgParam.stDev;
}

void Margin_CDF_lognormal::genStdValues(bool discrete) {
  Margin::genStdValues(discrete);
  toLognormalStart();
}

void Margin_CDF_lognormal::toLognormalStart() {
  forEachBlock(nmbScen, costOfNormalQuantile, [this](int begin, int end) {
    for (int s = begin; s < end; s++)
      values(s) = std::exp(tgParam.sigma * values(s) + tgParam.mu) - shift;
  });
}

// The values are taken as standardized already: no refit of the sample.
void Margin_CDF_lognormal::scaleToTarget() { scaleToParam(true); }

Vector Margin_CDF_lognormal::cdf(const Vector& x) {
  return mapElements(x, costOfErf + costOfNormalQuantile, [this](double value) {
    const double v = inStandardUnits(value);
    // Here X would be zero or negative, where the distribution has no mass and the logarithm no
    // finite value.
    if (v <= -shift) return 0.0;
    return 0.5 *
               std::erf((std::log(v + shift) - tgParam.mu) / (1.4142135623730951 * tgParam.sigma)) +
           0.5;
  });
}

Vector Margin_CDF_lognormal::invCdf(const Vector& p) {
  return mapElements(p, 2 * costOfNormalQuantile, [this](double q) {
    return std::exp(tgParam.sigma * normalQuantile(q) + tgParam.mu) - shift;
  });
}
