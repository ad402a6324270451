#include <algorithm>
#include <cmath>
#include <ctime>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

#include "numerics/element_blocks.hpp"
#include "numerics/functions.hpp"
#include "numerics/simd/kernels.hpp"

namespace {

// The factor stands for 1 / sqrt(2 pi) = 0.3989422804014327 but departs from
// it in the twelfth decimal. It scales every cell of the discretised normal,
// and so every start value of a run, and is kept as written so that a seed
// gives the same scenarios as it always has.
double standardNormalDensity(double z) { return std::exp(-z * z * 0.5) * 0.398942280407134; }

// The integer generator through which Blitz++'s distributions draw: in their
// independent-state mode each holds one, here a handle on a run's twister.
struct TwisterHandle {
  using T_state = ranlib::MersenneTwister::T_state;
  ranlib::MersenneTwister* twister = nullptr;
  unsigned int random() { return twister->random(); }
};

// A distribution of the library bound to one twister: the library's own
// arithmetic, hence the same bits as its shared-state mode gave.
template <class Distribution>
struct BoundTo : Distribution {
  explicit BoundTo(ranlib::MersenneTwister& twister) { this->irng_.twister = &twister; }
};
using UniformDistribution = ranlib::Uniform<double, TwisterHandle, ranlib::independentState>;
using UniformOpenDistribution =
    ranlib::UniformOpen<double, TwisterHandle, ranlib::independentState>;
using NormalDistribution = ranlib::NormalUnit<double, TwisterHandle, ranlib::independentState>;

thread_local Generator* namedGenerator = nullptr;

}  // namespace

void Generator::seed(int seed) {
  unsigned int s;
  if (seed < 0)
    s = static_cast<unsigned int>(static_cast<unsigned long long>(std::time(nullptr)) &
                                  0xffffffffULL);
  else
    s = static_cast<unsigned int>(seed);
  if (s == 0) s = 4357;
  twister_.seed(s);
  seed_ = SeedInForce{s, seed < 0};
}

double Generator::uniform() { return BoundTo<UniformDistribution>(twister_).random(); }

double Generator::uniformOpen() { return BoundTo<UniformOpenDistribution>(twister_).random(); }

double Generator::normal() { return BoundTo<NormalDistribution>(twister_).random(); }

Generator& activeGenerator() {
  if (namedGenerator != nullptr) return *namedGenerator;
  thread_local Generator threadGenerator;
  return threadGenerator;
}

DrawsFrom::DrawsFrom(Generator& generator) : previous_(namedGenerator) {
  namedGenerator = &generator;
}

DrawsFrom::~DrawsFrom() { namedGenerator = previous_; }

void seedRandom(int seed) { activeGenerator().seed(seed); }

SeedInForce seedInForce() { return activeGenerator().seedInForce(); }

unsigned int random32() { return activeGenerator().random32(); }

namespace {

// The library lets its generator's state out and in only as a whole: out as
// text (the read position, then the words), in as words and a position.
// False when the text is not what it should be.
bool parseTwisterState(const std::string& text, std::vector<unsigned int>& words,
                       long long& position) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  if (!(in >> position) || position < 0 || position > twisterWords) return false;
  words.resize(twisterWords);
  for (unsigned int& word : words) {
    unsigned long long value;
    if (!(in >> value) || value > 0xffffffffULL) return false;
    word = static_cast<unsigned int>(value);
  }
  unsigned long long extra;
  return !(in >> extra);
}

// Below this many outputs, reading and writing the state costs more than it saves.
constexpr long long minOutputsInBulk = 8 * twisterWords;

}  // namespace

void Generator::outputs(unsigned int* out, long long count) {
  std::vector<unsigned int> words;
  long long position = 0;
  if (count < minOutputsInBulk || !parseTwisterState(twister_.getStateString(), words, position)) {
    for (long long k = 0; k < count; k++) out[k] = twister_.random();
    return;
  }
  const Kernels& kernels = activeKernels();
  while (count > 0) {
    if (position == twisterWords) {
      kernels.regenerateState(words.data());
      position = 0;
    }
    const int taken = static_cast<int>(std::min<long long>(twisterWords - position, count));
    kernels.temperWords(words.data() + position, out, taken);
    out += taken;
    count -= taken;
    position += taken;
  }
  twister_.setState(State(words, position));
}

void random32Into(unsigned int* out, long long count) { activeGenerator().outputs(out, count); }

double uniformDraw() { return activeGenerator().uniform(); }

double uniformOpenDraw() { return activeGenerator().uniformOpen(); }

double normalDraw() { return activeGenerator().normal(); }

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
  // Per cell: a quantile, two densities and a division; in blocks, since
  // handing out one cell at a time would cost more than the cell.
  const long long costPerCell = 100;
  forEachBlock(n - 1, costPerCell, [&](int begin, int end) {
    for (int i = begin + 1; i <= end; i++) {
      d[i] = static_cast<double>(i) / n;
      z[i] = normalQuantile(d[i]);
    }
  });
  forEachBlock(n, costPerCell, [&](int begin, int end) {
    for (int i = begin; i < end; i++)
      cells[i] =
          (standardNormalDensity(z[i]) - standardNormalDensity(z[i + 1])) / (d[i + 1] - d[i]);
  });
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
  if (n == 0) return;
  std::vector<double> copy;
  double* data = v.data();
  if (v.stride(0) != 1) {
    copy.resize(n);
    for (int i = 0; i < n; i++) copy[i] = v(i);
    data = copy.data();
  }
  // All the draws in one pass: the generator's state is let out and in
  // only as a whole, which costs about as much as a few thousand draws.
  std::vector<unsigned int> outputs(2 * static_cast<size_t>(n));
  random32Into(outputs.data(), 2LL * n);
  shuffleWithOutputs(data, n, outputs.data());
  if (!copy.empty())
    for (int i = 0; i < n; i++) v(i) = copy[i];
}

void shuffleWithOutputs(double* v, int n, const unsigned int* outputs) {
  for (int j = 0; j < n; j++) {
    const double u = uniformFromOutputs(outputs[2 * static_cast<size_t>(j)],
                                        outputs[2 * static_cast<size_t>(j) + 1]);
    int l = j + static_cast<int>((n - j) * u);
    if (l > n - 1) l = n - 1;
    std::swap(v[j], v[l]);
  }
}
