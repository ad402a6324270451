// Framework of the margins given by a distribution: the values are moved
// through the target CDF and quantile towards the quantiles of their ranks.
// Each kind supplies cdf and invCdf in standardized units.
#pragma once

#include <memory>
#include <vector>

#include "margins/margin.hpp"

class Margin_CDF : public Margin {
 public:
  // A bound below 0 (or nan) selects the default bound 0.01; mixWeight
  // starts at 0.5.
  Margin_CDF(int scenarioCount, Vector row, double bound, bool equalProbs, bool extremes);
  ~Margin_CDF() override;

  using Margin::error;
  using Margin::transform;
  // Root mean square distance between cdf(values) and rankProbs(),
  // unweighted over the scenarios. The ranks and cdf values it computes go
  // into cache, for the next call (error or transform) with the same cache,
  // which uses them while the values, isScaled, useExtremes and the
  // parameters are bitwise the same.
  double error(StepCache& cache) override;
  // Updates mixWeight (halfway to 1 when corrErrRatio > 1, else times 0.8),
  // then values = invCdf(mixWeight * cdf(values) + (1 - mixWeight) * rankProbs).
  // Takes the ranks and cdf values of the old values from cache when it
  // holds them, and leaves in it the ranks of the new values when they
  // follow from the old ranks (the quantiles kept the order), for the error
  // asked next.
  void transform(double corrErrRatio, StepCache& cache) override;
  MarginTraits traits() const override {
    MarginTraits traits;
    traits.cdf = true;
    return traits;
  }

  // F(x_i) of the studentized target, in a new Vector; x is left alone.
  virtual Vector cdf(const Vector& x) = 0;
  // Target quantiles F^-1(p_i) in standardized units, in a new Vector.
  virtual Vector invCdf(const Vector& p) = 0;
  // cdf(x) and invCdf(p) given an order of the elements in which equal
  // elements mostly stand together and which mostly ascends (the rank order
  // of the values, along which the mixed probabilities ascend too), so that
  // a kind may walk the elements from the smallest. Whatever order is given,
  // the result is that of cdf or invCdf bit for bit; so are these defaults.
  virtual Vector cdfInOrder(const Vector& x, const std::vector<int>& order);
  virtual Vector invCdfInOrder(const Vector& p, const std::vector<int>& order);
  // Whether order holds every index from 0 to n - 1 once.
  static bool isOrderOf(const std::vector<int>& order, int n);
  // isOrderOf, known without a look at the indices for the order that this
  // margin's error or transform is handing to cdfInOrder: the rank order it
  // sorted or kept, which holds every index once.
  bool isOrderOfValues(const std::vector<int>& order, int n) const {
    return (&order == ownOrder && static_cast<int>(order.size()) == n) || isOrderOf(order, n);
  }
  // A value as cdf takes it: values in target units (after scaleToTarget) are
  // first standardized with the target's mean and stDev.
  double inStandardUnits(double x) const { return isScaled ? (x - param->mean) / param->stDev : x; }

  // Empirical probability of each value from its rank (ties by scenario
  // index): rank / (n - 1) with useExtremes, else (rank + 0.5) / n.
  Vector rankProbs() const;
  // order[r] = the scenario of rank r (ascending values, ties by scenario
  // index, values that are not numbers last).
  std::vector<int> rankOrder() const;
  // The rank probabilities that go with an order from rankOrder.
  Vector probsOfOrder(const std::vector<int>& order) const;

  bool useExtremes;
  double mixWeight = 0.5;

 protected:
  // The traits of the kinds whose cdf and quantile are those of the normal
  // distribution in closed form: both steps quiet, fewer arrays.
  static MarginTraits normalCdfTraits() {
    MarginTraits traits;
    traits.cdf = true;
    traits.quietError = true;
    traits.quietTransform = true;
    traits.normalCdf = true;
    return traits;
  }

 private:
  // What cache holds of the margin as it is now, else null; what it holds
  // of other values is let go at once (a new measurement replaces it, and
  // both need not be held at the same time).
  CdfMeasurement* findMeasured(StepCache& cache) const;
  // Puts the order and rank probabilities of the margin's current values
  // into cache (the order is taken over), without cdf values.
  CdfMeasurement* keepMeasured(StepCache& cache, std::vector<int>& order, const Vector& p) const;
  // The cdf values that cache keeps for the next transform, when they are
  // those of the values as they are now.
  const Vector* keptCdfOfNow(const StepCache& cache) const;
  // cdfInOrder(values, order), the order being the margin's own rank order.
  Vector cdfInOwnOrder(const std::vector<int>& order);
  const std::vector<int>* ownOrder = nullptr;
};
