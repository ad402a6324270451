// The marginal step of the iterations: every margin measured and, when out
// of its bound, transformed. The step owns what the margins keep of one call
// for the next (a cache per margin, and the room the memory model allows
// them beyond a margin's turn), the threads on which the margins take their
// turns, and the flags that say in which units the values are.
#pragma once

#include <memory>
#include <vector>

#include "margins/margin.hpp"
#include "margins/moments.hpp"

class MarginStep {
 public:
  // The margins are the run's; the step keeps a reference to them.
  MarginStep(const std::vector<std::unique_ptr<Margin>>& margins, int nmbScen);

  // Before a step that changes every row (the correlation step): no error
  // measured is the error of the values to come, and no row stays in
  // target units.
  void valuesWillChange();
  // The marginal step of one iteration: isScaled cleared on every margin,
  // then each margin out of its bound (its error divided by maxError
  // greater than 1) transformed with corrRatio. The margins take their turns
  // on threads() threads; each computes as a loop over the margins does.
  void transformOutOfBounds(double corrRatio);
  // Every margin's error of its values as they are now: those measured
  // already, and the others measured now in margin order (where their
  // failures meet a plain loop). With valuesStay (no correlation step before
  // the next marginal step), a margin out of its bound may keep its
  // measurement for its next transform, within the memory model's room.
  const std::vector<double>& errors(bool valuesStay);

 private:
  const std::vector<std::unique_ptr<Margin>>& margins_;
  int nmbScen_;
  // The threads on which the margins take their turns (marginStepThreads).
  int threads_;
  std::vector<StepCache> caches_;
  std::vector<double> errors_;
  // errorKnown_[j]: errors_[j] is margin j's error of its values as they
  // are now. A margin's error depends only on its own row (and isScaled,
  // which stays false after the first clearing); the row changes only
  // through the correlation step and the margin's own transform. So an
  // error measured after the marginal step serves the next iteration's test
  // when no correlation step runs in between, and the error that kept a
  // margin from being transformed is still its error after the marginal step.
  // (Bytes, not bits: margins on several threads set their own entries.)
  std::vector<char> errorKnown_;
};

// The threads on which the margins take their turns of a marginal step at
// once: 1 unless every margin's error and transformation are quiet and
// there is work enough for threads; never more than the memory model counts
// steps for.
int marginStepThreads(const std::vector<std::unique_ptr<Margin>>& margins, int nmbScen);

// Marks the values of every margin as not in target units, whatever the last
// scaling left: a trial's start sets them anew.
void markNotScaled(const std::vector<std::unique_ptr<Margin>>& margins);

// Both errors of a margin's values once they are in target units (see
// FinalMarginError); what it measures is let go on return.
FinalMarginError finalMarginError(Margin& margin);
