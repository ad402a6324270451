#include "margins/data.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"
#include "numerics/simd/kernels.hpp"

SampleFault sampleFault(const Vector& sample) {
  if (sample.size() < 2) return SampleFault::tooFewValues;
  if (!checkAllFinite("the sample values", sample).empty()) return SampleFault::notFinite;
  if (allValuesEqual(sample)) return SampleFault::allEqual;
  // The standardization divides by the population standard deviation, which
  // over- or underflows (or cancels to nothing) for extreme samples. The
  // sample may be shared, so it is measured here, not studentized.
  const MeanAndStDev stats = meanAndStDev(sample);
  if (!isFiniteStandardization(stats.mean, stats.stDev)) return SampleFault::spreadOutOfRange;
  if (!checkTargetScale("", stats.mean, stats.stDev).empty()) return SampleFault::scaleOutOfRange;
  return SampleFault::none;
}

std::string sampleFaultText(SampleFault fault) {
  switch (fault) {
    case SampleFault::tooFewValues:
      return "the sample must hold at least two values";
    case SampleFault::notFinite:
      return "the sample values must be finite numbers";
    case SampleFault::allEqual:
      return "all sample values are equal";
    case SampleFault::spreadOutOfRange:
      return "the sample's mean and standard deviation are not finite, positive numbers";
    case SampleFault::scaleOutOfRange:
      return "the sample's mean and standard deviation out of range (beyond 1e100, a standard "
             "deviation below 1e-100 or below 2^-16 times the absolute mean)";
    case SampleFault::none:
      break;
  }
  return "";
}

MarginParam_CDF_data::MarginParam_CDF_data(Vector sample) : data(sample) {}

void MarginParam_CDF_data::studentize() {
  const MeanAndStDev stats = meanAndStDev(data);
  mean = stats.mean;
  stDev = stats.stDev;
  const int n = data.size();
  for (int i = 0; i < n; i++) data(i) = (data(i) - mean) / stDev;
  studentized = true;
}

void MarginParam_CDF_data::setFromData(const Vector& sample) {
  data.resize(sample.size());
  data = sample;
  studentize();
}

Vector MarginParam_CDF_data::params() const {
  Vector v(1);
  v(0) = data.size();
  return v;
}

Vector MarginParam_CDF_data::origParams() const { return params(); }

std::string MarginParam_CDF_data::problem() const { return sampleFaultText(sampleFault(data)); }

Margin_CDF_data::Margin_CDF_data(int scenarioCount, Vector row, const MarginParam_CDF_data& targets,
                                 double bound, bool equalProbs, bool extremes)
    : Margin_CDF(scenarioCount, row, bound, equalProbs, extremes), tgParam(targets) {
  param = &tgParam;
  const int n = tgParam.data.size();
  std::vector<double> sorted(n);
  for (int i = 0; i < n; i++) sorted[i] = tgParam.data(i);
  std::sort(sorted.begin(), sorted.end());
  sortedData.resize(n);
  for (int i = 0; i < n; i++) sortedData(i) = sorted[i];
  sampleIsOrdered =
      std::none_of(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); });
}

// The values are taken as standardized already: no refit of the sample.
void Margin_CDF_data::scaleToTarget() { scaleToParam(true); }

Vector Margin_CDF_data::cdf(const Vector& x) {
  return mapElements(x, costOfBisection,
                     [this](double value) { return dataCDF(inStandardUnits(value)); });
}

Vector Margin_CDF_data::invCdf(const Vector& p) {
  const double* sorted = sortedData.data();
  const int points = sortedData.size();
  const Kernels& kernels = activeKernels();
  Vector x = mapBlocks(p, costOfBisection, [&](const double* in, double* out, int begin, int end) {
    kernels.dataQuantiles(sorted, points, in + begin, out + begin, end - begin);
  });
  // The messages of probabilities outside [0, 1], in the order of the elements.
  const int n = p.size();
  for (int i = 0; i < n; i++) reportOutOfRange(p(i));
  return x;
}

double Margin_CDF_data::dataCDF(double x) const {
  const int n = sortedData.size();
  const double first = sortedData(0);
  const double last = sortedData(n - 1);
  // Beyond the outer points the cdf decays exponentially at rate 10 per
  // standard deviation, from the node probability 1/(2n), so that it joins the
  // linear part without a jump: steep enough that values beyond the sample
  // count as far off, never flat, so that their cdf values keep their order.
  if (x < first) return std::exp(10 * (x - first)) * (1.0 / (2 * n));
  if (x >= last) return 1 - std::exp(10 * (last - x)) * (1.0 / (2 * n));
  // The search stops at neighbouring points that bracket x from below and
  // strictly above, so the interpolation never divides by a zero gap.
  int lo = 0;
  int hi = n - 1;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (sortedData(mid) > x)
      hi = mid;
    else
      lo = mid;
  }
  return segmentCDF(lo, hi, x);
}

double Margin_CDF_data::segmentCDF(int lo, int hi, double x) const {
  return segmentCdfValue(sortedData.data(), sortedData.size(), lo, hi, x);
}

