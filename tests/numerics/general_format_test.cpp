// The general notation of the writer against the standard library's
// std::to_chars, which it must match character for character.
#include "numerics/general_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string library(double value, int precision) {
  char text[64];
  const char* end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision).ptr;
  return std::string(static_cast<const char*>(text), end);
}

// The text, and that nothing beyond the room was touched.
std::string fast(double value, int precision) {
  char text[maxGeneralRoom + 8];
  std::memset(text, '#', sizeof text);
  const char* end = formatGeneral(text, value, precision);
  EXPECT_LE(end - text, maxGeneralChars);
  for (size_t i = maxGeneralRoom; i < sizeof text; i++) EXPECT_EQ(text[i], '#');
  return std::string(static_cast<const char*>(text), end);
}

// Checks value at every precision from 1 to 17; false after the first
// difference, which the failure shows.
bool sameAtEveryPrecision(double value) {
  for (int precision = 1; precision <= 17; precision++) {
    const std::string expected = library(value, precision);
    const std::string got = fast(value, precision);
    EXPECT_EQ(got, expected) << "precision " << precision << ", value " << library(value, 17);
    if (got != expected) return false;
  }
  return true;
}

TEST(GeneralFormat, KnownTexts) {
  struct Case {
    double value;
    int precision;
    const char* text;
  };
  const Case cases[] = {{0.5, 6, "0.5"},
                        {1.0 / 3, 6, "0.333333"},
                        {2e6, 6, "2e+06"},
                        {1e-7, 6, "1e-07"},
                        {-9.14707, 6, "-9.14707"},
                        {123456, 6, "123456"},
                        {1234565, 6, "1.23456e+06"},  // a tie, to the even digit
                        {1234575, 6, "1.23458e+06"},
                        {999999.5, 6, "1e+06"},
                        {0.0001, 6, "0.0001"},
                        {0.00001234, 6, "1.234e-05"},
                        {1e23, 17, "9.9999999999999992e+22"},
                        {-0.1, 17, "-0.10000000000000001"},
                        {0.0, 6, "0"},
                        {-0.0, 6, "-0"}};
  for (const Case& c : cases) EXPECT_EQ(fast(c.value, c.precision), c.text) << c.text;
  // The library agrees with every text above.
  for (const Case& c : cases) EXPECT_EQ(library(c.value, c.precision), c.text) << c.text;
}

TEST(GeneralFormat, MatchesTheLibraryOnEveryKindOfDouble) {
  std::mt19937_64 bits(20240607);
  for (int i = 0; i < 100000; i++) {
    const std::uint64_t b = bits();
    double value;
    std::memcpy(&value, &b, sizeof value);
    ASSERT_TRUE(sameAtEveryPrecision(value));
  }
  for (double value :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(), 0.0, -0.0})
    ASSERT_TRUE(sameAtEveryPrecision(value));
}

TEST(GeneralFormat, MatchesTheLibraryOnScenarioLikeValues) {
  std::mt19937_64 bits(7);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 200000; i++) {
    const double value = normal(bits) * std::pow(10.0, static_cast<int>(bits() % 15) - 7);
    for (int precision : {6, 7, 9, 10, 17})
      ASSERT_EQ(fast(value, precision), library(value, precision));
  }
}

// Up to eight digits the text is put together from a word of digits: every
// layout (leading zeros, a point within the digits, none, an exponent), with
// trailing zeros that go and zeros before the point that stay, both signs.
TEST(GeneralFormat, MatchesTheLibraryInEveryLayoutOfUpToEightDigits) {
  std::mt19937_64 bits(11);
  std::uniform_real_distribution<double> mantissa(1, 10);
  for (int e = -9; e <= 12; e++) {
    const double scale = std::pow(10.0, e);
    for (int i = 0; i < 3000; i++) {
      // Random digits, and numbers of a few digits whose rest are zeros.
      const double values[] = {mantissa(bits) * scale, static_cast<double>(1 + i % 999) * scale,
                               static_cast<double>(10 * (1 + i % 99)) * scale};
      for (double value : values)
        for (double sign : {1.0, -1.0})
          for (int precision = 1; precision <= 8; precision++)
            ASSERT_EQ(fast(sign * value, precision), library(sign * value, precision))
                << "precision " << precision << ", value " << library(sign * value, 17);
    }
  }
}

// Next to the powers of ten the decimal exponent changes, and values just
// below them round up to them.
TEST(GeneralFormat, MatchesTheLibraryNextToPowersOfTen) {
  for (int k = -40; k <= 40; k++) {
    const double power = std::stod("1e" + std::to_string(k));
    double below = power;
    double above = power;
    for (int step = 0; step < 40; step++) {
      ASSERT_TRUE(sameAtEveryPrecision(below));
      ASSERT_TRUE(sameAtEveryPrecision(above));
      ASSERT_TRUE(sameAtEveryPrecision(-below));
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
    }
    // 9.99..95 and 9.99..96 times the power, at each precision's last digit.
    for (int precision = 1; precision <= 15; precision++) {
      const double nines = power * (10 - 5 * std::pow(10.0, -precision));
      ASSERT_EQ(fast(nines, precision), library(nines, precision)) << precision << " " << k;
    }
  }
}

// Values that lie exactly halfway between two texts round to the even digit.
TEST(GeneralFormat, MatchesTheLibraryOnExactTies) {
  for (long n = 0; n < 200000; n++) {
    for (int precision : {1, 2, 5, 6, 7}) {
      for (double value : {static_cast<double>(n) * 5 + 1000000, n + 0.5, n * 0.125, n * 1024.0})
        ASSERT_EQ(fast(value, precision), library(value, precision)) << value;
    }
  }
  for (int e = -60; e < 60; e += 3)
    for (long m = 1; m < 600; m++) ASSERT_TRUE(sameAtEveryPrecision(std::ldexp(m, e)));
}

}  // namespace
