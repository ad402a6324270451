#include "margins/cdf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "numerics/checks.hpp"
#include "numerics/element_blocks.hpp"
#include "numerics/rank_order.hpp"
#include "numerics/simd/kernels.hpp"

namespace {

std::vector<double> paramsOf(const MarginParam* param) {
  std::vector<double> result;
  if (param == nullptr) return result;
  const Vector p = param->params();
  for (int i = 0; i < static_cast<int>(p.size()); i++) result.push_back(p(i));
  return result;
}

bool sameBits(const std::vector<double>& a, const double* b, size_t n) {
  return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n * sizeof(double)) == 0);
}

// Whether a measurement in a cache is one of the margin as it is now.
bool describesNow(const CdfMeasurement& m, const Margin_CDF& margin) {
  if (m.owner != &margin) return false;
  std::vector<double> buffer;
  const double* v = contiguousData(margin.values, margin.nmbScen, buffer);
  if (!sameBits(m.values, v, margin.nmbScen) || m.isScaled != margin.isScaled ||
      m.useExtremes != margin.useExtremes)
    return false;
  const std::vector<double> now = paramsOf(margin.param);
  if (!sameBits(m.params, now.data(), now.size())) return false;
  if (margin.param != nullptr) {
    if (m.studentized != margin.param->studentized) return false;
    if (std::memcmp(&m.mean, &margin.param->mean, sizeof(double)) != 0 ||
        std::memcmp(&m.stDev, &margin.param->stDev, sizeof(double)) != 0)
      return false;
  }
  return true;
}

// Values that are in the order given wherever equal values and values that
// are not numbers allow it: then the order of the values is that order with
// each run of equal values (and the run of values that are not numbers at
// the end) put in scenario order. Returns false, leaving order alone, when
// some value is out of that order.
bool reorderAlong(const double* y, std::vector<int>& order) {
  const int n = order.size();
  const auto sameValue = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : b == a; };
  // One walk finds a pair out of order, or counts the pairs that are equal
  // (or both not numbers); without one, every run of equal values is a
  // single value, and no second walk is needed.
  int equalPairs = 0;
  for (int r = 0; r + 1 < n; r++) {
    const double a = y[order[r]];
    const double b = y[order[r + 1]];
    if (std::isnan(a) ? !std::isnan(b) : b < a) return false;
    equalPairs += sameValue(a, b) ? 1 : 0;
  }
  if (equalPairs == 0) return true;
  if (static_cast<long long>(equalPairs) * 8 < n) {
    // Few: each run sorted on its own.
    for (int r = 0; r < n;) {
      int end = r + 1;
      while (end < n && sameValue(y[order[r]], y[order[end]])) end++;
      if (end - r > 1) std::sort(order.begin() + r, order.begin() + end);
      r = end;
    }
    return true;
  }
  // Many (a sample of few distinct points puts most quantiles on them): the
  // scenarios in index order, each to the next place of its run, which puts
  // every run in index order at once.
  std::vector<int> runOf(n);
  std::vector<int> place(n - equalPairs);
  int run = -1;
  double before = 0;
  for (int r = 0; r < n; r++) {
    const double a = y[order[r]];
    if (r == 0 || !sameValue(before, a)) place[++run] = r;
    runOf[order[r]] = run;
    before = a;
  }
  for (int s = 0; s < n; s++) order[place[runOf[s]]++] = s;
  return true;
}

}  // namespace

Margin_CDF::Margin_CDF(int scenarioCount, Vector row, double bound, bool equalProbs, bool extremes)
    : Margin(scenarioCount, row, boundOrDefault(bound, 0.01), equalProbs), useExtremes(extremes) {}

Margin_CDF::~Margin_CDF() = default;

CdfMeasurement* Margin_CDF::findMeasured(StepCache& cache) const {
  if (cache.last != nullptr && describesNow(*cache.last, *this)) return cache.last.get();
  cache.last.reset();
  return nullptr;
}

CdfMeasurement* Margin_CDF::keepMeasured(StepCache& cache, std::vector<int>& order,
                                         const Vector& p) const {
  cache.last.reset(new CdfMeasurement);
  CdfMeasurement& m = *cache.last;
  m.owner = this;
  std::vector<double> buffer;
  const double* v = contiguousData(values, nmbScen, buffer);
  m.values.assign(v, v + nmbScen);
  m.isScaled = isScaled;
  m.useExtremes = useExtremes;
  m.params = paramsOf(param);
  m.mean = param != nullptr ? param->mean : 0;
  m.stDev = param != nullptr ? param->stDev : 0;
  m.studentized = param != nullptr && param->studentized;
  m.order.swap(order);
  // A view of the caller's result; nobody changes it.
  m.rankProbs.reference(p);
  return &m;
}

std::vector<int> Margin_CDF::rankOrder() const {
  const int n = nmbScen;
  std::vector<double> buffer;
  const double* v = contiguousData(values, n, buffer);
  return ascendingOrder(v, n);
}

