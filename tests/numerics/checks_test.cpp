/*
 * Tests argument checks that return a message for a bad value and an empty string for a good one.
 * Most tests are tables of labelled calls, which expectCases runs and compares with the exact
 * message. The tables concentrate on the edges of the double range: signed zeros, the smallest
 * denormal, the largest finite value, infinities and NaN. NaN fails each check it is passed to,
 * and where a check has two messages the tables also fix which one wins. The last tests cover the
 * helpers that combine messages, judge a mean and deviation, or replace an unusable bound by a
 * default.
 */
#include "numerics/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// These constants have static storage, so the lambdas in the tables can use them without a
// capture.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double tiny = std::numeric_limits<double>::denorm_min();
const double largest = std::numeric_limits<double>::max();

// The call is wrapped in a function so that it runs inside the loop of expectCases, where its
// label is at hand for the failure output.
struct CheckCase {
  const char* label;
  std::function<std::string()> check;
  std::string expected;  // empty: passes
};

// Uses EXPECT and not ASSERT, so one failing case does not keep the rest of the table from
// running.
void expectCases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) EXPECT_EQ(c.check(), c.expected) << c.label;
}

TEST(Checks, Finite) {
  const std::string no = "mean must be a finite number";
  expectCases({
      {"0", [] { return checkFinite("mean", 0); }, ""},
      {"-0", [] { return checkFinite("mean", -0.0); }, ""},
      {"largest", [] { return checkFinite("mean", -largest); }, ""},
      {"denormal", [] { return checkFinite("mean", tiny); }, ""},
      {"inf", [] { return checkFinite("mean", inf); }, no},
      {"-inf", [] { return checkFinite("mean", -inf); }, no},
      {"nan", [] { return checkFinite("mean", nan); }, no},
  });
}

TEST(Checks, AllFinite) {
  const std::string no = "min and max must be finite numbers";
  // Both views share this storage with a step of 2. The NaN sits at index 3, so just the view
  // starting at index 1 meets it, in its middle position. The views are locals, which is why their
  // lambdas need a capture.
  Vector strided(6);
  strided = 1;
  strided(3) = nan;
  const Vector odd = strided(blitz::Range(0, 4, 2));   // 1, 1, 1: skips the nan
  const Vector even = strided(blitz::Range(1, 5, 2));  // 1, nan, 1
  // An empty list passes, since it holds no value that could fail.
  expectCases({
      {"none", [] { return checkAllFinite("min and max", {}); }, ""},
      {"finite",
       [] {
         return checkAllFinite("min and max", {-largest, -0.0, largest});
       },
       ""},
      {"nan last",
       [] {
         return checkAllFinite("min and max", {0, 1, nan});
       },
       no},
      {"inf first",
       [] {
         return checkAllFinite("min and max", {inf, 1});
       },
       no},
      {"-inf",
       [] {
         return checkAllFinite("min and max", {1, -inf});
       },
       no},
      {"strided view passing", [=] { return checkAllFinite("min and max", odd); }, ""},
      {"strided view failing", [=] { return checkAllFinite("min and max", even); }, no},
  });
}

// The sign is judged before finiteness, so -inf and NaN are reported as not positive and just +inf
// gets the message about being finite. Both zeros fail, as -0.0 > 0 is false too.
TEST(Checks, PositiveFinite) {
  const std::string notPositive = "sigma must be positive";
  const std::string notFinite = "sigma must be finite";
  expectCases({
      {"1", [] { return checkPositiveFinite("sigma", 1); }, ""},
      {"denormal", [] { return checkPositiveFinite("sigma", tiny); }, ""},
      {"largest", [] { return checkPositiveFinite("sigma", largest); }, ""},
      {"0", [] { return checkPositiveFinite("sigma", 0); }, notPositive},
      {"-0", [] { return checkPositiveFinite("sigma", -0.0); }, notPositive},
      {"negative", [] { return checkPositiveFinite("sigma", -tiny); }, notPositive},
      {"-inf", [] { return checkPositiveFinite("sigma", -inf); }, notPositive},
      {"nan", [] { return checkPositiveFinite("sigma", nan); }, notPositive},
      {"inf", [] { return checkPositiveFinite("sigma", inf); }, notFinite},
  });
}

// Differs from the positive check at zero: 0 and -0.0 both pass, and the smallest denormal below
// zero is the first value to fail.
TEST(Checks, NonNegativeFinite) {
  const std::string negative = "probability must not be negative";
  const std::string notFinite = "probability must be finite";
  expectCases({
      {"0", [] { return checkNonNegativeFinite("probability", 0); }, ""},
      {"-0", [] { return checkNonNegativeFinite("probability", -0.0); }, ""},
      {"largest", [] { return checkNonNegativeFinite("probability", largest); }, ""},
      {"negative", [] { return checkNonNegativeFinite("probability", -tiny); }, negative},
      {"-inf", [] { return checkNonNegativeFinite("probability", -inf); }, negative},
      {"nan", [] { return checkNonNegativeFinite("probability", nan); }, negative},
      {"inf", [] { return checkNonNegativeFinite("probability", inf); }, notFinite},
  });
}

