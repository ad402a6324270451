// Data margin: a sample taken as the distribution itself, its cdf joining the
// sorted points by straight lines and falling off exponentially outside them.
#pragma once

#include <string>
#include <vector>

#include "margins/cdf.hpp"
#include "numerics/simd/kernels.hpp"

// What keeps a sample from being the distribution of a data margin, in the
// order the checks run.
// scaleOutOfRange: beyond the limits of checkTargetScale.
enum class SampleFault {
  none,
  tooFewValues,
  notFinite,
  allEqual,
  spreadOutOfRange,
  scaleOutOfRange
};
SampleFault sampleFault(const Vector& sample);
// The fault in words for the user; empty for none.
std::string sampleFaultText(SampleFault fault);

class MarginParam_CDF_data : public MarginParam_CDF {
 public:
  // The sample is shared, not copied; studentize standardizes it in place.
  explicit MarginParam_CDF_data(Vector sample);

  void studentize() override;
  void setFromData(const Vector& sample) override;
  Vector params() const override;      // [number of sample points]
  Vector origParams() const override;  // [number of sample points]
  // sampleFaultText(sampleFault(data)).
  std::string problem() const override;

  Vector data;
};

class Margin_CDF_data : public Margin_CDF {
 public:
  Margin_CDF_data(int scenarioCount, Vector row, const MarginParam_CDF_data& targets, double bound,
                  bool equalProbs, bool extremes);

  void scaleToTarget() override;
  std::string typeName() const override { return "data"; }
  std::string description() const override { return "distribution given by data; via CDF"; }
  Vector cdf(const Vector& x) override;
  Vector invCdf(const Vector& p) override;
  // As cdf: each value between the outer sample points finds its segment by
  // going on from the segment of the value before it in order, not by a
  // search from scratch.
  Vector cdfInOrder(const Vector& x, const std::vector<int>& order) override;
  // As cdfInOrder, in the given build of the vector kernels (the same bits
  // in every build).
  Vector cdfInOrder(const Vector& x, const std::vector<int>& order, const Kernels& kernels);
  MarginTraits traits() const override {
    MarginTraits traits = Margin_CDF::traits();
    traits.quietError = true;
    traits.tableValues = sortedData.size();
    traits.sampleValues = tgParam.data.size();
    return traits;
  }

  double dataCDF(double x) const;
  // Writes the message of a p outside [0, 1], then returns dataInvCDFValue.
  double dataInvCDF(double p) const;
  // The quantile alone: no message.
  double dataInvCDFValue(double p) const;
  // The message dataInvCDF writes for p < 0 or p > 1; nothing otherwise.
  static void reportOutOfRange(double p);

  MarginParam_CDF_data tgParam;
  Vector sortedData;  // the standardized sample, ascending

 private:
  // The cdf on the segment from sample point lo to point hi, which holds x.
  double segmentCDF(int lo, int hi, double x) const;
  // Whether every sample point is a number (the sort then ascends).
  bool sampleIsOrdered = false;
};
