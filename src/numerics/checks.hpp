// Argument checks that return their message instead of ending the program,
// so that the caller can put it in its own report. Each returns the empty
// string when the value passes, else what is required of it, in words that
// start with the given name ("sigma must be positive"). A value that is not a
// number fails every check.
#pragma once

#include <initializer_list>
#include <string>

#include "numerics/functions.hpp"

// Finite: "<name> must be a finite number".
std::string checkFinite(const std::string& name, double value);
// Every value finite: "<names> must be finite numbers".
std::string checkAllFinite(const std::string& names, const Vector& values);
std::string checkAllFinite(const std::string& names, std::initializer_list<double> values);
// Greater than 0 ("<name> must be positive"), then not infinite ("<name>
// must be finite"). -0 is not positive.
std::string checkPositiveFinite(const std::string& name, double value);
// At least 0 ("<name> must not be negative"; -0 passes), then not infinite
// ("<name> must be finite").
std::string checkNonNegativeFinite(const std::string& name, double value);
// low below high: "<lowName> must be less than <highName>".
std::string checkLess(const std::string& lowName, double low, const std::string& highName,
                      double high);
// low <= value <= high: "<name> must lie between <lowName> and <highName>".
std::string checkBetween(const std::string& name, double value, const std::string& lowName,
                         double low, const std::string& highName, double high);
// value >= limit: "<name> must be at least <limitName>".
std::string checkAtLeast(const std::string& name, double value, const std::string& limitName,
                         double limit);
// value <= limit: "<name> must not exceed <limitName>".
std::string checkAtMost(const std::string& name, double value, const std::string& limitName,
                        double limit);
// The first message that is not empty (empty when all are).
std::string firstProblem(std::initializer_list<std::string> problems);

// A mean and a standard deviation that standardizing can divide by: both
// finite, the standard deviation above 0.
bool isFiniteStandardization(double mean, double stDev);

// maxError when the user set one; otherwise (below 0, or nan) the caller's
// own fallback.
inline double boundOrDefault(double maxError, double defaultBound) {
  return maxError >= 0 ? maxError : defaultBound;
}

// Targets in a range where the values in target units, their squares and
// their products stay ordinary doubles, and where the standard deviation is
// resolved around the mean: with |mean| at most 2^16 deviations, a variance
// measured in target units as E[x^2] - mean^2 (as the reports do) keeps its
// rounding below 2^-20 of itself, and a scaled scenario keeps 36 bits below
// one standard deviation, so that neighbouring scenarios stay apart.
constexpr double maxTargetMagnitude = 1e100;
constexpr double minTargetStDev = 1e-100;
constexpr double minRelativeStDev = 0x1p-16;
// Empty when mean and stDev are within those limits, else "<names> out of
// range (<what>)". Meant for finite values with stDev > 0.
std::string checkTargetScale(const std::string& names, double mean, double stDev);
