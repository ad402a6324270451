// Normal margin: target N(mu, sigma).
#pragma once

#include <string>

#include "margins/cdf.hpp"

// Pairs a normal target with the margin that measures against it through cdf and invCdf, reading
// its own copy of the parameters.
class MarginParam_CDF_normal : public MarginParam_CDF {
 public:
  MarginParam_CDF_normal(double location, double scale);

  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [mu, sigma]
  // No fields keep the input parameters apart: the inherited mean and stDev stand for them, valid
  // once studentized.
  Vector origParams() const override;  // [mean, stDev]
  std::string problem() const override;

  // Studentizing N(5, 2) leaves mu 0 and sigma 1.
  double mu;
  double sigma;
};

class Margin_CDF_normal : public Margin_CDF {
 public:
  Margin_CDF_normal(int scenarioCount, Vector row, const MarginParam_CDF_normal& targets,
                    double bound, bool equalProbs);

  std::string typeName() const override { return "normal"; }
  std::string description() const override { return "normal distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  MarginTraits traits() const override { return normalCdfTraits(); }

  MarginParam_CDF_normal tgParam;
};
