// The iterations' decisions from error ratios, with margins and a structure
// whose errors the test sets: which objects are transformed, which ratio the
// margins receive, and when a run counts as converged.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/qel_alg.hpp"
#include "margins/moments.hpp"

namespace {

// A margin whose error is whatever the test says; transform records its
// argument and may change the structure's error, as a real transformation
// disturbs the correlations.
class ScriptedMargin : public Margin {
 public:
  ScriptedMargin(int scenarios, double bound, double startError)
      : Margin(scenarios, bound, true), currentError(startError) {}
  void transform(double corrErrRatio, StepCache&) override {
    ratiosReceived.push_back(corrErrRatio);
    currentError = errorAfterTransform;
    if (structureError != nullptr) *structureError = structureErrorAfterMarginStep;
  }
  double error(StepCache&) override {
    scaledWhenMeasured.push_back(isScaled);
    return currentError;
  }
  std::string typeName() const override { return "scripted"; }
  std::string description() const override { return "scripted margin"; }

  double currentError;
  double errorAfterTransform = 0;
  double* structureError = nullptr;
  double structureErrorAfterMarginStep = 0;
  std::vector<double> ratiosReceived;
  std::vector<bool> scaledWhenMeasured;
};

// A structure whose error is whatever the test says; transform sets it to
// errorAfterTransform.
class ScriptedStructure : public Multivar {
 public:
  ScriptedStructure(int variables, int scenarios, Matrix scenarioValues, double bound,
                    double startError)
      : Multivar(variables, scenarios, scenarioValues, bound, true), currentError(startError) {}
  bool transform() override {
    transforms++;
    currentError = errorAfterTransform;
    return true;
  }
  double error() override { return currentError; }
  std::string typeName() const override { return "scripted"; }
  std::string description() const override { return "scripted structure"; }

  double currentError;
  double errorAfterTransform = 0;
  int transforms = 0;
};

// An object of nmbVars scripted margins (bound 0.25 each) and a scripted
// structure (bound 0.5), ready to run quietly.
struct ScriptedAlg {
  QEL_Alg alg{true};
  std::vector<ScriptedMargin*> margins;
  ScriptedStructure* structure = nullptr;

  ScriptedAlg(int nmbVars, const std::vector<double>& marginErrors, double structureError,
              int maxIters) {
    QEL_AlgSettings settings;
    settings.maxIters = maxIters;
    settings.nmbTrials = 1;
    settings.paramsSet = true;
    settings.rngSeeded = true;
    alg.setSettings(settings);
    alg.initialize(nmbVars, 4);
    // Values with a spread: a row of equal values would end the run as
    // collapsed, whatever the scripted errors say.
    Matrix start(nmbVars, 4);
    for (int i = 0; i < nmbVars; i++)
      for (int s = 0; s < 4; s++) start(i, s) = s + 0.5 * i;
    alg.setStartValues(start);
    for (int j = 0; j < nmbVars; j++) {
      auto* margin = new ScriptedMargin(4, 0.25, marginErrors[j]);
      alg.adoptMargin(j, std::unique_ptr<Margin>(margin));
      margins.push_back(margin);
    }
    structure = new ScriptedStructure(nmbVars, 4, alg.scenValues(), 0.5, structureError);
    alg.adoptMultivar(std::unique_ptr<Multivar>(structure));
  }
};

const double nextAboveOne = std::nextafter(1.0, 2.0);

}  // namespace

TEST(RunRatiosTest, RatioExactlyOneIsWithinBoundsAndAboveOneIsNot) {
  // Errors as ratios of their bounds (0.25 for the margin, 0.5 for the
  // structure); the transformations bring every error to 0.
  struct Case {
    double marginRatio;
    double structureRatio;
    int marginTransforms;
    int structureTransforms;
  };
  const Case cases[] = {
      {1, 1, 0, 0},       {nextAboveOne, 1, 1, 0}, {1, nextAboveOne, 0, 1},
      {0.5, 0.999, 0, 0}, {1.5, 2, 1, 1},
  };
  for (const Case& c : cases) {
    ScriptedAlg scripted(1, {c.marginRatio * 0.25}, c.structureRatio * 0.5, 5);
    // Exact ratios: the bounds are powers of two.
    ASSERT_EQ(scripted.margins[0]->currentError / 0.25, c.marginRatio);
    EXPECT_EQ(scripted.alg.run(), (RunResult{RunEnd::converged, 1}))
        << c.marginRatio << " " << c.structureRatio;
    EXPECT_EQ(scripted.margins[0]->ratiosReceived.size(), static_cast<size_t>(c.marginTransforms))
        << c.marginRatio;
    EXPECT_EQ(scripted.structure->transforms, c.structureTransforms) << c.structureRatio;
  }
}