Vector Margin_CDF::probsOfOrder(const std::vector<int>& order) const {
  const int n = order.size();
  Vector p(n);
  double* out = p.data();
  const int* rank = order.data();
  const bool extremes = useExtremes;
  const Kernels& kernels = activeKernels();
  forEachBlock(n, 4,
               [&](int begin, int end) { kernels.rankProbs(rank, n, extremes, out, begin, end); });
  return p;
}

Vector Margin_CDF::rankProbs() const { return probsOfOrder(rankOrder()); }

const Vector* Margin_CDF::keptCdfOfNow(const StepCache& cache) const {
  if (cache.forTransform == nullptr || !describesNow(*cache.forTransform, *this)) return nullptr;
  return &cache.forTransform->cdfValues;
}

bool Margin_CDF::isOrderOf(const std::vector<int>& order, int n) {
  if (static_cast<int>(order.size()) != n) return false;
  // One bit per index: a table that stays within the first cache.
  std::vector<std::uint64_t> seen((static_cast<size_t>(n) + 63) / 64, 0);
  for (const int s : order) {
    if (s < 0 || s >= n) return false;
    const std::uint64_t bit = std::uint64_t{1} << (s % 64);
    if ((seen[s / 64] & bit) != 0) return false;
    seen[s / 64] |= bit;
  }
  return true;
}

Vector Margin_CDF::cdfInOwnOrder(const std::vector<int>& order) {
  // Known for this call only, whatever way it ends.
  struct Known {
    const std::vector<int>*& own;
    ~Known() { own = nullptr; }
  } known{ownOrder};
  ownOrder = &order;
  return cdfInOrder(values, order);
}

Vector Margin_CDF::cdfInOrder(const Vector& x, const std::vector<int>& order) {
  (void)order;
  return cdf(x);
}

Vector Margin_CDF::invCdfInOrder(const Vector& p, const std::vector<int>& order) {
  (void)order;
  return invCdf(p);
}

double Margin_CDF::error(StepCache& cache) {
  Vector p;
  Vector q;
  std::vector<int> order;
  CdfMeasurement* m = findMeasured(cache);
  if (m != nullptr) {
    p.reference(m->rankProbs);
  } else {
    order = rankOrder();
    p.reference(probsOfOrder(order));
    m = keepMeasured(cache, order, p);
  }
  if (m != nullptr && m->hasCdf) {
    q.reference(m->cdfValues);
  } else {
    if (const Vector* known = keptCdfOfNow(cache))
      q.reference(*known);
    else
      q.reference(cdfInOwnOrder(m != nullptr ? m->order : order));
    if (m != nullptr) {
      m->cdfValues.reference(q);
      m->hasCdf = true;
    }
  }
  double sum = 0;
  for (int s = 0; s < nmbScen; s++) sum += (q(s) - p(s)) * (q(s) - p(s));
  return std::sqrt(sum / nmbScen);
}

void Margin_CDF::transform(double corrErrRatio, StepCache& cache) {
  if (corrErrRatio > 1)
    mixWeight = (1 + mixWeight) * 0.5;
  else
    mixWeight = 0.8 * mixWeight;

  // The order and rank probabilities of the values before this call, and
  // their cdf values when needed.
  std::vector<int> order;
  Vector p;
  Vector q;
  CdfMeasurement* m = findMeasured(cache);
  if (m != nullptr) {
    order.swap(m->order);
    p.reference(m->rankProbs);
    if (m->hasCdf) q.reference(m->cdfValues);
  } else {
    order = rankOrder();
    p.reference(probsOfOrder(order));
  }
  cache.last.reset();  // the values are about to change

  if (q.size() == 0 && nmbScen > 0 && mixWeight != 0) {
    if (const Vector* known = keptCdfOfNow(cache))
      q.reference(*known);
    else
      q.reference(cdfInOwnOrder(order));
  }
  cache.forTransform.reset();

  if (mixWeight != 0) {
    Vector t(nmbScen);
    {
      std::vector<double> pBuffer;
      std::vector<double> qBuffer;
      const double* pp = contiguousData(p, nmbScen, pBuffer);
      const double* qq = contiguousData(q, nmbScen, qBuffer);
      double* tt = t.data();
      const double w = mixWeight;
      forEachBlock(nmbScen, 2, [&](int begin, int end) {
        for (int s = begin; s < end; s++) tt[s] = w * qq[s] + (1 - w) * pp[s];
      });
    }
    // Only t is needed from here on.
    p.reference(Vector());
    q.reference(Vector());
    values = invCdfInOrder(t, order);
  } else {
    values = invCdfInOrder(p, order);
  }
  p.reference(Vector());
  isScaled = false;

  // The quantiles mostly keep the order of the probabilities they are given,
  // which follow the order of the old values: where they do, the new values
  // are ranked without a sort, for the error that the engine asks next.
  std::vector<double> buffer;
  if (reorderAlong(contiguousData(values, nmbScen, buffer), order))
    keepMeasured(cache, order, probsOfOrder(order));
}
