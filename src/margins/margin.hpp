// One variable's distribution. A MarginParam describes the target; a Margin
// sees that variable's row of scenarios, tells how far it is from the target
// and pulls it nearer.
//
// While the run iterates, a margin compares and moves values in standard
// units: its target is studentized as it is read, and the values reach the
// target's own units only in scaleToTarget.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "margins/step_cache.hpp"
#include "numerics/checks.hpp"
#include "numerics/functions.hpp"

class MarginParam {
 public:
  virtual ~MarginParam() = default;

  // Derives the target's mean and stDev, then re-expresses the parameters
  // for the variable shifted by mean and divided by stDev; origParams keeps
  // them as they were read. Marks the object studentized.
  virtual void studentize() = 0;
  // Sets the parameters from a sample, by the kind's own estimator.
  virtual void setFromData(const Vector& data) = 0;
  // The current (after studentize: standardized) parameters, in a new Vector.
  virtual Vector params() const = 0;
  // The parameters in the units of the input, in a new Vector.
  virtual Vector origParams() const = 0;
  // Empty when the parameters as read describe a distribution, else what is
  // wrong with them, in words for the user. The margins file reader asks
  // before it studentizes (the moments kind answers either way).
  virtual std::string problem() const { return ""; }

  double mean = 0;   // target mean in input units; valid once studentized
  double stDev = 1;  // target standard deviation in input units; valid once studentized
  bool studentized = false;
};

// Marks the parameter kinds that belong to CDF margins.
class MarginParam_CDF : public MarginParam {};

// True when a studentized parameter object has a finite mean, a finite and
// positive standard deviation and finite parameters: extreme parameters can
// overflow or underflow on the way.
bool hasFiniteStandardization(const MarginParam& studentized);

// Studentizes a copy of parameters as read and says, when the result is not
// finite, "<names> out of range (<measures> not a finite positive number)",
// and when its mean and standard deviation are beyond checkTargetScale's
// limits, that check's message.
template <class Param>
std::string checkStandardization(const Param& asRead, const std::string& names,
                                 const std::string& measures) {
  Param standardized(asRead);
  standardized.studentize();
  if (!hasFiniteStandardization(standardized))
    return names + " out of range (" + measures + " not a finite positive number)";
  return checkTargetScale(names, standardized.mean, standardized.stDev);
}

// What a kind allows and holds, for whoever runs its margins: the engine
// decides by it which margins take their turns at once on several threads,
// how the start values are drawn, and what the memory model counts.
struct MarginTraits {
  // error() depends on nothing but the margin's own state (and the cache it
  // is handed) and can neither fail, nor write a message, nor draw: then it
  // may be measured at any moment, out of the order of a plain loop over the
  // margins.
  bool quietError = false;
  // transform() too depends on nothing but the margin's own state (its row
  // included) and can neither fail, nor write a message, nor draw.
  bool quietTransform = false;
  // genStdValues(true) takes a known count of raw outputs of the generator,
  // 2 nmbScen (one uniform draw per step of the shuffle), so that the
  // outputs may be drawn ahead and handed in (genStdValuesFrom). A kind
  // whose start does not go through the base's shuffle sets it false.
  bool knownStartDraws = true;
  // The margin measures its values through a cdf: its step ranks them and
  // takes cdf and quantile values.
  bool cdf = false;
  // Its cdf and quantile are those of the normal distribution, in closed
  // form: the step holds fewer arrays.
  bool normalCdf = false;
  // One cdf value costs so much more than comparing and keeping a few
  // doubles that the cdf values measured after a step are worth keeping for
  // the next transform (StepCache::keepCdfValues).
  bool costlyCdf = false;
  // The values the margin keeps for the whole run in tables of its own
  // (sorted copies, the points of a discrete distribution), and those of
  // the sample it was given (on the data road a view of the observations).
  double tableValues = 0;
  double sampleValues = 0;
};

class Margin {
 public:
  Margin(int scenarioCount, double bound, bool equalProbs);
  // values becomes a view of row (shared storage), probs of scenarioProbs.
  Margin(int scenarioCount, Vector row, double bound, bool equalProbs);
  Margin(int scenarioCount, Vector row, Vector scenarioProbs, double bound, bool equalProbs);
  // Every kind points param at a member of its own, which a copy would not
  // take along.
  Margin(const Margin&) = delete;
  Margin& operator=(const Margin&) = delete;

