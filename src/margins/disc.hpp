// Discrete margin: finitely many support points with their probabilities.
#pragma once

#include <string>

#include "margins/cdf.hpp"

class MarginParam_CDF_disc : public MarginParam_CDF {
 public:
  // Points and probabilities are shared, not copied.
  MarginParam_CDF_disc(Vector points, Vector pointProbs);
  // The fixed distribution that "d" entries name: six points from 0 to 1 in
  // steps of 0.2, weighted 0.1, four times 0.025, and 0.8. Each call makes
  // new Vectors, so that studentizing one object leaves the others alone.
  static MarginParam_CDF_disc builtIn();

  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [number of support points]
  Vector origParams() const override;  // [number of support points]

  Vector discValues;
  Vector discProbs;
};

class Margin_CDF_disc : public Margin_CDF {
 public:
  Margin_CDF_disc(int scenarioCount, Vector row, const MarginParam_CDF_disc& targets, double bound,
                  bool equalProbs);

  void scaleToTarget() override;
  std::string typeName() const override { return "disc"; }
  std::string description() const override { return "discrete distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  MarginTraits traits() const override {
    MarginTraits traits = Margin_CDF::traits();
    traits.quietError = true;
    traits.tableValues = tgParam.discValues.size() + tgParam.discProbs.size() +
                         sortedValues.size() + cumProbs.size();
    return traits;
  }

  double discrCDF(double x) const;
  double discrInvCDF(double p) const;

  MarginParam_CDF_disc tgParam;
  Vector sortedValues;
  Vector cumProbs;
};