TEST(RunRatiosTest, RatioExactlyOneAfterTheMarginalStepCountsAsConverged) {
  // The transformations leave errors at exactly their bounds: converged in
  // the first iteration. Just above them, the run goes on to its limit.
  for (const double after : {1.0, nextAboveOne}) {
    ScriptedAlg scripted(2, {0.5, 0.5}, 1.0, 3);
    for (ScriptedMargin* margin : scripted.margins) margin->errorAfterTransform = 0.25;
    scripted.margins[1]->errorAfterTransform = after * 0.25;
    scripted.structure->errorAfterTransform = 0.5;
    EXPECT_EQ(scripted.alg.run(),
              (after == 1.0 ? RunResult{RunEnd::converged, 1} : RunResult{RunEnd::notConverged, 3}))
        << after;
  }
  for (const double after : {1.0, nextAboveOne}) {
    ScriptedAlg scripted(1, {0.5}, 1.0, 3);
    scripted.margins[0]->errorAfterTransform = 0;
    scripted.structure->errorAfterTransform = after * 0.5;
    EXPECT_EQ(scripted.alg.run(),
              (after == 1.0 ? RunResult{RunEnd::converged, 1} : RunResult{RunEnd::notConverged, 3}))
        << after;
  }
}

TEST(RunRatiosTest, MarginsReceiveTheRatioMeasuredBeforeTheCorrelationStep) {
  // Before the run the structure's ratio is 6; its transform brings it to
  // 0.5, and each margin step puts it at 4 again. Every margin of an
  // iteration gets the ratio of the end of the previous iteration (6, then
  // 4), never the 0.5 right after the correlation step.
  ScriptedAlg scripted(2, {1, 1}, 3.0, 3);
  scripted.structure->errorAfterTransform = 0.25;
  for (ScriptedMargin* margin : scripted.margins) {
    margin->errorAfterTransform = 1;
    margin->structureError = &scripted.structure->currentError;
    margin->structureErrorAfterMarginStep = 2.0;
  }
  EXPECT_EQ(scripted.alg.run(), (RunResult{RunEnd::notConverged, 3}));
  EXPECT_EQ(scripted.structure->transforms, 3);
  for (ScriptedMargin* margin : scripted.margins)
    EXPECT_EQ(margin->ratiosReceived, (std::vector<double>{6, 4, 4}));
}

TEST(RunRatiosTest, RatioWithoutCorrelationStepIsTheOneOfTheLastIteration) {
  // The structure stays within its bound: no correlation step, and the
  // margins get its ratio as measured at the end of the iteration before.
  ScriptedAlg scripted(1, {1}, 0.25, 2);
  ScriptedMargin& margin = *scripted.margins[0];
  margin.errorAfterTransform = 1;
  margin.structureError = &scripted.structure->currentError;
  margin.structureErrorAfterMarginStep = 0.375;
  EXPECT_EQ(scripted.alg.run(), (RunResult{RunEnd::notConverged, 2}));
  EXPECT_EQ(scripted.structure->transforms, 0);
  EXPECT_EQ(margin.ratiosReceived, (std::vector<double>{0.5, 0.75}));
}

TEST(RunRatiosTest, MarginsAreMeasuredInStandardizedUnitsInEveryIteration) {
  // Values shown in target units before the run (isScaled set) are measured
  // as standardized ones: the iterations clear the flag first.
  ScriptedAlg scripted(2, {1, 0.1}, 1.0, 2);
  for (ScriptedMargin* margin : scripted.margins) {
    margin->isScaled = true;
    margin->errorAfterTransform = 1;
  }
  EXPECT_EQ(scripted.alg.run(), (RunResult{RunEnd::notConverged, 2}));
  for (ScriptedMargin* margin : scripted.margins) {
    ASSERT_FALSE(margin->scaledWhenMeasured.empty());
    for (const bool scaled : margin->scaledWhenMeasured) EXPECT_FALSE(scaled);
    EXPECT_FALSE(margin->isScaled);
  }
}

TEST(RunRatiosTest, IterationLimitIsExact) {
  for (const int maxIters : {1, 2, 7}) {
    ScriptedAlg scripted(1, {1}, 0.25, maxIters);
    scripted.margins[0]->errorAfterTransform = 1;
    EXPECT_EQ(scripted.alg.run(), (RunResult{RunEnd::notConverged, maxIters}));
    EXPECT_EQ(scripted.margins[0]->ratiosReceived.size(), static_cast<size_t>(maxIters));
  }
}
