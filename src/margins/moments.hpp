// Moments margin: four target moments (mean, standard deviation, skewness,
// kurtosis) matched by cubic transformations of the values.
#pragma once

#include <limits>
#include <string>

#include "margins/cubic_solver.hpp"
#include "margins/margin.hpp"

class MarginParam_moments : public MarginParam {
 public:
  MarginParam_moments();

  // Splits the -f option into the flags for bits 1, 2, 4 and 8.
  void setFormat(int format);
  // Stores the four targets into tgMoments, then studentizes.
  void setTargets(double targetMean, double sd, double skewness, double kurtosis);
  void setTargets(const double moments[4]);

  // Only the plain format is supported: any -f flag set fails
  // with its error.
  void studentize() override;
  void setFromData(const Vector& data) override;
  Vector params() const override;
  Vector origParams() const override;
  // Empty when the moments as read describe a distribution, else what is
  // wrong: the standard deviation must be positive and finite, and the
  // kurtosis at least the squared skewness plus 1.
  std::string problem() const override;

  double tgMoments[4];    // working targets: after studentize 0, 1, skewness, kurtosis
  double origMoments[4];  // the targets as read
  bool formatFlags[4];
};

// A margin's error of its values in target units, twice: as error() gives
// it (what the end report prints), and in the units of its bound (what
// judges the run: the bound is one of standardized values).
struct FinalMarginError {
  double targetUnits = std::numeric_limits<double>::quiet_NaN();
  double againstBound = std::numeric_limits<double>::quiet_NaN();
};

class Margin_moments : public Margin {
 public:
  // A bound below 0 (or nan) selects the default bound 0.001.
  Margin_moments(int scenarioCount, Vector row, const MarginParam_moments& targets, double bound,
                 bool equalProbs);

  using Margin::error;
  using Margin::transform;
  // Moments need nothing of an earlier call: cache is left alone.
  void transform(double corrErrRatio, StepCache& cache) override;
  double error(StepCache& cache) override;
  // In target units the two differ: error() divides the squared
  // differences by the target deviation, so its size follows the units;
  // against the bound the values are standardized by the target mean and
  // deviation and measured as in the iterations. (For the other kinds,
  // whose measure compares the values through their target's cdf, both are
  // error() in standardized units.)
  FinalMarginError finalError() const;
  MarginTraits traits() const override {
    MarginTraits traits;
    traits.quietError = true;
    return traits;
  }
  std::string typeName() const override { return "moments"; }
  std::string description() const override { return "4 moments via cubic transf."; }

  MarginParam_moments tgParam;
  CubicTransfSolver solver;

 private:
  // moments(4, true), measured about the target mean when the values are in
  // target units far from the standardized ones.
  Vector measuredMoments() const;
  // The error from measured moments: against the studentized targets, or in
  // target units against the targets as read.
  double errorOf(const Vector& m, bool targetUnits) const;
};
