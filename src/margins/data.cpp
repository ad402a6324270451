#include "margins/data.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "margins/sample_stats.hpp"
#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"
#include "numerics/vector_build.hpp"

#ifdef QELGEN_AVX2_BUILD
#include <immintrin.h>
#endif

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
  Vector x = mapBlocks(p, costOfBisection, [&](const double* in, double* out, int begin, int end) {
    dataQuantiles(sorted, points, in + begin, out + begin, end - begin);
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

// result[i] = segmentCDF(lo[i], lo[i] + 1, value[i]) for i < count.
void segmentCdfsPlain(const double* sorted, int points, const int* lo, const double* value,
                      double* result, int count) {
  for (int i = 0; i < count; i++)
    result[i] = segmentCdfValue(sorted, points, lo[i], lo[i] + 1, value[i]);
}

#ifdef QELGEN_AVX2_BUILD
// The same, four at a time, each through segmentCdfValue's operations in
// order.
QELGEN_AVX2 void segmentCdfsAvx2(const double* sorted, int points, const int* lo,
                                 const double* value, double* result, int count) {
  const __m256d n = _mm256_set1_pd(points);
  const __m256d width = _mm256_set1_pd(1.0 / points);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + i));
    const __m256d x = _mm256_loadu_pd(value + i);
    // The masked gather: the plain one leaves its source undefined, which
    // the compiler warns of.
    const __m256d xLo = _mm256_mask_i32gather_pd(zero, sorted, left, allLanes, 8);
    const __m256d xHi = _mm256_mask_i32gather_pd(zero, sorted + 1, left, allLanes, 8);
    const __m256d node = _mm256_div_pd(_mm256_add_pd(_mm256_cvtepi32_pd(left), half), n);
    const __m256d rise =
        _mm256_div_pd(_mm256_mul_pd(width, _mm256_sub_pd(x, xLo)), _mm256_sub_pd(xHi, xLo));
    _mm256_storeu_pd(result + i, _mm256_add_pd(node, rise));
  }
  for (; i < count; i++) result[i] = segmentCdfValue(sorted, points, lo[i], lo[i] + 1, value[i]);
}
#endif

using SegmentCdfs = void (*)(const double*, int, const int*, const double*, double*, int);

SegmentCdfs segmentCdfs(bool plainVectors) {
#ifdef QELGEN_AVX2_BUILD
  if (useAvx2Build(plainVectors)) return segmentCdfsAvx2;
#endif
  (void)plainVectors;
  return segmentCdfsPlain;
}

}  // namespace

double segmentCdfValue(const double* sorted, int points, int lo, int hi, double x) {
  return (lo + 0.5) / points +
         (static_cast<double>(hi - lo) / points) * (x - sorted[lo]) / (sorted[hi] - sorted[lo]);
}

// Values in ascending order find their segments by going on from the
// segment of the value before them. That chain of steps is cut into four
// stretches of the ranks walked side by side, whose steps do not wait for
// each other; the formula then takes the values of a chunk at once.
Vector Margin_CDF_data::cdfInOrder(const Vector& x, const std::vector<int>& order) {
  return cdfInOrder(x, order, false);
}

