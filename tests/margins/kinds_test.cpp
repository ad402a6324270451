/*
 * Checks the table that turns a margin's code word into its kind, and the objects built from it.
 * findKind yields a row; its makeParam makes parameters from the numbers of an entry, and its
 * makeMargin builds the margin on those and a row of values. createMargin goes straight from the
 * word to the margin. The tests studentize the parameters before a margin is built on them.
 */
#include "margins/kinds.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "margins/cdf.hpp"
#include "margins/factory.hpp"

namespace {

TEST(MarginKinds, CodeWordsOfTheMarginsFileSelectTheirRow) {
  const struct {
    const char* code;
    int numberCount;
    EntryWord word;
    bool extremes;
    const char* typeName;
    std::vector<double> numbers;
  } cases[] = {
      {"m", 4, EntryWord::none, false, "moments", {5, 2, 0.5, 4}},
      {"moments", 4, EntryWord::none, false, "moments", {5, 2, 0.5, 4}},
      {"n", 2, EntryWord::none, false, "normal", {10, 2}},
      {"normal", 2, EntryWord::none, false, "normal", {10, 2}},
      {"l", 2, EntryWord::none, false, "log-normal", {0, 0.5}},
      {"t", 3, EntryWord::none, true, "triang", {0, 5, 1}},
      {"tx", 3, EntryWord::none, true, "triang", {0, 5, 1}},
      {"b", 2, EntryWord::none, false, "beta", {2, 3}},
      {"bx", 2, EntryWord::none, false, "beta", {2, 3}},
      {"bs", 4, EntryWord::none, false, "beta", {2, 3, -1, 1}},
      {"bsx", 4, EntryWord::none, false, "beta", {2, 3, -1, 1}},
      {"h", 0, EntryWord::fileName, true, nullptr, {}},
      {"hx", 0, EntryWord::fileName, true, nullptr, {}},
      {"d", 0, EntryWord::ignored, false, "disc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const MarginKind* kind = findKind(c.code);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->code, c.code[0]);
    // The letter alone does not identify a row: b takes 2 numbers and bs takes 4, yet both carry
    // the code 'b'.
    EXPECT_EQ(kind->numberCount, c.numberCount);
    EXPECT_EQ(kind->word, c.word);
    EXPECT_EQ(kind->extremes, c.extremes);
    if (c.typeName == nullptr) continue;  // would read a sample file
    EntryArguments arguments;
    arguments.numbers = c.numbers;
    std::unique_ptr<MarginParam> param = kind->makeParam(arguments);
    if (!param->studentized) param->studentize();
    Vector row(5);
    std::unique_ptr<Margin> margin(kind->makeMargin(5, row, *param, -1, true, false));
    EXPECT_EQ(margin->typeName(), c.typeName);
    // The numbers reach the parameters in file order.
    const Vector orig = margin->param->origParams();
    // The disc entry has no numbers, so indexing its empty vector would read past the end.
    if (c.numbers.size() >= 2) {
      EXPECT_EQ(orig(0), c.numbers[0]);
      EXPECT_EQ(orig(1), c.numbers[1]);
    }
  }
}

TEST(MarginKinds, BetaWithTwoNumbersLiesOnTheUnitInterval) {
  EntryArguments arguments;
  arguments.numbers = {2, 3};
  const std::unique_ptr<MarginParam> param = findKind("b")->makeParam(arguments);
  const Vector orig = param->origParams();
  ASSERT_EQ(orig.size(), 4u);
  // Two numbers still make four parameters: 2 and 3 come from the entry, and the last two are
  // filled in as 0 and 1.
  EXPECT_EQ(orig(2), 0);
  EXPECT_EQ(orig(3), 1);
}

TEST(MarginKinds, TheMarginsFileKnowsLowerCaseOnlyTheFactoryEitherCase) {
  for (const char* code : {"", "N", "M", "T", "q", "xyz", "s"}) {
    EXPECT_EQ(findKind(code), nullptr) << code;
  }
  for (const char* code : {"", "q", "Q", "x"}) EXPECT_EQ(findKindAnyCase(code), nullptr) << code;
  for (const char* code : {"m", "M", "n", "N", "l", "L", "t", "T", "b", "B", "h", "H", "d", "D"}) {
    const MarginKind* kind = findKindAnyCase(code);
    ASSERT_NE(kind, nullptr) << code;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small one alone:
    // 'M' is 0x4D and becomes 0x6D, 'm'.
    EXPECT_EQ(kind->code, code[0] | 0x20) << code;
  }
}

TEST(MarginKinds, ExtremeRankProbabilitiesOnlyForTriangleAndDataWithALowerCaseX) {
  EntryArguments arguments;
  arguments.numbers = {0, 5, 1};
  std::unique_ptr<MarginParam> param = findKind("t")->makeParam(arguments);
  param->studentize();
  Vector row(5);
  const struct {
    const char* code;
    bool useExtremes;
  } cases[] = {{"t", false}, {"tx", true}, {"Tx", true}, {"tX", false}, {"ty", false}};
  for (const auto& c : cases) {
    std::unique_ptr<Margin> margin(createMargin(c.code, 5, row, *param, -1, true));
    ASSERT_NE(margin, nullptr) << c.code;
    // The cast to a reference throws std::bad_cast for an unrelated class, so a wrong type fails
    // the test before the field is read.
    EXPECT_EQ(dynamic_cast<Margin_CDF&>(*margin).useExtremes, c.useExtremes) << c.code;
  }
}

}  // namespace
