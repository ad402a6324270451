#include "margins/normal.hpp"

#include <cmath>

#include "margins/element_blocks.hpp"
#include "margins/sample_stats.hpp"

MarginParam_CDF_normal::MarginParam_CDF_normal(double mu, double sigma) : mu(mu), sigma(sigma) {}

void MarginParam_CDF_normal::studentize() {
  mean = mu;
  stDev = sigma;
  mu = 0;
  sigma = 1;
  studentized = true;
}

void MarginParam_CDF_normal::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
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
  if (!std::isfinite(mu)) return "mean must be a finite number";
  if (!(sigma > 0)) return "standard deviation must be positive";
  if (!std::isfinite(sigma)) return "standard deviation must be finite";
  return "";
}

Margin_CDF_normal::Margin_CDF_normal(int nmbScen, Vector values,
                                     const MarginParam_CDF_normal& param, double maxError,
                                     bool equiProb)
    : Margin_CDF(nmbScen, values, maxError, equiProb, false), tgParam(param) {
  this->param = &tgParam;
}

Vector Margin_CDF_normal::cdf(const Vector& x) {
  return mapElements(x, costOfErf, [this](double value) {
    const double v = inStandardUnits(value);
    return (std::erf(0.707106781 * v) + 1) * 0.5;
  });
}

Vector Margin_CDF_normal::invCdf(const Vector& p) {
  return mapElements(p, costOfNormalQuantile, [](double q) { return normalQuantile(q); });
}
