/*
 * Turns argument tests into messages, with an empty string meaning the value passed. Parameter
 * classes run several tests, let firstProblem pick the message to report, and then apply the scale
 * test to values already known to be usable. Comparisons are written so that nan, for which each
 * of them is false, ends on the failing side.
 */
#include "numerics/checks.hpp"

#include <cmath>

std::string checkFinite(const std::string& name, double value) {
  return std::isfinite(value) ? "" : name + " must be a finite number";
}

namespace {
const char* const mustBeFinite = " must be finite numbers";
}  // namespace

// An empty vector passes, since no element fails.
std::string checkAllFinite(const std::string& names, const Vector& values) {
  const int n = values.size();
  for (int i = 0; i < n; i++)
    if (!std::isfinite(values(i))) return names + mustBeFinite;
  return "";
}

std::string checkAllFinite(const std::string& names, std::initializer_list<double> values) {
  for (const double value : values)
    if (!std::isfinite(value)) return names + mustBeFinite;
  return "";
}

std::string checkPositiveFinite(const std::string& name, double value) {
  // Not the same as value <= 0, which would let nan through. Infinity passes here and is caught by
  // the next line.
  if (!(value > 0)) return name + " must be positive";
  if (!std::isfinite(value)) return name + " must be finite";
  return "";
}

std::string checkNonNegativeFinite(const std::string& name, double value) {
  if (!(value >= 0)) return name + " must not be negative";
  if (!std::isfinite(value)) return name + " must be finite";
  return "";
}

std::string checkLess(const std::string& lowName, double low, const std::string& highName,
                      double high) {
  // The inequality is strict, so equal ends fail.
  return low < high ? "" : lowName + " must be less than " + highName;
}

std::string checkBetween(const std::string& name, double value, const std::string& lowName,
                         double low, const std::string& highName, double high) {
  return low <= value && value <= high ? ""
                                       : name + " must lie between " + lowName + " and " + highName;
}

std::string checkAtLeast(const std::string& name, double value, const std::string& limitName,
                         double limit) {
  return value >= limit ? "" : name + " must be at least " + limitName;
}

std::string checkAtMost(const std::string& name, double value, const std::string& limitName,
                        double limit) {
  return value <= limit ? "" : name + " must not exceed " + limitName;
}

// The caller's list is fully built before the call, so every check in it has already run; the
// order only decides which message wins.
std::string firstProblem(std::initializer_list<std::string> problems) {
  for (const std::string& problem : problems)
    if (!problem.empty()) return problem;
  return "";
}

bool isFiniteStandardization(double mean, double stDev) {
  return std::isfinite(mean) && std::isfinite(stDev) && stDev > 0;
}

std::string checkTargetScale(const std::string& names, double mean, double stDev) {
  std::string what;
  // Negating the whole condition also catches nan in either argument.
  if (!(std::fabs(mean) <= maxTargetMagnitude && stDev <= maxTargetMagnitude))
    what = "mean or standard deviation beyond 1e100";
  else if (!(stDev >= minTargetStDev))
    what = "standard deviation below 1e-100";
  else if (!(stDev >= minRelativeStDev * std::fabs(mean)))
    what = "standard deviation below 2^-16 times the absolute mean";
  return what.empty() ? "" : names + " out of range (" + what + ")";
}
