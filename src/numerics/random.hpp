// The random generator of a run, its draws, and the standard-normal helpers.
#pragma once

#include <random/mt.h>
#include <random/normal.h>
#include <random/uniform.h>

#include "numerics/arrays.hpp"

// The seed a generator was last given, as seed gave it (the clock's reading
// for a negative seed, 4357 for 0), and whether it came from the clock: a run
// repeats with -r and this seed. 4357, not from the clock, before the first
// seeding.
struct SeedInForce {
  unsigned int seed;
  bool fromClock;
};

// A Mersenne Twister of one run: Blitz++'s generator, built with seed 4357.
// Every draw of a run comes from its own generator, so the order of draws
// fixes a run for a given seed, whatever else runs in the process.
class Generator {
 public:
  using State = ranlib::MersenneTwister::T_state;
  // A negative seed takes the calendar time in seconds (low 32 bits); 0 is
  // replaced by 4357.
  void seed(int seed);
  SeedInForce seedInForce() const { return seed_; }
  State getState() const { return twister_.getState(); }
  void setState(const State& state) { twister_.setState(state); }
  // The next raw 32-bit output.
  unsigned int random32() { return twister_.random(); }
  // The next count raw outputs into out, in order: what count calls of
  // random32 give, and the generator moves on as far. One pass over a copy
  // of the state, its regeneration and tempering in vector instructions.
  void outputs(unsigned int* out, long long count);
  // Draws from this generator through Blitz++'s distributions: uniform in
  // [0, 1), uniform in (0, 1), and standard normal.
  double uniform();
  double uniformOpen();
  double normal();

 private:
  ranlib::MersenneTwister twister_;
  SeedInForce seed_{4357, false};
};

// The generator the draws below take on the calling thread: the one a
// DrawsFrom on this thread names, else a generator of the thread's own.
Generator& activeGenerator();
// While it lives, the draws on this thread come from generator (a run makes
// its own generator the active one); the one before is active again after.
class DrawsFrom {
 public:
  explicit DrawsFrom(Generator& generator);
  ~DrawsFrom();
  DrawsFrom(const DrawsFrom&) = delete;
  DrawsFrom& operator=(const DrawsFrom&) = delete;

 private:
  Generator* previous_;
};

// Seeds the active generator (Generator::seed).
void seedRandom(int seed);
// The seed in force of the active generator.
SeedInForce seedInForce();
// Next 32-bit output.
unsigned int random32();
// Uniform on [0, 1): two outputs, the later one the high part.
double uniformDraw();
// Uniform on (0, 1): uniform draws until one is not 0.
double uniformOpenDraw();
// Standard normal (ratio of uniforms, Blitz++'s unit normal distribution).
double normalDraw();
// The next count raw outputs into out, as Generator::outputs.
void random32Into(unsigned int* out, long long count);
// The uniform draw on [0, 1) that the two outputs make, the first drawn
// first: the exact sum second * 2^-32 + first * 2^-64, rounded once. The
// same expression as Blitz++'s uniform distribution, so the same bits.
inline double uniformFromOutputs(unsigned int first, unsigned int second) {
  return static_cast<double>(first * ranlib::norm64open + second * ranlib::norm32open);
}

// ---------------------------------------------------------------------------
// Standard-normal helpers

// Rational approximation of the standard normal quantile (absolute error
// below 4.5e-4); p is clamped to [1e-307, 0.9999999999999999].
double normalQuantile(double p);
// Fills v (its size n unchanged) with the conditional means of N(0,1) over n
// cells of equal probability, ascending; with shuffle, permutes them by a
// forward Fisher-Yates shuffle (one uniform draw per element).
void discretisedNormal(Vector& v, bool shuffle);
// Permutes v in place by a forward Fisher-Yates shuffle: element j swaps with
// one of j .. n-1 picked by one uniform draw, for j = 0, 1, ...
void shuffleValues(Vector& v);
// The same shuffle of the n elements at v with its draws given: outputs holds
// the 2 n raw outputs that shuffleValues would draw, in order. Draws nothing,
// so shuffles of different arrays may run on several threads.
void shuffleWithOutputs(double* v, int n, const unsigned int* outputs);
