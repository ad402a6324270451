// Log-normal margin: ln X is N(mu, sigma).
#pragma once

#include <string>

#include "margins/cdf.hpp"

class MarginParam_CDF_lognormal : public MarginParam_CDF {
 public:
  MarginParam_CDF_lognormal(double logMean, double logSd);

  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [mu, sigma]
  Vector origParams() const override;  // [origMu, origSigma]
  std::string problem() const override;

  double mu;
  double sigma;
  double origMu;
  double origSigma;
};

class Margin_CDF_lognormal : public Margin_CDF {
 public:
  Margin_CDF_lognormal(int scenarioCount, Vector row, const MarginParam_CDF_lognormal& targets,
                       double bound, bool equalProbs);

  // The base start values z, each replaced by exp(sigma z + mu) - shift.
  void genStdValues(bool discrete) override;
  // scaleValues with fromStd: no refit of the sample.
  void scaleToTarget() override;
  std::string typeName() const override { return "log-normal"; }
  std::string description() const override { return "log-normal distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  MarginTraits traits() const override { return normalCdfTraits(); }

  MarginParam_CDF_lognormal tgParam;
  double shift;  // mean / stDev: a standardized z corresponds to X / stDev = z + shift

 private:
  // Each base start value z replaced by exp(sigma z + mu) - shift.
  void toLognormalStart();
};