// checkLess is strict, while the other three accept equality. Neighbouring doubles from nextafter
// pin each limit to a single step: the one above 1e15 is 1e15 + 0.125. NaN fails on either side of
// a comparison, whereas checkLess accepts infinite ends. The text describing a limit is passed
// apart from its value, so the message can say "1 plus skewness squared" instead of a number.
TEST(Checks, Order) {
  const std::string notLess = "min must be less than max";
  const std::string outside = "mode must lie between min and max";
  const std::string below = "kurtosis must be at least 1 plus skewness squared";
  const std::string above = "alpha must not exceed 1e15";
  expectCases({
      {"less", [] { return checkLess("min", -1, "max", 1); }, ""},
      {"less by the least step", [] { return checkLess("min", 1, "max", std::nextafter(1, 2)); },
       ""},
      {"-0 and 0", [] { return checkLess("min", -0.0, "max", 0); }, notLess},
      {"equal", [] { return checkLess("min", 1, "max", 1); }, notLess},
      {"reversed", [] { return checkLess("min", 2, "max", 1); }, notLess},
      {"nan low", [] { return checkLess("min", nan, "max", 1); }, notLess},
      {"nan high", [] { return checkLess("min", 0, "max", nan); }, notLess},
      {"infinite ends", [] { return checkLess("min", -inf, "max", inf); }, ""},
      {"inside", [] { return checkBetween("mode", 0.5, "min", 0, "max", 1); }, ""},
      {"at low end", [] { return checkBetween("mode", 0, "min", 0, "max", 1); }, ""},
      {"at high end", [] { return checkBetween("mode", 1, "min", 0, "max", 1); }, ""},
      {"-0 at low end 0", [] { return checkBetween("mode", -0.0, "min", 0, "max", 1); }, ""},
      {"just below", [] { return checkBetween("mode", -tiny, "min", 0, "max", 1); }, outside},
      {"just above", [] { return checkBetween("mode", std::nextafter(1, 2), "min", 0, "max", 1); },
       outside},
      {"nan value", [] { return checkBetween("mode", nan, "min", 0, "max", 1); }, outside},
      {"nan end", [] { return checkBetween("mode", 0.5, "min", nan, "max", 1); }, outside},
      {"at least, equal", [] { return checkAtLeast("kurtosis", 1, "1 plus skewness squared", 1); },
       ""},
      {"at least, below",
       [] { return checkAtLeast("kurtosis", 0.999, "1 plus skewness squared", 1); }, below},
      {"at least, nan", [] { return checkAtLeast("kurtosis", nan, "1 plus skewness squared", 1); },
       below},
      {"at least, limit inf",
       [] { return checkAtLeast("kurtosis", largest, "1 plus skewness squared", inf); }, below},
      {"at most, equal", [] { return checkAtMost("alpha", 1e15, "1e15", 1e15); }, ""},
      {"at most, above",
       [] { return checkAtMost("alpha", std::nextafter(1e15, 2e15), "1e15", 1e15); }, above},
      {"at most, inf", [] { return checkAtMost("alpha", inf, "1e15", 1e15); }, above},
      {"at most, nan", [] { return checkAtMost("alpha", nan, "1e15", 1e15); }, above},
  });
}

// The messages in the list are all computed before firstProblem is called, so their order decides
// which problem is reported, not which checks run.
TEST(Checks, FirstProblemTakesTheEarliestMessage) {
  EXPECT_EQ(firstProblem({}), "");
  EXPECT_EQ(firstProblem({"", ""}), "");
  EXPECT_EQ(firstProblem({"", "b", "c"}), "b");
  EXPECT_EQ(firstProblem({"a", "", "c"}), "a");
}

// The mean must be finite and the deviation both finite and above zero; even the smallest denormal
// is accepted as a deviation.
TEST(Checks, FiniteStandardization) {
  const struct {
    double mean, stDev;
    bool expected;
  } cases[] = {
      {0, 1, true},     {-largest, largest, true}, {0, tiny, true},
      {0, 0, false},    {0, -0.0, false},          {0, -1, false},
      {0, inf, false},  {0, nan, false},           {inf, 1, false},
      {-inf, 1, false}, {nan, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isFiniteStandardization(c.mean, c.stDev), c.expected) << c.mean << " " << c.stDev;
}

// Zero and infinity are kept as given, while anything below zero, even -1e-300, and NaN give the
// default of 0.01.
TEST(Checks, BoundOrDefault) {
  const struct {
    double given, expected;
  } cases[] = {
      {0.05, 0.05},    {0, 0},     {-0.0, -0.0}, {inf, inf},
      {-1e-300, 0.01}, {-1, 0.01}, {-inf, 0.01}, {nan, 0.01},
  };
  for (const auto& c : cases) {
    const double bound = boundOrDefault(c.given, 0.01);
    EXPECT_EQ(bound, c.expected) << c.given;
    // Needed on top of the comparison above, because 0.0 == -0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(bound), std::signbit(c.expected)) << c.given;
  }
}

}  // namespace