namespace {

constexpr int pointsAhead = 8;

// For sorted[0] <= value < sorted[points - 1]: the last point at or below
// value, the segment that the search of dataCDF finds (the only lo with
// x_lo <= value < x_(lo+1)). Found by stepping on from a point lo at or
// below value (else from the start): mostly the segment is a few points on,
// and the points at or below value among the next few are counted without
// a branch; they come first, the points ascending. Further on, strides that
// double, then halving back.
inline int segmentFrom(const double* sorted, int points, double value, int lo) {
  if (!(sorted[lo] <= value)) lo = 0;
  if (lo + pointsAhead <= points - 1) {
    int below = 0;
    for (int k = 1; k <= pointsAhead; k++) below += sorted[lo + k] <= value ? 1 : 0;
    if (below < pointsAhead) return lo + below;
    lo += pointsAhead;
  }
  // Find hi with value < x_hi.
  int hi = lo + 1;
  for (int stride = 1; hi < points - 1 && sorted[hi] <= value; stride *= 2) {
    lo = hi;
    hi = std::min(points - 1, lo + stride);
  }
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (sorted[mid] > value)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

// Values whose segments are known, gathered for one pass of the formula.
constexpr int walkChunk = 64;

}  // namespace

// Values in ascending order find their segments by going on from the
// segment of the value before them. That chain of steps is cut into four
// stretches of the ranks walked side by side, whose steps do not wait for
// each other; the formula then takes the values of a chunk at once.
Vector Margin_CDF_data::cdfInOrder(const Vector& x, const std::vector<int>& order) {
  return cdfInOrder(x, order, activeKernels());
}

Vector Margin_CDF_data::cdfInOrder(const Vector& x, const std::vector<int>& order,
                                   const Kernels& kernels) {
  const int n = x.size();
  const int points = sortedData.size();
  if (!sampleIsOrdered || points < 2 || !isOrderOfValues(order, n)) return cdf(x);
  Vector result(n);
  std::vector<double> buffer;
  const double* in = contiguousData(x, n, buffer);
  double* out = result.data();
  const double* sorted = sortedData.data();
  const double first = sorted[0];
  const double last = sorted[points - 1];
  constexpr int stretches = 4;
  forEachBlock(n, costOfSegmentStep, [&](int begin, int end) {
    int next[stretches];
    int stop[stretches];
    int lo[stretches];
    for (int j = 0; j < stretches; j++) {
      next[j] = begin + static_cast<int>(static_cast<long long>(end - begin) * j / stretches);
      stop[j] = begin + static_cast<int>(static_cast<long long>(end - begin) * (j + 1) / stretches);
      lo[j] = 0;
    }
    // A chunk: the next few ranks of every stretch, their values loaded
    // first (loads that do not wait for each other), then walked.
    constexpr int perStretch = walkChunk / stretches;
    int chunkScenario[walkChunk];
    double chunkValue[walkChunk];
    int scenario[walkChunk];
    int segment[walkChunk];
    double value[walkChunk];
    double cdfs[walkChunk];
    for (;;) {
      int taken[stretches];
      int takenAll = 0;
      for (int j = 0; j < stretches; j++) {
        taken[j] = std::min(perStretch, stop[j] - next[j]);
        for (int t = 0; t < taken[j]; t++) {
          const int s = order[next[j] + t];
          chunkScenario[j * perStretch + t] = s;
          chunkValue[j * perStretch + t] = inStandardUnits(in[s]);
        }
        next[j] += taken[j];
        takenAll += taken[j];
      }
      if (takenAll == 0) break;
      int count = 0;
      for (int t = 0; t < perStretch; t++) {
        for (int j = 0; j < stretches; j++) {
          if (t >= taken[j]) continue;
          const int s = chunkScenario[j * perStretch + t];
          const double v = chunkValue[j * perStretch + t];
          // Tails and values that are not numbers as dataCDF has them.
          if (!(v >= first && v < last)) {
            out[s] = dataCDF(v);
            continue;
          }
          lo[j] = segmentFrom(sorted, points, v, lo[j]);
          scenario[count] = s;
          segment[count] = lo[j];
          value[count] = v;
          count++;
        }
      }
      kernels.segmentCdfs(sorted, points, segment, value, cdfs, count);
      for (int i = 0; i < count; i++) out[scenario[i]] = cdfs[i];
    }
  });
  return result;
}

double Margin_CDF_data::dataInvCDF(double p) const {
  reportOutOfRange(p);
  return dataInvCDFValue(p);
}

// The message says "setting to 0" (or 1), though the element is set to the
// smallest or largest sample point, and the run goes on.
void Margin_CDF_data::reportOutOfRange(double p) {
  if (p < 0)
    std::cerr << std::endl << "ERROR - inverse data. CDF of p<0 -> setting to 0." << std::endl;
  else if (p > 1)
    std::cerr << std::endl << "ERROR - inverse data. CDF of p>1 -> setting to 1..." << std::endl;
}

double Margin_CDF_data::dataInvCDFValue(double p) const {
  return dataQuantile(sortedData.data(), sortedData.size(), p);
}
