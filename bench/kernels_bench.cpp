// Times the O(N^2 S) kernels of the correlation structure on random values:
// the correlation matrix (both forms), the standardisation, the triangular
// product and a whole transform. Prints the fastest of several repeats.
//
//   kernels_bench [N] [S] [repeats] [weighted 0/1]
//
// The thread count is the OpenMP runtime's (OMP_NUM_THREADS).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>

#include "multivar/corr.hpp"
#include "numerics/kernels.hpp"

namespace {

// Wall and processor seconds of the fastest of several runs. On a busy
// machine the processor time (with OMP_WAIT_POLICY=passive, so that waiting
// threads sleep) still shows the work done.
struct Timing {
  double wall;
  double cpu;
};

Timing fastest(int repeats, const std::function<void()>& run) {
  Timing best{1e300, 1e300};
  for (int r = 0; r < repeats; r++) {
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (took.count() < best.wall) best = {took.count(), cpu};
  }
  return best;
}

void report(const char* name, Timing t, double flops) {
  std::printf("%-24s %9.4f s %8.2f GFLOP/s   cpu %8.4f s\n", name, t.wall, flops / t.wall * 1e-9,
              t.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int s = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool weighted = argc > 4 && std::atoi(argv[4]) != 0;

  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  Matrix values(n, s);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < s; j++) values(i, j) = normal(gen) + 0.1 * i;
  Vector probs(s);
  std::uniform_real_distribution<double> uniform(0.5, 1.5);
  for (int j = 0; j < s; j++) probs(j) = uniform(gen);
  probs /= blitz::sum(probs);
  Matrix identity(n, n);
  identity = 0;
  for (int i = 0; i < n; i++) identity(i, i) = 1;

  Multivar_Corr corr(n, s, values, 0.001, !weighted, MultivarParam_Corr(identity));
  if (weighted) corr.attachProbs(probs);

  std::printf("N = %d, S = %d, %s, %d threads, fastest of %d\n", n, s,
              weighted ? "weighted" : "equal weights", omp_get_max_threads(), repeats);
  const double pairs = 0.5 * n * (n - 1);
  const double pairFlops = pairs * s * (weighted ? 3 : 2);
  double sink = 0;
  report("corrMatrix(false)", fastest(repeats, [&] { sink += corr.corrMatrix(false)(n - 1, 0); }),
         pairFlops);
  report("corrMatrix(true)", fastest(repeats, [&] { sink += corr.corrMatrix(true)(n - 1, 0); }),
         pairFlops);
  report("standardise", fastest(repeats, [&] { corr.standardise(); }),
         double(n) * s * (weighted ? 6 : 5));

  Matrix lower(n, n);
  std::uniform_real_distribution<double> entry(-1, 1);
  for (int i = 0; i < n; i++)
    for (int k = 0; k < n; k++) lower(i, k) = k <= i ? entry(gen) : 0;
  const double productFlops = 0.5 * n * (n + 1) * double(s) * 2;
  report("multLowerTriangular",
         fastest(repeats, [&] { sink += multLowerTriangular(lower, values)(n - 1, 0); }),
         productFlops);
  Matrix product;
  report("multLowerTriangularInto",
         fastest(repeats,
                 [&] {
                   multLowerTriangularInto(lower, values, product);
                   sink += product(n - 1, 0);
                 }),
         productFlops);
  report("copyRows", fastest(repeats, [&] { copyRows(values, product, n, s); }), double(n) * s);
  // The O(N^3) steps of a transform, on a correlation matrix of the values.
  const Matrix corrs = corr.corrMatrix(false);
  const double cubic = double(n) * n * n / 3;
  Matrix factor;
  report("cholesky", fastest(repeats, [&] { factor.reference(cholesky(corrs, 1e-16)); }), cubic);
  report("invertLowerTriangular",
         fastest(repeats, [&] { sink += invertLowerTriangular(factor)(n - 1, 0); }), cubic);
  report("transform", fastest(repeats, [&] { corr.transform(); }), pairFlops + productFlops);
  std::printf("(checksum %g)\n", sink);
  return 0;
}
