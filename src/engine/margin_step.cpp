#include "engine/margin_step.hpp"

#include <algorithm>

#include "engine/memory_model.hpp"
#include "numerics/parallel.hpp"

MarginStep::MarginStep(const std::vector<std::unique_ptr<Margin>>& margins, int nmbScen)
    : margins_(margins),
      nmbScen_(nmbScen),
      threads_(marginStepThreads(margins, nmbScen)),
      caches_(margins.size()),
      errors_(margins.size()),
      errorKnown_(margins.size(), 0) {}

void MarginStep::valuesWillChange() {
  for (const auto& margin : margins_) margin->unchangedSinceScaling = false;
  errorKnown_.assign(margins_.size(), 0);
}

void MarginStep::transformOutOfBounds(double corrRatio) {
  const int nmbVars = margins_.size();
  for (int j = 0; j < nmbVars; j++) margins_[j]->isScaled = false;
  const auto turn = [&](int j) {
    Margin& margin = *margins_[j];
    StepCache& cache = caches_[j];
    if (!errorKnown_[j]) {
      errors_[j] = margin.error(cache);
      errorKnown_[j] = 1;
    }
    if (errors_[j] / margin.maxError > 1) {
      margin.transform(corrRatio, cache);
      margin.unchangedSinceScaling = false;
      // A quiet error is measured at once, while what the transformation
      // knows of the new values is at hand; the others wait for errors(),
      // where a plain loop meets their failures.
      errorKnown_[j] = margin.traits().quietError;
      if (errorKnown_[j]) errors_[j] = margin.error(cache);
    }
    // One margin's measurement at a time for each thread.
    cache.clear();
  };
  // Each margin reads and writes its own row, state and cache only; a
  // failure (no memory) is the first one in margin order.
  parallelForThreads(nmbVars, threads_, turn);
}

const std::vector<double>& MarginStep::errors(bool valuesStay) {
  const int nmbVars = margins_.size();
  // What all margins keep stays within the room the memory check before the
  // trials counts for it. Room 0 keeps nothing.
  long long room = valuesStay ? keptMeasurementRoom(nmbVars, nmbScen_) : 0;
  for (int j = 0; j < nmbVars; j++) {
    if (errorKnown_[j]) continue;
    Margin& margin = *margins_[j];
    StepCache& cache = caches_[j];
    errors_[j] = margin.error(cache);
    errorKnown_[j] = 1;
    if (valuesStay && errors_[j] / margin.maxError > 1 && margin.traits().costlyCdf)
      room -= cache.keepCdfValues(room);
    else
      cache.clear();
  }
  return errors_;
}

int marginStepThreads(const std::vector<std::unique_ptr<Margin>>& margins, int nmbScen) {
  const int nmbVars = margins.size();
  double stepValues = 0;
  for (const auto& margin : margins) {
    const MarginTraits traits = margin->traits();
    if (!traits.quietError || !traits.quietTransform) return 1;
    stepValues = std::max(stepValues, marginStepValues(*margin, nmbVars));
  }
  // Per scenario of a margin: two sorts, three cdf values and a quantile.
  const long long work = 250LL * nmbVars * nmbScen;
  int threads = std::min(nmbVars, threadsFor(work));
  // The memory model counts the steps of as many margins as run at once;
  // together they take no more than one more scenario matrix.
  if (stepValues > 0) threads = std::min(threads, 1 + static_cast<int>(nmbVars / stepValues));
  return std::max(1, threads);
}

void markNotScaled(const std::vector<std::unique_ptr<Margin>>& margins) {
  for (const auto& margin : margins)
    if (margin) margin->unchangedSinceScaling = false;
}

FinalMarginError finalMarginError(Margin& margin) {
  // Only the moments kind measures in the units of its values.
  if (const auto* moments = dynamic_cast<const Margin_moments*>(&margin))
    return moments->finalError();
  const double e = margin.error();
  return FinalMarginError{e, e};
}
