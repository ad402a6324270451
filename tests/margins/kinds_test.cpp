/*
 * Checks how a margin code word is resolved to a row of the kinds table and how that row builds
 * its objects. The path starts at lookupMarginCode, which yields a kind and a useExtremes flag.
 * The kind's makeParam then turns the numbers of an entry into a parameter object, and makeMargin
 * or createMargin joins that object with a row of values. Parameter objects are studentized before
 * a margin is built on them. The tests cover the case of the first letter, the meaning of the
 * second character, and the refusal of parameters whose class belongs to another kind.
 */
#include "margins/kinds.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "margins/cdf.hpp"
#include "margins/data.hpp"
#include "margins/factory.hpp"
#include "support/failure_expect.hpp"

namespace {

// Each case first compares the row's own data and then, if it names a type, builds the margin from
// the numbers and reads them back.
TEST(MarginKinds, CodeWordsOfTheMarginsFileSelectTheirRow) {
  const struct {
    const char* code;
    // Tells apart rows that share a letter: "b" takes 2 numbers and "bs" takes 4, though both rows
    // carry the code 'b'.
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
    const MarginKind* kind = lookupMarginCode(c.code, CodeCase::lower).kind;
    // The lines below dereference kind, so a failed lookup has to end the test here.
    ASSERT_NE(kind, nullptr);
    // The row stores a single letter, so "moments" is expected to give 'm', just as "m" does.
    EXPECT_EQ(kind->code, c.code[0]);
    EXPECT_EQ(kind->numberCount, c.numberCount);
    EXPECT_EQ(kind->word, c.word);
    EXPECT_EQ(kind->extremes, c.extremes);
    if (c.typeName == nullptr) continue;  // would read a sample file
    EntryArguments arguments;
    arguments.numbers = c.numbers;
    std::unique_ptr<MarginParam> param = kind->makeParam(arguments);
    // Some parameter objects may already be studentized when makeParam returns them, and the guard
    // keeps that from being done twice.
    if (!param->studentized) param->studentize();
    Vector row(5);
    std::unique_ptr<Margin> margin(kind->makeMargin(5, row, *param, -1, true, false));
    EXPECT_EQ(margin->typeName(), c.typeName);
    // The numbers reach the parameters in file order.
    const Vector orig = margin->param->origParams();
    // The "d" case has no numbers, so indexing them would run past the end of an empty vector. For
    // {5, 2, 0.5, 4} the check covers 5 and 2.
    if (c.numbers.size() >= 2) {
      EXPECT_EQ(orig(0), c.numbers[0]);
      EXPECT_EQ(orig(1), c.numbers[1]);
    }
  }
}

// The row for "b" takes two numbers but yields four parameters; the ends of the interval are
// filled in by the kind instead of being read from the entry.
TEST(MarginKinds, BetaWithTwoNumbersLiesOnTheUnitInterval) {
  EntryArguments arguments;
  arguments.numbers = {2, 3};
  const std::unique_ptr<MarginParam> param =
      lookupMarginCode("b", CodeCase::lower).kind->makeParam(arguments);
  const Vector orig = param->origParams();
  ASSERT_EQ(orig.size(), 4u);
  // Slots 2 and 3 hold the lower and upper end, the places where a "bs" entry such as {2, 3, -1,
  // 1} gives its own.
  EXPECT_EQ(orig(2), 0);
  EXPECT_EQ(orig(3), 1);
}

TEST(MarginKinds, TheMarginsFileKnowsLowerCaseOnlyTheFactoryEitherCase) {
  // "N", "M" and "T" fail because of their case alone. "s" fails because it has meaning as a
  // second character, as in "bs", but not as a first.
  for (const char* code : {"", "N", "M", "T", "q", "xyz", "s"}) {
    EXPECT_EQ(lookupMarginCode(code, CodeCase::lower).kind, nullptr) << code;
  }
  for (const char* code : {"", "q", "Q", "x"}) {
    EXPECT_EQ(lookupMarginCode(code, CodeCase::either).kind, nullptr) << code;
  }
  for (const char* code : {"m", "M", "n", "N", "l", "L", "t", "T", "b", "B", "h", "H", "d", "D"}) {
    const MarginKind* kind = lookupMarginCode(code, CodeCase::either).kind;
    ASSERT_NE(kind, nullptr) << code;
    // Bit 0x20 separates the two cases of an ASCII letter: 'M' is 0x4D and becomes 0x6D, 'm',
    // while a lower case letter is unchanged.
    EXPECT_EQ(kind->code, code[0] | 0x20) << code;
  }
}

// One lookup serves the margins file and the registration: a code word that
// both know selects the same row, and the same extreme rank probabilities.
TEST(MarginKinds, OneLookupForEveryCodeWordInEitherCase) {
  const char none = '-';  // no row
  const struct {
    // The words without a row include '@' and '[', the ASCII neighbours of 'A' and 'Z', and a byte
    // outside ASCII, so folding the case must not turn a non-letter into a code.
    const char* code;
    char lowerRow;   // the code of the row the margins file finds
    char eitherRow;  // the code of the row the registration finds
    // Set to 's' for the "bs" row. "bS" falls back to the plain 'b' row, as the second character
    // is matched in lower case even when the first may be a capital.
    char second;     // the row's second character
    // True for a lower case 'x' right after t or h. "bx", "dx" and "mx" find their rows without
    // it, and "txy" counts because the third character plays no part.
    bool useExtremes;
  } cases[] = {
      {"m", 'm', 'm', '\0', false},      {"M", none, 'm', '\0', false},
      {"mx", 'm', 'm', '\0', false},     {"n", 'n', 'n', '\0', false},
      {"N", none, 'n', '\0', false},     {"l", 'l', 'l', '\0', false},
      {"L", none, 'l', '\0', false},     {"t", 't', 't', '\0', false},
      {"T", none, 't', '\0', false},     {"tx", 't', 't', '\0', true},
      {"Tx", none, 't', '\0', true},     {"tX", 't', 't', '\0', false},
      {"TX", none, 't', '\0', false},    {"txy", 't', 't', '\0', true},
      {"ty", 't', 't', '\0', false},     {"b", 'b', 'b', '\0', false},
      {"B", none, 'b', '\0', false},     {"bx", 'b', 'b', '\0', false},
      {"bs", 'b', 'b', 's', false},      {"Bs", none, 'b', 's', false},
      {"bS", 'b', 'b', '\0', false},     {"h", 'h', 'h', '\0', false},
      {"H", none, 'h', '\0', false},     {"hx", 'h', 'h', '\0', true},
      {"Hx", none, 'h', '\0', true},     {"hX", 'h', 'h', '\0', false},
      {"d", 'd', 'd', '\0', false},      {"D", none, 'd', '\0', false},
      {"dx", 'd', 'd', '\0', false},     {"", none, none, '\0', false},
      {"q", none, none, '\0', false},    {"Q", none, none, '\0', false},
      {"x", none, none, '\0', false},    {"X", none, none, '\0', false},
      {"s", none, none, '\0', false},    {"@", none, none, '\0', false},
      {"[", none, none, '\0', false},    {"1", none, none, '\0', false},
      {"\xcd", none, none, '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const MarginCode lower = lookupMarginCode(c.code, CodeCase::lower);
    const MarginCode either = lookupMarginCode(c.code, CodeCase::either);
    const struct {
      // Refers to the two results above, which outlive this array.
      const MarginCode& found;
      char row;
    } lookups[] = {{lower, c.lowerRow}, {either, c.eitherRow}};
    for (const auto& lookup : lookups) {
      if (lookup.row == none) {
        EXPECT_EQ(lookup.found.kind, nullptr);
        EXPECT_FALSE(lookup.found.useExtremes);
        continue;
      }
      ASSERT_NE(lookup.found.kind, nullptr);
      EXPECT_EQ(lookup.found.kind->code, lookup.row);
      EXPECT_EQ(lookup.found.kind->second, c.second);
      EXPECT_EQ(lookup.found.useExtremes, c.useExtremes);
    }
    // Compares addresses, so both lookups must return the same row object and not just an equal
    // one. Words such as "N" are left out because their lower case lookup is null.
    if (c.lowerRow != none) {
      EXPECT_EQ(lower.kind, either.kind);
    }
  }
}

// A parameter object of another class than the kind's is refused, not read
// as the kind's own.
TEST(MarginKinds, AMarginRefusesParametersOfAnotherKind) {
  struct Entry {
    const char* code;
    std::vector<double> numbers;
  };
  // Pairs each code with parameters of its own kind, so that the loops below can cross every code
  // with every parameter object.
  std::vector<std::pair<MarginCode, std::unique_ptr<MarginParam>>> own;
  for (const Entry& entry :
       {Entry{"m", {0, 1, 0, 3}}, Entry{"n", {0, 1}}, Entry{"l", {0, 0.5}}, Entry{"t", {0, 4, 1}},
        Entry{"b", {2, 5}}, Entry{"bs", {2, 5, -1, 1}}, Entry{"d", {}}}) {
    EntryArguments arguments;
    arguments.numbers = entry.numbers;
    const MarginCode code = lookupMarginCode(entry.code, CodeCase::lower);
    own.emplace_back(code, code.kind->makeParam(arguments));
  }
  // The data kind takes its numbers from a file, so its parameters are built directly from a small
  // sample instead of through makeParam.
  Vector sample(4);
  sample = 3, 1, 4, 1.5;
  own.emplace_back(lookupMarginCode("h", CodeCase::lower),
                   std::make_unique<MarginParam_CDF_data>(sample));
  for (auto& entry : own)
    if (!entry.second->studentized) entry.second->studentize();

  for (const auto& kind : own) {
    const MarginCode& code = kind.first;
    const MarginParam& its = *kind.second;
    for (const auto& other : own) {
      const MarginParam& given = *other.second;
      SCOPED_TRACE(std::string(1, code.kind->code) + " given the parameters of " +
                   other.first.kind->code);
      Vector row(5);
      const std::unique_ptr<Margin> made(code.kind->makeMargin(5, row, given, -1, true, false));
      // The dynamic class decides, not the code word: "b" and "bs" accept each other's parameters
      // if both use the same class.
      if (typeid(given) == typeid(its)) {
        EXPECT_NE(made, nullptr);
        continue;
      }
      // The refusal has two levels: makeMargin returns null, and createMargin turns the same
      // mismatch into a failure with a message. That message carries the row's letter, so a "bs"
      // code is reported as 'b'.
      EXPECT_EQ(made, nullptr);
      EXPECT_FAILURE_QUIETLY(
          createMargin(code, 5, row, given, -1, true),
          "^\nERROR: internal fault: the parameters given to a margin of code '" +
              std::string(1, code.kind->code) + "' are of another kind\n$");
    }
  }
}

// One studentized triangular parameter object serves all five margins, so the code word is the
// sole difference between them.
TEST(MarginKinds, ExtremeRankProbabilitiesOnlyForTriangleAndDataWithALowerCaseX) {
  EntryArguments arguments;
  arguments.numbers = {0, 5, 1};
  std::unique_ptr<MarginParam> param =
      lookupMarginCode("t", CodeCase::lower).kind->makeParam(arguments);
  param->studentize();
  Vector row(5);
  const struct {
    const char* code;
    bool useExtremes;
  } cases[] = {{"t", false}, {"tx", true}, {"Tx", true}, {"tX", false}, {"ty", false}};
  for (const auto& c : cases) {
    const MarginCode code = lookupMarginCode(c.code, CodeCase::either);
    ASSERT_NE(code.kind, nullptr) << c.code;
    std::unique_ptr<Margin> margin(createMargin(code, 5, row, *param, -1, true));
    ASSERT_NE(margin, nullptr) << c.code;
    // The cast is to a reference, so a margin of another class throws std::bad_cast instead of
    // giving a null pointer.
    EXPECT_EQ(dynamic_cast<Margin_CDF&>(*margin).useExtremes, c.useExtremes) << c.code;
  }
}

}  // namespace
