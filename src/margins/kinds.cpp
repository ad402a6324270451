#include "margins/kinds.hpp"

#include <iostream>
#include <type_traits>
#include <utility>

#include "margins/beta.hpp"
#include "margins/data.hpp"
#include "margins/disc.hpp"
#include "margins/lognormal.hpp"
#include "margins/moments.hpp"
#include "margins/normal.hpp"
#include "margins/triang.hpp"

namespace {

// A parameter object built from the first N numbers of the entry, in order.
template <class Param, std::size_t... I>
std::unique_ptr<MarginParam> fromNumbers(const EntryArguments& arguments,
                                         std::index_sequence<I...>) {
  return std::make_unique<Param>(arguments.numbers[I]...);
}

template <class Param, std::size_t N>
std::unique_ptr<MarginParam> fromNumbers(const EntryArguments& arguments) {
  return fromNumbers<Param>(arguments, std::make_index_sequence<N>());
}

// Stores the moments as working and as input targets, then studentizes,
// which refuses a format flag before the moments are judged.
std::unique_ptr<MarginParam> momentsFromNumbers(const EntryArguments& arguments) {
  auto param = std::make_unique<MarginParam_moments>();
  param->setFormat(arguments.format);
  const std::vector<double>& v = arguments.numbers;
  param->setTargets(v[0], v[1], v[2], v[3]);
  return param;
}

// A sample of this entry's own: studentizing rewrites it in place.
std::unique_ptr<MarginParam> dataFromFile(const EntryArguments& arguments) {
  Vector sample;
  readFromFile(sample, arguments.word.c_str());
  return std::make_unique<MarginParam_CDF_data>(sample);
}

// The word names nothing: the distribution is the built-in one.
std::unique_ptr<MarginParam> builtInDisc(const EntryArguments&) {
  return std::make_unique<MarginParam_CDF_disc>(MarginParam_CDF_disc::builtIn());
}

template <class M, class Param>
Margin* create(int nmbScen, Vector row, const MarginParam& param, double maxError, bool equiProb,
               bool useExtremes) {
  const Param* targets = dynamic_cast<const Param*>(&param);
  if (targets == nullptr) return nullptr;
  if constexpr (std::is_constructible_v<M, int, Vector, const Param&, double, bool, bool>) {
    return new M(nmbScen, row, *targets, maxError, equiProb, useExtremes);
  } else {
    (void)useExtremes;
    return new M(nmbScen, row, *targets, maxError, equiProb);
  }
}

// A row with a second character comes before the row of the same code
// without one.
const MarginKind kinds[] = {
    {'m', '\0', 4, EntryWord::none, false, momentsFromNumbers,
     create<Margin_moments, MarginParam_moments>},
    {'n', '\0', 2, EntryWord::none, false, fromNumbers<MarginParam_CDF_normal, 2>,
     create<Margin_CDF_normal, MarginParam_CDF_normal>},
    {'l', '\0', 2, EntryWord::none, false, fromNumbers<MarginParam_CDF_lognormal, 2>,
     create<Margin_CDF_lognormal, MarginParam_CDF_lognormal>},
    {'t', '\0', 3, EntryWord::none, true, fromNumbers<MarginParam_CDF_triang, 3>,
     create<Margin_CDF_triang, MarginParam_CDF_triang>},
    // alpha, beta, min, max
    {'b', 's', 4, EntryWord::none, false, fromNumbers<MarginParam_CDF_beta, 4>,
     create<Margin_CDF_beta, MarginParam_CDF_beta>},
    // alpha, beta on [0, 1]
    {'b', '\0', 2, EntryWord::none, false, fromNumbers<MarginParam_CDF_beta, 2>,
     create<Margin_CDF_beta, MarginParam_CDF_beta>},
    {'h', '\0', 0, EntryWord::fileName, true, dataFromFile,
     create<Margin_CDF_data, MarginParam_CDF_data>},
    {'d', '\0', 0, EntryWord::ignored, false, builtInDisc,
     create<Margin_CDF_disc, MarginParam_CDF_disc>},
};

}  // namespace

MarginCode lookupMarginCode(const std::string& code, CodeCase letterCase) {
  if (code.empty()) return {};
  char first = code[0];
  // Upper case letters as lower case, whatever the locale.
  if (letterCase == CodeCase::either && first >= 'A' && first <= 'Z') first = first - 'A' + 'a';
  const char second = code.size() > 1 ? code[1] : '\0';
  for (const MarginKind& kind : kinds)
    if (kind.code == first && (kind.second == '\0' || kind.second == second))
      return {&kind, kind.extremes && second == 'x'};
  return {};
}
