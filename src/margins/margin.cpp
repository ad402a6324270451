#include "margins/margin.hpp"

#include <cmath>
#include <iostream>

bool hasFiniteStandardization(const MarginParam& studentized) {
  if (!(std::isfinite(studentized.mean) && std::isfinite(studentized.stDev) &&
        studentized.stDev > 0))
    return false;
  const Vector params = studentized.params();
  for (int k = 0; k < static_cast<int>(params.size()); k++)
    if (!std::isfinite(params(k))) return false;
  return true;
}

Margin::Margin(int nmbScen, double maxError, bool equiProb)
    : nmbScen(nmbScen), equiProb(equiProb), maxError(maxError) {}

Margin::Margin(int nmbScen, Vector values, double maxError, bool equiProb)
    : nmbScen(nmbScen), values(values), equiProb(equiProb), maxError(maxError), hasValues(true) {}

Margin::Margin(int nmbScen, Vector values, Vector probs, double maxError, bool equiProb)
    : nmbScen(nmbScen),
      values(values),
      probs(probs),
      equiProb(equiProb),
      maxError(maxError),
      hasValues(true),
      hasProbs(true) {}

void Margin::genStdValues(bool discrete) {
  if (discrete) {
    discretisedNormal(values, true);
  } else {
    for (int s = 0; s < nmbScen; s++) values(s) = normalDraw();
  }
}

void Margin::initValues(bool discrete) { genStdValues(discrete); }

void Margin::scaleToTarget() { scaleToParam(false); }

void Margin::scaleToParam(bool fromStd) {
  if (!param->studentized) param->studentize();
  scaleValues(param->mean, param->stDev, fromStd);
}

void Margin::attachProbs(Vector scenarioProbs) {
  probs.reference(scenarioProbs);
  hasProbs = true;
}

void Margin::scaleValues(double mean, double stDev, bool fromStd) {
  if (fromStd && !isScaled) {
    for (int s = 0; s < nmbScen; s++) values(s) = stDev * values(s) + mean;
  } else {
    if (allValuesEqual(values)) {
      std::cerr << std::endl
                << "ERROR: all values of variable " << varNumber
                << " are equal - can not scale them!" << std::endl;
      endProgram(1);
    }
    const Vector raw = rawMoments(2);
    const double m = raw(0);
    const double s = std::sqrt(raw(1) - m * m);
    const double a = stDev / s;
    const double b = mean - m * a;
    for (int i = 0; i < nmbScen; i++) values(i) = a * values(i) + b;
  }
  isScaled = true;
}

Vector Margin::rawMoments(int k) const {
  Vector raw(k);
  for (int j = 1; j <= k; j++) {
    double sum = 0;
    for (int s = 0; s < nmbScen; s++) {
      double power = values(s);
      for (int p = 1; p < j; p++) power *= values(s);
      if (equiProb)
        sum += power;
      else
        sum += probs(s) * power;
    }
    raw(j - 1) = equiProb ? sum / nmbScen : sum;
  }
  return raw;
}

Vector Margin::centralMoments(const Vector& raw) const {
  const int k = raw.size();
  Vector central(k);
  const double m = raw(0);
  central(0) = m;
  for (int i = 2; i <= k; i++) {
    // E[(X - m)^i] by the binomial expansion; E[X^0] = 1.
    double sum = std::pow(-m, i);
    for (int j = 0; j < i; j++) sum += binomialCoefficient(i, j) * std::pow(-m, j) * raw(i - j - 1);
    central(i - 1) = sum;
  }
  return central;
}

Vector Margin::moments(int k, bool standardized) const {
  Vector result = centralMoments(rawMoments(k));
  if (standardized && k > 1) {
    const double sd = std::sqrt(result(1));
    result(1) = sd;
    for (int j = 3; j <= k; j++) result(j - 1) = result(j - 1) / std::pow(sd, j);
  }
  return result;
}
