#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "numerics/functions.hpp"
#include "numerics/parallel.hpp"

SharedGenerator sharedGenerator;

namespace {
// Blitz++ distributions in shared-state mode: they all draw from the one
// generator behind sharedGenerator and hold no state of their own.
ranlib::Uniform<double> uniformDistribution;
ranlib::UniformOpen<double> uniformOpenDistribution;
ranlib::NormalUnit<double> normalDistribution;

// The factor stands for 1 / sqrt(2 pi) = 0.3989422804014327 but departs from
// it in the twelfth decimal. It scales every cell of the discretised normal,
// and so every start value of a run, and is kept as written so that a seed
// gives the same scenarios as it always has.
double standardNormalDensity(double z) { return std::exp(-z * z * 0.5) * 0.398942280407134; }
}  // namespace

void seedRandom(int seed) {
  unsigned int s;
  if (seed < 0)
    s = static_cast<unsigned int>(static_cast<unsigned long long>(std::time(nullptr)) &
                                  0xffffffffULL);
  else
    s = static_cast<unsigned int>(seed);
  if (s == 0) s = 4357;
  sharedGenerator.seed(s);
}

unsigned int random32() { return sharedGenerator.random32(); }

double uniformDraw() { return uniformDistribution.random(); }

double uniformOpenDraw() { return uniformOpenDistribution.random(); }

double normalDraw() { return normalDistribution.random(); }

double normalQuantile(double p) {
  bool lowerBranch;
  if (p < 1e-307) {
    p = 1e-307;
    lowerBranch = true;
  } else if (p > 0.9999999999999999) {
    p = 0.9999999999999999;
    lowerBranch = false;
  } else {
    lowerBranch = !(p > 0.5);
  }
  const double q = lowerBranch ? p : 1 - p;
  const double t = std::sqrt(-2 * std::log(q));
  const double x = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                           (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return lowerBranch ? -x : x;
}

namespace {

// The conditional means of N(0,1) over n cells of equal probability,
// ascending. Each cell is computed on its own, so the cells may be split
// between threads.
std::vector<double> discretisedNormalCells(int n) {
  // Cell boundaries in probability (d) and in z; the sentinels stand for
  // minus and plus infinity.
  std::vector<double> d(n + 1);
  std::vector<double> z(n + 1);
  d[0] = 0;
  z[0] = -1e10;
  d[n] = 1;
  z[n] = 1e10;
  std::vector<double> cells(n);
  // Per cell: a quantile, two densities and a division.
  const bool threaded = worthThreads(static_cast<long long>(n) * 100);
#pragma omp parallel if (threaded)
  {
#pragma omp for schedule(static)
    for (int i = 1; i < n; i++) {
      d[i] = static_cast<double>(i) / n;
      z[i] = normalQuantile(d[i]);
    }
#pragma omp for schedule(static)
    for (int i = 0; i < n; i++)
      cells[i] =
          (standardNormalDensity(z[i]) - standardNormalDensity(z[i + 1])) / (d[i + 1] - d[i]);
  }
  return cells;
}

}  // namespace

void discretisedNormal(Vector& v, bool shuffle) {
  const int n = v.size();
  if (n == 0) return;
  const std::vector<double> cells = discretisedNormalCells(n);
  for (int i = 0; i < n; i++) v(i) = cells[i];

  if (shuffle) shuffleValues(v);
}

void shuffleValues(Vector& v) {
  const int n = v.size();
  for (int j = 0; j < n; j++) {
    const double u = uniformDraw();
    int l = j + static_cast<int>((n - j) * u);
    if (l > n - 1) l = n - 1;
    std::swap(v(j), v(l));
  }
}