  // Fills values with standardized start values: with discrete, the shuffled
  // discretised N(0,1); otherwise nmbScen independent normal draws in order.
  // Within genStdValuesFrom, the shuffle takes the outputs handed in.
  virtual void genStdValues(bool discrete);
  virtual ~Margin() = default;
  // What a trial calls at its start; forwards to genStdValues.
  virtual void initValues(bool discrete);
  // Moves the values towards the target, in place. corrErrRatio is the
  // multivariate error divided by its bound, as it stood before the
  // iteration's correlation step. cache holds what the last error() of these
  // values measured, and takes what this call learns of the new values.
  virtual void transform(double corrErrRatio, StepCache& cache) = 0;
  // Distance of the current values from the target (standardized units),
  // with what cache holds of these values.
  virtual double error(StepCache& cache) = 0;
  // Brings the values to the target mean and standard deviation. Default:
  // studentize param if needed, then scaleValues(mean, stDev, false).
  virtual void scaleToTarget();
  virtual std::string typeName() const = 0;
  virtual std::string description() const = 0;
  virtual MarginTraits traits() const { return MarginTraits{}; }

  // transform and error with a cache of their own, let go when they return.
  void transform(double corrErrRatio) {
    StepCache cache;
    transform(corrErrRatio, cache);
  }
  double error() {
    StepCache cache;
    return error(cache);
  }

  // How many raw outputs of the generator genStdValues(true) takes, when
  // that is fixed before it runs (2 nmbScen), else -1.
  long long discreteStartOutputs() const;
  // genStdValues(true) with its draws handed in: outputs holds the
  // discreteStartOutputs() raw outputs it would take from the generator, in
  // order. It draws nothing and, once startCells(nmbScen) has been called,
  // shares nothing with other margins, so several margins may fill their
  // rows on several threads.
  void genStdValuesFrom(const unsigned int* outputs);
  // Works out the discretised N(0,1) of n cells that every shuffled start of
  // n scenarios begins from, unless it is at hand already. On one thread.
  void startCells(int n);
  // The margins of one run share their start cells (a quantile and two
  // densities each): cells is the run's, in place of the margin's own. Its
  // owner lets go of them once the starts are drawn.
  void shareStartCells(std::shared_ptr<std::vector<double>> cells) {
    startCells_ = std::move(cells);
  }

  void attachProbs(Vector scenarioProbs);
  // What every scaleToTarget does: studentize param if needed, then
  // scaleValues to its mean and stDev with the given fromStd.
  void scaleToParam(bool fromStd);

  // Affine rescaling of values to the given mean and standard deviation, in
  // place; sets isScaled and unchangedSinceScaling. With fromStd and values
  // not yet scaled (neither flag set), each x becomes stDev * x + mean;
  // otherwise the sample is measured and refitted.
  // Values that all coincide cannot be refitted: that fails with
  // an error naming the variable.
  void scaleValues(double mean, double stDev, bool fromStd);
  // E[X^1] .. E[X^k] of the values (weighted unless equiProb).
  Vector rawMoments(int k) const;
  // From raw moments: the mean followed by the central moments 2 .. k.
  Vector centralMoments(const Vector& raw) const;
  // Central moments of rawMoments(k); standardized replaces entry 2 by the
  // standard deviation and divides entry j >= 3 by sd^j (so for k = 4: mean,
  // sd, skewness, kurtosis).
  Vector moments(int k, bool standardized) const;

  int nmbScen;
  MarginParam* param = nullptr;  // the concrete margin's own copy of its target
  Vector values;                 // shares the storage of the variable's row of scenarios
  Vector probs;                  // shares the storage of the scenario probabilities
  bool equiProb;
  double maxError;
  bool hasValues = false;
  bool hasProbs = false;
  // The margin measures its values as values in target units. The engine
  // clears it at every iteration, whether or not the values change.
  bool isScaled = false;
  // The values are as the last scaleValues left them, in target units: the
  // engine's margin step clears it whenever a step changes them or a trial
  // starts anew. isScaled alone cannot tell.
  bool unchangedSinceScaling = false;
  // Number of the variable in messages (from 1); set at registration.
  int varNumber = 0;

 private:
  // The discretised N(0,1) of the last size asked for, before its shuffle.
  std::shared_ptr<std::vector<double>> startCells_ = std::make_shared<std::vector<double>>();
  // The raw outputs that genStdValuesFrom hands to genStdValues(true).
  const unsigned int* startOutputs_ = nullptr;
};
