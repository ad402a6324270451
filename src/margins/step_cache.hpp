// What one margin's step keeps from one call to the next: a CDF margin's
// error() ranks its values and takes their cdf values, and its transform()
// needs the same of the same values; the values that transform() writes are
// mostly ranked without a sort for the error() that follows. Whoever calls
// error() and transform() owns the cache (the engine holds one per margin
// and lets it go when the margin's turn is over); a margin only fills and
// reads the one it is handed, so margins may take their turns at once on
// several threads, each with its own.
//
// What a cache holds is used only while it describes the margin as it is
// now: the same values bit for bit, the same units and the same parameters.
// Anything else is measured afresh, with the same bits.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "numerics/functions.hpp"

class Margin_CDF;

// One measurement of a CDF margin's values, and what it depends on.
struct CdfMeasurement {
  // What the ranks and the cdf values depend on.
  const Margin_CDF* owner = nullptr;
  std::vector<double> values;
  bool isScaled = false;
  bool useExtremes = false;
  std::vector<double> params;
  double mean = 0;
  double stDev = 0;
  bool studentized = false;
  // The ascending order of the values and their rank probabilities (both
  // empty in a measurement kept for the next transform, which sorts again).
  std::vector<int> order;
  Vector rankProbs;
  // Their cdf values, when hasCdf.
  bool hasCdf = false;
  Vector cdfValues;
};

struct StepCache {
  // The last error() or transform() of the margin: ranks, rank
  // probabilities and (once asked) cdf values.
  std::unique_ptr<CdfMeasurement> last;
  // The values and cdf values of the last measurement, kept beyond the
  // margin's turn for its next transform by keepCdfValues.
  std::unique_ptr<CdfMeasurement> forTransform;

  // Lets go of everything.
  void clear() {
    last.reset();
    forTransform.reset();
  }
  // Keeps the values and cdf values of the last measurement, without its
  // ranks, when they fit in room (doubles), and lets go of the rest.
  // Returns the doubles kept: 2 per scenario, or 0.
  long long keepCdfValues(long long room) {
    forTransform.reset();
    const long long size = last != nullptr ? 2LL * static_cast<long long>(last->values.size()) : 0;
    if (last == nullptr || !last->hasCdf || size > room) {
      last.reset();
      return 0;
    }
    forTransform = std::move(last);
    std::vector<int>().swap(forTransform->order);
    forTransform->rankProbs.reference(Vector());
    return size;
  }
};
