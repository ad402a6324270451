#include "margins/beta.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"

MarginParam_CDF_beta::MarginParam_CDF_beta(double shapeAlpha, double shapeBeta, double lowest,
                                           double highest)
    : alpha(shapeAlpha),
      beta(shapeBeta),
      min(lowest),
      max(highest),
      origMin(lowest),
      origMax(highest) {}

void MarginParam_CDF_beta::studentize() {
  if (studentized) {
    std::cerr << "Warning: attempt to re-studentize in MarginParam_CDF_beta!" << std::endl;
    return;
  }
  origMin = min;
  origMax = max;
  mean = (min * beta + max * alpha) / (alpha + beta);
  const double scale = (max - min) / (alpha + beta);
  stDev = std::sqrt(scale * scale * alpha * beta / (alpha + beta + 1));
  min = (min - mean) / stDev;
  max = (max - mean) / stDev;
  studentized = true;
}

void MarginParam_CDF_beta::setFromData(const Vector& data) {
  const SampleStats stats = sampleStats(data);
  min = stats.lo;
  max = stats.hi;
  const double width = stats.hi - stats.lo;
  const double u = (stats.mean - stats.lo) / width;
  // The moment fit works on the unit interval, so the variance is taken there
  // as well.
  const double v = stats.stDev * stats.stDev / (width * width);
  const double nu = u * (1 - u) / v - 1;
  alpha = u * nu;
  beta = (1 - u) * nu;
}

Vector MarginParam_CDF_beta::params() const {
  Vector v(4);
  v(0) = alpha;
  v(1) = beta;
  v(2) = min;
  v(3) = max;
  return v;
}

Vector MarginParam_CDF_beta::origParams() const {
  Vector v(4);
  v(0) = alpha;
  v(1) = beta;
  v(2) = origMin;
  v(3) = origMax;
  return v;
}

namespace {
const double maxShape = 1e8;
// Beyond about 1e20 for one shape the library's quantile throws or never
// returns, whatever the other shape; such a beta is a point for all purposes.
const double maxOneShape = 1e15;
// Below about 1e-3 for a shape nearly all the mass sits at one end: the
// quantiles of all but a few scenarios underflow to that end, and the
// scenarios coincide.
const double minShape = 1e-3;
}  // namespace

std::string MarginParam_CDF_beta::problem() const {
  try {
    boost::math::beta_distribution<double> check(alpha, beta);
  } catch (const std::exception& e) {
    return e.what();
  }
  // The incomplete beta function takes ever longer when both shapes are huge
  // (seconds per value beyond 1e15); such a beta is normal for all purposes.
  if (alpha > maxShape && beta > maxShape) return "alpha and beta must not both exceed 1e8";
  // Both shapes are finite and positive here: the library has taken them.
  std::string problem =
      firstProblem({checkAtMost("alpha and beta", std::max(alpha, beta), "1e15", maxOneShape),
                    checkAtLeast("alpha and beta", std::min(alpha, beta), "0.001", minShape),
                    checkLess("min", min, "max", max), checkAllFinite("min and max", {min, max})});
  if (!problem.empty()) return problem;
  return checkStandardization(*this, "min and max", "standard deviation");
}

