#include "margins/moments.hpp"

#include <cmath>
#include <iostream>

#include "numerics/checks.hpp"

MarginParam_moments::MarginParam_moments()
    : tgMoments{0, 0, 0, 0}, origMoments{0, 0, 0, 0}, formatFlags{false, false, false, false} {}

void MarginParam_moments::setFormat(int format) {
  formatFlags[0] = (format & 1) != 0;
  formatFlags[1] = (format & 2) != 0;
  formatFlags[2] = (format & 4) != 0;
  formatFlags[3] = (format & 8) != 0;
}

void MarginParam_moments::setTargets(double targetMean, double sd, double skewness,
                                     double kurtosis) {
  tgMoments[0] = targetMean;
  tgMoments[1] = sd;
  tgMoments[2] = skewness;
  tgMoments[3] = kurtosis;
  studentize();
}

void MarginParam_moments::setTargets(const double moments[4]) {
  setTargets(moments[0], moments[1], moments[2], moments[3]);
}

void MarginParam_moments::studentize() {
  for (int i = 0; i < 4; i++) {
    if (formatFlags[i]) {
      throw Failure(
          std::string("ERROR: Alternative formats of target moments are not supported yet!\n"));
    }
  }
  mean = tgMoments[0];
  stDev = tgMoments[1];
  for (int i = 0; i < 4; i++) origMoments[i] = tgMoments[i];
  tgMoments[0] = 0;
  tgMoments[1] = 1;
  studentized = true;
}

void MarginParam_moments::setFromData(const Vector& data) {
  Margin_moments sample(data.size(), data, *this, 0.001, true);
  const Vector m = sample.moments(4, true);
  for (int i = 0; i < 4; i++) tgMoments[i] = m(i);
  for (int i = 0; i < 4; i++) formatFlags[i] = false;
}

Vector MarginParam_moments::params() const {
  Vector v(4);
  for (int i = 0; i < 4; i++) v(i) = tgMoments[i];
  return v;
}

Vector MarginParam_moments::origParams() const {
  Vector v(4);
  for (int i = 0; i < 4; i++) v(i) = origMoments[i];
  return v;
}

std::string MarginParam_moments::problem() const {
  const double* const read = studentized ? origMoments : tgMoments;
  const double sd = read[1];
  const double skewness = read[2];
  const double kurtosis = read[3];
  // An infinite deviation is refused in the same words as a missing one.
  if (!checkPositiveFinite("standard deviation", sd).empty())
    return "standard deviation must be positive";
  std::string scale = checkTargetScale("mean and standard deviation", read[0], sd);
  if (!scale.empty()) return scale;
  // Every distribution has kurtosis >= skewness^2 + 1 (equality for two-point
  // distributions).
  return checkAtLeast("kurtosis", kurtosis, "skewness squared plus 1", skewness * skewness + 1);
}

Margin_moments::Margin_moments(int scenarioCount, Vector row, const MarginParam_moments& targets,
                               double bound, bool equalProbs)
    : Margin(scenarioCount, row, boundOrDefault(bound, 0.001), equalProbs), tgParam(targets) {
  param = &tgParam;
}

namespace {
// Targets whose moments about 0 stay close to their central ones: for the
// others raw moments of the values in target units cancel (or overflow)
// when turned into central moments.
bool momentsAboutZeroHold(double mean, double stDev) {
  return std::fabs(mean) <= 64 * stDev && stDev >= 1.0 / 64 && stDev <= 64;
}
}  // namespace

Vector Margin_moments::measuredMoments() const {
  const double targetMean = tgParam.mean;
  const double targetStDev = tgParam.stDev;
  if (!isScaled || momentsAboutZeroHold(targetMean, targetStDev)) return moments(4, true);
  // The same four measures, taken of the values standardized by the target
  // and brought back: mean and deviation scale, skewness and kurtosis do not.
  Vector standardized(nmbScen);
  for (int s = 0; s < nmbScen; s++) standardized(s) = (values(s) - targetMean) / targetStDev;
  Margin_moments measure(nmbScen, standardized, tgParam, maxError, equiProb);
  if (!equiProb) measure.attachProbs(probs);
  Vector m = measure.moments(4, true);
  m(0) = targetMean + targetStDev * m(0);
  m(1) = targetStDev * m(1);
  return m;
}

double Margin_moments::errorOf(const Vector& m, bool targetUnits) const {
  double d = 0;
  if (!targetUnits) {
    for (int i = 0; i < 4; i++) {
      const double diff = m(i) - tgParam.tgMoments[i];
      d += diff * diff;
    }
  } else {
    // Values in target units (after scaleToTarget): each squared difference,
    // of all four moments alike, is divided by stDev, not by its square.
    for (int i = 0; i < 4; i++) {
      const double diff = m(i) - tgParam.origMoments[i];
      d += diff * diff / tgParam.stDev;
    }
  }
  return std::sqrt(d / 4);
}

double Margin_moments::error(StepCache& cache) {
  (void)cache;
  return errorOf(measuredMoments(), isScaled);
}

FinalMarginError Margin_moments::finalError() const {
  const Vector m = measuredMoments();
  if (!isScaled) {
    const double e = errorOf(m, false);
    return FinalMarginError{e, e};
  }
  // The moments of the values standardized by the target mean and
  // deviation: skewness and kurtosis do not change with the units.
  Vector standardized(4);
  standardized(0) = (m(0) - tgParam.mean) / tgParam.stDev;
  standardized(1) = m(1) / tgParam.stDev;
  standardized(2) = m(2);
  standardized(3) = m(3);
  return FinalMarginError{errorOf(m, true), errorOf(standardized, false)};
}

void Margin_moments::transform(double corrErrRatio, StepCache& cache) {
  (void)cache;
  // A single pass while the correlations are still off their bound: the next
  // correlation step moves the values again anyway.
  const int passes = corrErrRatio > 1 ? 1 : 2;
  double e = maxError + 1;
  int pass = 0;
  while (pass < passes && e > maxError) {
    pass = pass + 1;
    const Vector raw = rawMoments(12);
    double xMoments[12];
    for (int k = 0; k < 12; k++) xMoments[k] = raw(k);
    solver.setMoments(xMoments, tgParam.tgMoments);
    double c[4];
    e = solver.solve(c);
    for (int s = 0; s < nmbScen; s++) {
      const double x = values(s);
      values(s) = ((c[3] * x + c[2]) * x + c[1]) * x + c[0];
    }
  }
}
