// Triangular margin on [min, max] with its mode.
#pragma once

#include <string>

#include "margins/cdf.hpp"

class MarginParam_CDF_triang : public MarginParam_CDF {
 public:
  MarginParam_CDF_triang(double lowest, double highest, double peak);

  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [min, max, mode]
  Vector origParams() const override;  // [origMin, origMax, origMode]
  std::string problem() const override;

  double min;
  double max;
  double mode;
  double origMin;
  double origMax;
  double origMode;
};

class Margin_CDF_triang : public Margin_CDF {
 public:
  Margin_CDF_triang(int scenarioCount, Vector row, const MarginParam_CDF_triang& targets,
                    double bound, bool equalProbs, bool extremes);

  std::string typeName() const override { return "triang"; }
  std::string description() const override { return "triangular distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  MarginTraits traits() const override {
    MarginTraits traits = Margin_CDF::traits();
    traits.quietError = true;
    return traits;
  }

  MarginParam_CDF_triang tgParam;
  double leftDenom;   // width times the distance from min to the mode
  double rightDenom;  // width times the distance from the mode to max
  double modeProb;    // (mode - min) / (max - min)
};