namespace {

// The library reports bad shapes by an exception; here that fails
// with the library's message.
boost::math::beta_distribution<double> makeBetaDist(double alpha, double beta) {
  try {
    return boost::math::beta_distribution<double>(alpha, beta);
  } catch (const std::exception& e) {
    throw Failure(messageText("\nERROR: invalid shapes of a beta margin: ", e.what(), "\n"));
  }
}

[[noreturn]] void betaFailed(const std::string& what) {
  throw Failure(messageText("\nERROR: beta distribution failed: ", what, "\n"));
}

// element(x(i)) for every element, in blocks on the threads: the library's
// calls are independent per element. A library error ends its block; the
// one of the lowest element, which a plain loop would have met first, is
// thrown once all blocks are done.
template <class Element>
Vector mapOrFail(const Vector& x, long long costPerElement, const Element& element) {
  try {
    return mapBlocks(x, costPerElement, [&](const double* in, double* out, int begin, int end) {
      for (int i = begin; i < end; i++) out[i] = element(in[i]);
    });
  } catch (const std::exception& e) {
    betaFailed(e.what());
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// As mapOrFail, with element evaluated once per run of elements that stand
// together in order and hold the same bits; the others of the run take its
// result. evaluations counts the elements evaluated. A failure is that of
// the run's lowest element, the one a plain loop would have met first. The
// runs are found as the blocks go, so nothing of the elements' length is
// kept beside the result.
template <class Element>
Vector mapRunsOrFail(const Vector& x, const std::vector<int>& order, long long costPerElement,
                     const Element& element, long long& evaluations) {
  const int n = x.size();
  Vector result(n);
  std::vector<double> buffer;
  const double* in = contiguousData(x, n, buffer);
  const auto startsRun = [&](int r) { return r == 0 || !sameBits(in[order[r]], in[order[r - 1]]); };
  double* out = result.data();
  FirstFailure failure;
  std::atomic<long long> runs{0};
  // Each block takes the runs that begin in it, to their ends. Runs in order
  // are not in the order of their elements: every failure is recorded, and
  // the lowest one wins.
  forEachBlock(n, costPerElement, [&](int begin, int end) {
    long long begun = 0;
    for (int r = begin; r < end; r++) {
      if (!startsRun(r)) continue;
      begun++;
      int runEnd = r + 1;
      while (runEnd < n && !startsRun(runEnd)) runEnd++;
      double y;
      try {
        y = element(in[order[r]]);
      } catch (const std::exception& e) {
        int lowest = order[r];
        for (int k = r + 1; k < runEnd; k++) lowest = std::min(lowest, order[k]);
        failure.record(lowest, e.what());
        continue;
      }
      for (int k = r; k < runEnd; k++) out[order[k]] = y;
    }
    runs += begun;
  });
  evaluations += runs.load();
  if (failure.failed()) betaFailed(failure.message());
  return result;
}

}  // namespace

Margin_CDF_beta::Margin_CDF_beta(int scenarioCount, Vector row, const MarginParam_CDF_beta& targets,
                                 double bound, bool equalProbs)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, false),
      tgParam(targets),
      lower(tgParam.min),
      upper(tgParam.max),
      range(upper - lower),
      betaDist(makeBetaDist(tgParam.alpha, tgParam.beta)) {
  param = &tgParam;
}

Vector Margin_CDF_beta::cdf(const Vector& x) {
  cdfEvaluations += x.size();
  return mapOrFail(x, costOfBetaFunction,
                   [this](double value) { return cdfValue(inStandardUnits(value)); });
}

Vector Margin_CDF_beta::invCdf(const Vector& p) {
  quantileEvaluations += p.size();
  return mapOrFail(p, 4 * costOfBetaFunction, [this](double q) { return invCdfValue(q); });
}

Vector Margin_CDF_beta::cdfInOrder(const Vector& x, const std::vector<int>& order) {
  if (!isOrderOf(order, x.size())) return cdf(x);
  return mapRunsOrFail(
      x, order, costOfBetaFunction,
      [this](double value) { return cdfValue(inStandardUnits(value)); }, cdfEvaluations);
}

Vector Margin_CDF_beta::invCdfInOrder(const Vector& p, const std::vector<int>& order) {
  if (!isOrderOf(order, p.size())) return invCdf(p);
  return mapRunsOrFail(
      p, order, 4 * costOfBetaFunction, [this](double q) { return invCdfValue(q); },
      quantileEvaluations);
}

double Margin_CDF_beta::cdfValue(double v) const {
  if (std::isnan(v)) return v;  // passed on, as the other kinds' formulas do
  if (v <= lower) return 0;
  if (v >= upper) return 1;
  return boost::math::cdf(betaDist, (v - lower) / range);
}

double Margin_CDF_beta::invCdfValue(double p) const {
  if (std::isnan(p)) return p;
  return lower + range * boost::math::quantile(betaDist, p);
}
