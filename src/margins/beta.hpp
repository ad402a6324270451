// Beta margin: shapes alpha, beta on the support [min, max].
#pragma once

#include <boost/math/distributions/beta.hpp>
#include <string>
#include <vector>

#include "margins/cdf.hpp"

class MarginParam_CDF_beta : public MarginParam_CDF {
 public:
  MarginParam_CDF_beta(double shapeAlpha, double shapeBeta, double lowest = 0, double highest = 1);

  // A second call warns and changes nothing.
  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;      // [alpha, beta, min, max]
  Vector origParams() const override;  // [alpha, beta, origMin, origMax]
  // Shapes the beta distribution rejects give its message.
  std::string problem() const override;

  double alpha;
  double beta;
  double min;
  double max;
  double origMin;
  double origMax;
};

class Margin_CDF_beta : public Margin_CDF {
 public:
  Margin_CDF_beta(int scenarioCount, Vector row, const MarginParam_CDF_beta& targets, double bound,
                  bool equalProbs);

  std::string typeName() const override { return "beta"; }
  std::string description() const override { return "beta distribution via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  // As cdf and invCdf, with one evaluation for each run of elements that are
  // bitwise equal and stand together in order.
  Vector cdfInOrder(const Vector& x, const std::vector<int>& order) override;
  Vector invCdfInOrder(const Vector& p, const std::vector<int>& order) override;
  // The library's cdf and quantile can fail, so neither step is quiet.
  MarginTraits traits() const override {
    MarginTraits traits = Margin_CDF::traits();
    traits.costlyCdf = true;
    return traits;
  }
  // One element of cdf (x standardized) and of invCdf; the library's
  // exceptions pass through.
  double cdfValue(double x) const;
  double invCdfValue(double p) const;

  MarginParam_CDF_beta tgParam;
  double lower;  // standardized min
  double upper;  // standardized max
  double range;  // upper - lower
  boost::math::beta_distribution<double> betaDist;
  // Elements that cdfValue and invCdfValue have been asked for so far.
  long long cdfEvaluations = 0;
  long long quantileEvaluations = 0;
};