Vector Margin_CDF_data::cdfInOrder(const Vector& x, const std::vector<int>& order,
                                   bool plainVectors) {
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
  const SegmentCdfs formula = segmentCdfs(plainVectors);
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
      formula(sorted, points, segment, value, cdfs, count);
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

double dataQuantile(const double* sortedData, int n, double p) {
  if (p < 0) return sortedData[0];
  if (p > 1) return sortedData[n - 1];
  // The node indices below come from truncating p; a nan has none.
  if (std::isnan(p)) return p;

  // c is the probability of the left node of the segment that holds p; the
  // first and last segments extend beyond the outer nodes.
  double c;
  if (p == 1) {
    c = (n - 1 - 0.5) / n;
  } else {
    const int d = static_cast<int>(p * n);
    const double f = (p - static_cast<double>(d) / n) * n;
    // d - 0.5 is d + (-0.5) exactly; choosing the half rather than the
    // formula spares a branch that random probabilities mispredict.
    const bool leftOfNode = ((f < 0.5) & (d > 0)) | (d == n - 1);
    c = (d + (leftOfNode ? -0.5 : 0.5)) / n;
  }
  const int k = static_cast<int>(c * n);
  const int kNext = static_cast<int>((c + 1.0 / n) * n);
  return sortedData[k] + (p - c) / ((c + 1.0 / n) - c) * (sortedData[kNext] - sortedData[k]);
}

namespace {

void dataQuantilesPlain(const double* sorted, int n, const double* p, double* out, int count) {
  for (int i = 0; i < count; i++) out[i] = dataQuantile(sorted, n, p[i]);
}

#ifdef QELGEN_AVX2_BUILD
// Four probabilities at a time, each through the operations of dataQuantile
// in its order; a group with a probability outside [0, 1) (or not a number)
// goes through dataQuantile itself.
QELGEN_AVX2 void dataQuantilesAvx2(const double* sorted, int n, const double* p, double* out,
                                   int count) {
  const __m256d points = _mm256_set1_pd(n);
  const __m256d step = _mm256_set1_pd(1.0 / n);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d minusHalf = _mm256_set1_pd(-0.5);
  const __m128i noNode = _mm_setzero_si128();
  const __m128i lastNode = _mm_set1_epi32(n - 1);
  const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d q = _mm256_loadu_pd(p + i);
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_GE_OQ), _mm256_cmp_pd(q, one, _CMP_LT_OQ));
    if (_mm256_movemask_pd(inside) != 0xF) {
      for (int j = i; j < i + 4; j++) out[j] = dataQuantile(sorted, n, p[j]);
      continue;
    }
    const __m128i d = _mm256_cvttpd_epi32(_mm256_mul_pd(q, points));
    const __m256d dd = _mm256_cvtepi32_pd(d);
    const __m256d f = _mm256_mul_pd(_mm256_sub_pd(q, _mm256_div_pd(dd, points)), points);
    const __m256d fBelowHalf = _mm256_cmp_pd(f, half, _CMP_LT_OQ);
    const __m256d dPositive =
        _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(d, noNode)));
    const __m256d dLast = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(d, lastNode)));
    const __m256d leftOfNode = _mm256_or_pd(_mm256_and_pd(fBelowHalf, dPositive), dLast);
    const __m256d c =
        _mm256_div_pd(_mm256_add_pd(dd, _mm256_blendv_pd(half, minusHalf, leftOfNode)), points);
    const __m256d cNext = _mm256_add_pd(c, step);
    const __m128i k = _mm256_cvttpd_epi32(_mm256_mul_pd(c, points));
    const __m128i kNext = _mm256_cvttpd_epi32(_mm256_mul_pd(cNext, points));
    // The masked form: the plain one leaves its source undefined, which the
    // compiler warns of.
    const __m256d xk = _mm256_mask_i32gather_pd(zero, sorted, k, allLanes, 8);
    const __m256d xNext = _mm256_mask_i32gather_pd(zero, sorted, kNext, allLanes, 8);
    const __m256d x =
        _mm256_add_pd(xk, _mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(q, c), _mm256_sub_pd(cNext, c)),
                                        _mm256_sub_pd(xNext, xk)));
    _mm256_storeu_pd(out + i, x);
  }
  for (; i < count; i++) out[i] = dataQuantile(sorted, n, p[i]);
}
#endif

}  // namespace

void dataQuantiles(const double* sortedData, int n, const double* p, double* out, int count,
                   bool plainVectors) {
#ifdef QELGEN_AVX2_BUILD
  if (useAvx2Build(plainVectors)) {
    dataQuantilesAvx2(sortedData, n, p, out, count);
    return;
  }
#endif
  (void)plainVectors;
  dataQuantilesPlain(sortedData, n, p, out, count);
}
