// Option -b through the real binary: the scenario matrix also in .npy format,
// with every bit of the values; the usage text and the other files stay as
// they were; a name that can not be written fails with no output file. What
// the file shares with every file the program writes is tested with the
// scenario file's tests (output_file_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/test_support.hpp"

namespace {

using e2e::run;
using test_support::TempDir;

// The values of a .npy file of float64 written by rows, after checking its
// header for the given shape.
std::vector<double> readNpy(const std::string& bytes, int rows, int columns) {
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  const std::size_t headerLength =
      static_cast<unsigned char>(bytes[8]) + 256 * static_cast<unsigned char>(bytes[9]);
  const std::string dict = bytes.substr(10, headerLength);
  EXPECT_EQ((10 + headerLength) % 64, 0u);
  EXPECT_EQ(dict.back(), '\n');
  EXPECT_EQ(dict.substr(0, dict.find('}') + 1),
            "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                std::to_string(columns) + "), }");
  std::vector<double> values;
  const std::size_t start = 10 + headerLength;
  EXPECT_EQ(bytes.size(), start + 8u * rows * columns);
  for (std::size_t k = start; k + 8 <= bytes.size(); k += 8) {
    std::uint64_t bits = 0;
    for (int b = 7; b >= 0; b--) bits = (bits << 8) | static_cast<unsigned char>(bytes[k + b]);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  return values;
}

TEST(NpyOutputTest, HoldsTheScenariosOfTheOutputFileWithEveryBit) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  const auto plain = run(dir, {"30", "-r", "5"});
  const std::string text = dir.read("out_scen.txt");
  const auto withNpy = run(dir, {"30", "-r", "5", "-b", "scen.npy"});
  ASSERT_EQ(withNpy.status, 0) << withNpy.err;
  // The option changes no other output.
  EXPECT_EQ(dir.read("out_scen.txt"), text);
  EXPECT_EQ(e2e::withoutTiming(withNpy.out), e2e::withoutTiming(plain.out));
  EXPECT_EQ(withNpy.err, plain.err);
  const std::vector<double> values = readNpy(dir.read("scen.npy"), 30, 2);
  ASSERT_EQ(values.size(), 60u);
  std::istringstream rows(text);
  int count;
  rows >> count;
  bool moreDigits = false;
  for (double expected : values) {
    double shown;
    rows >> shown;
    // The text has six significant digits of the same value.
    EXPECT_NEAR(shown, expected, 5e-6 * std::fabs(expected) + 1e-300);
    std::ostringstream six;
    six << expected;
    moreDigits = moreDigits || std::stod(six.str()) != expected;
  }
  EXPECT_TRUE(moreDigits);
}

TEST(NpyOutputTest, AnUnwritableNameFailsAndWritesNoOutputFile) {
  TempDir dir;
  e2e::writeSmallTargets(dir);
  // Known before the run, with the reason.
  const auto result = run(dir, {"30", "-r", "5", "-b", "missing/scen.npy"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "\nERROR: Can not open output file missing/scen.npy\nNo such file or directory\n");
  EXPECT_FALSE(dir.exists("out_scen.txt"));
}

}  // namespace
