// Normal margin: target N(mu, sigma).
#pragma once

#include <string>

#include "margins/cdf.hpp"

class MarginParam_CDF_normal : public MarginParam_CDF {
 public:
  MarginParam_CDF_normal(double mu, double sigma);

  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [mu, sigma]
  Vector origParams() const override;  // [mean, stDev]
  // Empty when the parameters describe a distribution, else what is wrong.
  std::string problem() const;

  double mu;
  double sigma;
};

class Margin_CDF_normal : public Margin_CDF {
 public:
  Margin_CDF_normal(int nmbScen, Vector values, const MarginParam_CDF_normal& param,
                    double maxError, bool equiProb);

  std::string typeName() const override { return "normal"; }
  std::string description() const override { return "normal distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  bool errorIsQuiet() const override { return true; }

  MarginParam_CDF_normal tgParam;
};
