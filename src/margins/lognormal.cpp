#include "margins/lognormal.hpp"

#include <cmath>

#include "margins/element_blocks.hpp"
#include "margins/sample_stats.hpp"

MarginParam_CDF_lognormal::MarginParam_CDF_lognormal(double mu, double sigma)
    : mu(mu), sigma(sigma), origMu(mu), origSigma(sigma) {}

void MarginParam_CDF_lognormal::studentize() {
  origMu = mu;
  origSigma = sigma;
  mean = std::exp(mu + sigma * sigma * 0.5);
  stDev = std::sqrt((std::exp(sigma * sigma) - 1) * std::exp(2 * mu + sigma * sigma));
  mu = mu - std::log(stDev);
  studentized = true;
}

void MarginParam_CDF_lognormal::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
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
  if (!std::isfinite(mu)) return "mu must be a finite number";
  if (!(sigma > 0)) return "sigma (standard deviation of ln X) must be positive";
  if (!std::isfinite(sigma)) return "sigma (standard deviation of ln X) must be finite";
  MarginParam_CDF_lognormal standardized(*this);
  standardized.studentize();
  if (!hasFiniteStandardization(standardized))
    return "mu and sigma out of range (mean or standard deviation not a finite positive number)";
  return "";
}

Margin_CDF_lognormal::Margin_CDF_lognormal(int nmbScen, Vector values,
                                           const MarginParam_CDF_lognormal& param, double maxError,
                                           bool equiProb)
    : Margin_CDF(nmbScen, values, maxError, equiProb, false), tgParam(param) {
  this->param = &tgParam;
  if (!tgParam.studentized) tgParam.studentize();
  shift = tgParam.mean / tgParam.stDev;
}

void Margin_CDF_lognormal::genStdValues(bool discrete) {
  Margin::genStdValues(discrete);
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
