// The generator, its draws and the standard-normal helpers. The standard
// library's mt19937 serves as the independent reference of the generator, and
// Boost.Math's normal quantile as that of the quantile approximation.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "numerics/functions.hpp"

namespace {

// The reference has an engine of its own, so calling this between a seeding and the draws under
// test leaves the shared generator where it is.
std::vector<std::uint32_t> referenceOutputs(std::uint32_t seed, int count) {
  std::mt19937 reference(seed);
  std::vector<std::uint32_t> outputs(count);
  for (std::uint32_t& o : outputs) o = reference();
  return outputs;
}

// Each call moves the shared generator on by count outputs, so its place relative to seedRandom
// and the other draws decides what a test sees.
std::vector<std::uint32_t> sharedOutputs(int count) {
  std::vector<std::uint32_t> outputs(count);
  for (std::uint32_t& o : outputs) o = random32();
  return outputs;
}

// The exact value o2 * 2^-16 + o1 * 2^-64, rounded once to a double.
double uniformFrom(std::uint32_t o1, std::uint32_t o2) {
  // The later output takes the high half. The conversion to double is the one rounding step, since
  // ldexp only changes the exponent. With o1 = 0 and o2 = 2^31 the bits are 2^63 and the result is
  // 0.5.
  const std::uint64_t bits = (static_cast<std::uint64_t>(o2) << 32) | o1;
  return std::ldexp(static_cast<double>(bits), -64);
}

// Uniform draws rebuilt from a reference sequence of outputs.
class ReferenceUniforms {
 public:
  explicit ReferenceUniforms(std::uint32_t seed) : gen_(seed) {}
  double next() {
    // Two statements fix the order of the outputs; as two arguments of one call they could be
    // evaluated either way round and swap the halves.
    const std::uint32_t o1 = gen_();
    const std::uint32_t o2 = gen_();
    return uniformFrom(o1, o2);
  }
  // One raw output, half of what next() takes. Tests compare it with random32() after their draws
  // to show that both streams stand at the same place.
  std::uint32_t output() { return gen_(); }

 private:
  std::mt19937 gen_;
};

// ---------------------------------------------------------------------------
// Generator and seeding

TEST(SharedGenerator, FollowsTheStandardSequenceOfSeed5489) {
  // 5489 is the default seed of mt19937, and the literals tie the test to the published sequence
  // without going through the standard library's engine.
  seedRandom(5489);
  EXPECT_EQ(random32(), 3499211612u);
  EXPECT_EQ(random32(), 581869302u);
  EXPECT_EQ(random32(), 3890346734u);
}

TEST(SharedGenerator, MatchesTheStandardSequenceAcrossStateRegenerations) {
  // The state holds 624 words, so 2000 outputs run through three of its boundaries, after outputs
  // 624, 1248 and 1872.
  for (int seed : {1, 7, 4357, 2147483647}) {
    seedRandom(seed);
    EXPECT_EQ(sharedOutputs(2000), referenceOutputs(seed, 2000)) << seed;
  }
}

TEST(SharedGenerator, SeedZeroBehavesLikeTheDefaultSeed4357) {
  seedRandom(0);
  EXPECT_EQ(sharedOutputs(700), referenceOutputs(4357, 700));
}

TEST(SharedGenerator, RepeatedSeedRepeatsEveryKindOfDraw) {
  // The order of the pushes matters: each draw starts where the one before stopped, so a different
  // number of outputs consumed anywhere changes the later entries.
  auto draws = []() {
    std::vector<double> d;
    d.push_back(random32());
    d.push_back(uniformDraw());
    d.push_back(uniformOpenDraw());
    d.push_back(normalDraw());
    d.push_back(normalQuantile(uniformDraw()));
    return d;
  };
  seedRandom(7);
  const std::vector<double> first = draws();
  // Equality after reseeding also requires that nothing from the first round, such as a value kept
  // back by a draw, survives seedRandom.
  seedRandom(7);
  EXPECT_EQ(draws(), first);
  seedRandom(8);
  EXPECT_NE(draws(), first);
}

TEST(SharedGenerator, NegativeSeedTakesTheCalendarTime) {
  // The clock may move to the next second between the reading here and the one inside seedRandom,
  // so the outputs of either bracketing time are accepted.
  const std::time_t before = std::time(nullptr);
  seedRandom(-1);
  const std::uint32_t first = random32();
  const std::time_t after = std::time(nullptr);
  const bool matches = first == referenceOutputs(static_cast<std::uint32_t>(before), 1)[0] ||
                       first == referenceOutputs(static_cast<std::uint32_t>(after), 1)[0];
  EXPECT_TRUE(matches);
}

TEST(SeedInForce, IsTheSeedTheGeneratorWasGivenAndSaysWhetherTheClockGaveIt) {
  seedRandom(7);
  EXPECT_EQ(seedInForce().seed, 7u);
  EXPECT_FALSE(seedInForce().fromClock);
  // The record holds the seed after the replacement of 0, so it reads 4357 and not the argument.
  seedRandom(0);
  EXPECT_EQ(seedInForce().seed, 4357u);
  EXPECT_FALSE(seedInForce().fromClock);

  const std::time_t before = std::time(nullptr);
  seedRandom(-1);
  // Taken as a value before the generator is seeded again below, which changes the record in
  // force.
  const SeedInForce fromClock = seedInForce();
  const std::vector<std::uint32_t> drawn = sharedOutputs(5);
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(fromClock.fromClock);
  EXPECT_GE(fromClock.seed, static_cast<std::uint32_t>(before));
  EXPECT_LE(fromClock.seed, static_cast<std::uint32_t>(after));
  // The seed recorded repeats the draws of the clock's seed.
  seedRandom(static_cast<int>(fromClock.seed));
  EXPECT_EQ(sharedOutputs(5), drawn);
  EXPECT_FALSE(seedInForce().fromClock);
}

// Runs in a fresh process, so the generator is as built before main.
TEST(SharedGeneratorDeathTest, IsBuiltWithSeed4357) {
  // The threadsafe style starts the test program anew for the child. A plain fork would inherit a
  // generator already seeded and advanced by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint32_t> expected = referenceOutputs(4357, 3);
  // The draws happen in the child only. Success is exit code 3 rather than 0, so a child that ends
  // normally for some other reason does not pass; a mismatch gives 4.
  EXPECT_EXIT(std::exit(sharedOutputs(3) == expected && seedInForce().seed == 4357 &&
                                !seedInForce().fromClock
                            ? 3
                            : 4),
              ::testing::ExitedWithCode(3), "");
}

// ---------------------------------------------------------------------------
// Draws

TEST(UniformDraw, IsBuiltFromTwoOutputsWithTheLaterOneHigh) {
  seedRandom(12345);
  // Two outputs for each of the 1000 draws, and one more for the check of the position at the end.
  const std::vector<std::uint32_t> outputs = referenceOutputs(12345, 2001);
  for (int i = 0; i < 1000; i++) {
    const double u = uniformDraw();
    ASSERT_EQ(u, uniformFrom(outputs[2 * i], outputs[2 * i + 1])) << i;
    ASSERT_GE(u, 0.0);
    // This holds for the outputs of this seed; the largest pair of outputs rounds up to exactly 1,
    // as the rounding test below shows.
    ASSERT_LT(u, 1.0);
  }
  // Exactly two outputs per draw.
  EXPECT_EQ(random32(), outputs[2000]);
}

TEST(UniformOpenDraw, EqualsTheUniformDrawWhenThatIsNotZero) {
  seedRandom(99);
  ReferenceUniforms reference(99);
  // The reference makes no second try after a zero, so the two streams stay in step because none
  // of these 500 draws is zero.
  for (int i = 0; i < 500; i++) {
    const double u = uniformOpenDraw();
    ASSERT_EQ(u, reference.next());
    ASSERT_GT(u, 0.0);
  }
  EXPECT_EQ(random32(), reference.output());
}

TEST(NormalDraw, FollowsTheRatioOfUniformsMethod) {
  seedRandom(2024);
  ReferenceUniforms reference(2024);
  for (int i = 0; i < 2000; i++) {
    double u, v;
    // Each try takes two uniforms, hence four outputs, and a rejected try draws both afresh. The
    // number of outputs per normal draw therefore varies, and one different decision would shift
    // every later draw.
    for (;;) {
      u = reference.next();
      // The factor spreads v over about -0.8578 to 0.8578, symmetric about zero, which gives the
      // ratio v / u its sign.
      v = 1.715527769921413593 * (reference.next() - 0.5);
      const double x = u - 0.449871;
      const double y = std::fabs(v) + 0.386595;
      // The quadratic form spares most tries the logarithm: below 0.27597 the point is surely
      // accepted, above 0.27846 surely rejected. For u = 0.5 and v = 0, x is 0.050129, y is
      // 0.386595 and q about 0.027, so the draw is 0 at once.
      const double q = x * x + y * (0.196 * y - 0.25472 * x);
      if (q < 0.27597) break;
      if (q > 0.27846) continue;
      // The exact condition, needed only in the thin band between the two bounds. With z = v / u
      // it reads z * z <= -4 log(u).
      if (v * v <= -4 * u * u * std::log(u)) break;
    }
    const double draw = normalDraw();
    // The tolerance is absolute for small draws and relative for large ones, leaving room for
    // rounding in the last digits.
    ASSERT_NEAR(draw, v / u, 1e-12 * (1 + std::fabs(draw))) << i;
  }
  // Both streams consumed the same number of outputs.
  EXPECT_EQ(random32(), reference.output());
}

// ---------------------------------------------------------------------------
// Outputs drawn ahead

// What the generator gives next, one draw of each kind, as bits.
std::vector<std::uint64_t> nextDrawsOfEveryKind() {
  // The elements of a braced list are evaluated left to right, so the draws come in the order
  // written.
  std::vector<std::uint64_t> bits;
  for (double d : {static_cast<double>(random32()), uniformDraw(), uniformOpenDraw(), normalDraw(),
                   normalDraw()}) {
    std::uint64_t b;
    // Copying the bytes reads the representation without breaking the aliasing rules, and
    // comparing bits tells apart even 0 and -0.
    std::memcpy(&b, &d, sizeof b);
    bits.push_back(b);
  }
  return bits;
}

TEST(OutputsAhead, AreTheOutputsDrawnOneByOneAndLeaveTheGeneratorWhereTheyWould) {
  // Starting points on and around a regeneration of the state; counts below
  // and above the bulk pass, ending on and around regenerations, and across
  // many of them.
  for (int skip : {0, 1, 623, 624, 625, 1247, 5000}) {
    for (long long count : {0LL, 1LL, 7LL, 624LL, 4991LL, 4992LL, 4993LL, 6240LL, 6241LL,
                            static_cast<long long>(624 * 40 - 1), 200003LL}) {
      seedRandom(11);
      // Moves the start within the 624-word state: 623 leaves one word unused, 624 leaves none,
      // and 625 is one word into the next block.
      for (int k = 0; k < skip; k++) random32();
      const std::vector<std::uint32_t> expected = sharedOutputs(static_cast<int>(count));
      const std::vector<std::uint64_t> expectedNext = nextDrawsOfEveryKind();

      seedRandom(11);
      for (int k = 0; k < skip; k++) random32();
      // The extra last word is a guard that must keep its 12345. It also gives the count of 0 a
      // real buffer.
      std::vector<unsigned int> ahead(count + 1, 12345u);
      random32Into(ahead.data(), count);
      ASSERT_EQ(ahead.back(), 12345u) << "wrote past the end";
      ahead.pop_back();
      ASSERT_EQ(std::vector<std::uint32_t>(ahead.begin(), ahead.end()), expected)
          << "skip " << skip << ", count " << count;
      // Equal outputs alone would not show where the bulk call left the generator; the draws that
      // follow do.
      ASSERT_EQ(nextDrawsOfEveryKind(), expectedNext) << "skip " << skip << ", count " << count;
    }
  }
}

TEST(OutputsAhead, FollowTheStandardSequence) {
  seedRandom(4357);
  std::vector<unsigned int> ahead(100000);
  // 100000 is 160 blocks of 624 and 160 words more, so the call ends inside a block. The reference
  // has one further output for the check of the position.
  random32Into(ahead.data(), 100000);
  const std::vector<std::uint32_t> reference = referenceOutputs(4357, 100001);
  EXPECT_EQ(std::vector<std::uint32_t>(ahead.begin(), ahead.end()),
            std::vector<std::uint32_t>(reference.begin(), reference.end() - 1));
  EXPECT_EQ(random32(), reference.back());
}

TEST(UniformFromOutputs, IsTheUniformDrawOfTheSameTwoOutputs) {
  const int count = 300000;
  seedRandom(3);
  std::vector<double> drawn(count);
  for (double& u : drawn) u = uniformDraw();
  seedRandom(3);
  std::vector<unsigned int> outputs(2 * count);
  random32Into(outputs.data(), 2 * count);
  for (int i = 0; i < count; i++) {
    const double u = uniformFromOutputs(outputs[2 * i], outputs[2 * i + 1]);
    // The same seed feeds both sides, so pair 2i, 2i + 1 belongs to draw i, and the bytes must
    // agree, not just the values within a tolerance.
    ASSERT_EQ(std::memcmp(&u, &drawn[i], sizeof u), 0) << i;
  }
}

TEST(UniformFromOutputs, RoundsTheExactSumOnceToNearestEven) {
  // (first, second): zero, the smallest, exact values, the ties between two
  // doubles (low 11 bits 0x400 above 2^63) both ways, just off a tie, and
  // the largest, which rounds up to 1.
  const std::uint32_t cases[][2] = {{0u, 0u},
                                    {1u, 0u},
                                    {0xffffffffu, 0u},
                                    {0u, 1u},
                                    {0x400u, 1u << 31},
                                    {0xc00u, 1u << 31},
                                    {0x401u, 1u << 31},
                                    {0x3ffu, 1u << 31},
                                    {0x200u, 1u << 30},
                                    {0x600u, 1u << 30},
                                    {0xfffff800u, 0xffffffffu},
                                    {0xfffffbffu, 0xffffffffu},
                                    {0xfffffc00u, 0xffffffffu},
                                    {0xffffffffu, 0xffffffffu}};
  for (const auto& c : cases) {
    const double u = uniformFromOutputs(c[0], c[1]);
    // The reference rounds its 64-bit integer once, so a conversion that rounds the two halves
    // separately would differ near the ties.
    const double exact = uniformFrom(c[0], c[1]);
    EXPECT_EQ(std::memcmp(&u, &exact, sizeof u), 0) << std::hex << c[0] << " " << c[1];
  }
  EXPECT_EQ(uniformFromOutputs(0xffffffffu, 0xffffffffu), 1.0);
  // From 2^63 up, doubles lie 2048 apart, so 0x400 = 1024 is exactly half a step. The tie goes to
  // the even neighbour, here down to 2^63, hence 0.5.
  EXPECT_EQ(uniformFromOutputs(0x400u, 1u << 31), 0.5);
  // 0xc00 = 3072 lies midway between 2048 and 4096. The even neighbour is now the upper one, and
  // 4096 * 2^-64 is 2^-52.
  EXPECT_EQ(uniformFromOutputs(0xc00u, 1u << 31), 0.5 + std::ldexp(1.0, -52));
}

// ---------------------------------------------------------------------------
// Standard-normal helpers

TEST(NormalQuantile, KnownValues) {
  // The ends are finite because the argument is clamped, and unequal because doubles reach much
  // closer to 0 than to 1: the tail is 1e-307 below but about 1.1e-16 above.
  struct Case {
    double p;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {0.975, 1.960395, 5e-7}, {0.025, -1.960395, 5e-7}, {0.9, 1.281729, 5e-7},
      {0.5, 1.01e-7, 0.01e-7}, {0.0, -37.4797, 5e-5},    {1.0, 8.2091, 5e-5},
  };
  for (const Case& c : cases) EXPECT_NEAR(normalQuantile(c.p), c.expected, c.tolerance) << c.p;
  EXPECT_GT(normalQuantile(0.5), 0.0);
}

TEST(NormalQuantile, ClampsOutsideItsRange) {
  EXPECT_EQ(normalQuantile(-3), normalQuantile(0));
  EXPECT_EQ(normalQuantile(1e-320), normalQuantile(0));
  EXPECT_EQ(normalQuantile(1e-307), normalQuantile(0));
  EXPECT_EQ(normalQuantile(2), normalQuantile(1));
  // The largest double below 1 already gives the value at 1, so no argument yields a larger
  // quantile.
  EXPECT_EQ(normalQuantile(std::nextafter(1.0, 0.0)), normalQuantile(1));
  EXPECT_LT(normalQuantile(1e-300), 0.0);
}

TEST(NormalQuantile, IsWithinTheApproximationErrorOfTheExactQuantile) {
  const boost::math::normal_distribution<double> normal;
  // Lies below every quantile the function can give, so the first comparison holds.
  double previous = -1e300;
  for (int i = 1; i < 10000; i++) {
    const double p = i / 10000.0;
    const double x = normalQuantile(p);
    ASSERT_NEAR(x, boost::math::quantile(normal, p), 4.5e-4) << p;
    // The approximation steps back from about 1e-7 to -1e-7 just above 0.5. The grid does not see
    // it, since a step of 1e-4 in p moves the quantile there by about 2.5e-4.
    ASSERT_GT(x, previous) << p;
    previous = x;
  }
  for (double p : {1e-300, 1e-100, 1e-20, 1e-10, 1e-6})
    EXPECT_NEAR(normalQuantile(p), boost::math::quantile(normal, p), 4.5e-4) << p;
  // Stops at 1e-15 because 1 - 1e-20 is exactly 1 as a double. Both sides get the same rounded 1 -
  // p, so its rounding does not count as error.
  for (double p : {1e-15, 1e-10, 1e-6})
    EXPECT_NEAR(normalQuantile(1 - p), boost::math::quantile(normal, 1 - p), 4.5e-4) << p;
}

TEST(DiscretisedNormal, KnownValuesBeforeShuffling) {
  Vector one(1);
  discretisedNormal(one, false);
  EXPECT_EQ(one(0), 0.0);

  Vector two(2);
  discretisedNormal(two, false);
  // The density constant 0.398942280407134 is 5.7e-12 off 1 over the square root of 2 pi.
  EXPECT_NEAR(two(0), -std::sqrt(2 / M_PI), 1e-10);
  EXPECT_NEAR(two(1), std::sqrt(2 / M_PI), 1e-10);
  EXPECT_NEAR(two(1), 0.797885, 1e-6);

  Vector four(4);
  discretisedNormal(four, false);
  // These follow the approximate quantiles at the cell boundaries; exact ones would give about
  // 1.27111 for the outer cells.
  const double expected[] = {-1.271364, -0.324405, 0.324405, 1.271364};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(four(i), expected[i], 1e-6) << i;
}

TEST(DiscretisedNormal, CellMeansAscendAndSumToZero) {
  Vector v(1000);
  discretisedNormal(v, false);
  double sum = 0;
  for (int i = 0; i < 1000; i++) {
    sum += v(i);
    if (i > 0) {
      ASSERT_LT(v(i - 1), v(i)) << i;
    }
  }
  // The sum telescopes: the density at each inner boundary is subtracted in one cell and added in
  // the next, and the densities at the outer ends vanish.
  EXPECT_NEAR(sum, 0.0, 1e-10);
  // The mean square falls a little short of 1, because averaging within a cell drops the spread
  // inside it.
  EXPECT_NEAR(blitz::sum(v * v) / 1000, 1.0, 0.01);
}

TEST(DiscretisedNormal, OverwritesSharedStorageAndKeepsTheSize) {
  Matrix scen(2, 4);
  scen = 9;
  // A blitz slice shares the matrix's storage, so the values must arrive in row 1 of scen while
  // row 0 keeps its 9s.
  Vector row = scen(1, blitz::Range::all());
  discretisedNormal(row, false);
  EXPECT_EQ(row.size(), 4);
  EXPECT_EQ(scen(0, 0), 9);
  EXPECT_NEAR(scen(1, 3), 1.271364, 1e-6);
}

TEST(DiscretisedNormal, EmptyVectorDrawsNothing) {
  seedRandom(5);
  Vector empty;
  discretisedNormal(empty, true);
  EXPECT_EQ(empty.size(), 0);
  // The first output of the seed is still to come, so the empty shuffle took none.
  EXPECT_EQ(random32(), referenceOutputs(5, 1)[0]);
}

TEST(DiscretisedNormal, ShuffleIsAForwardFisherYatesPermutationFixedBySeed) {
  const int n = 50;
  Vector sorted(n);
  discretisedNormal(sorted, false);

  // The expected permutation, from the reference outputs of the same seed.
  ReferenceUniforms reference(31);
  std::vector<double> expected(sorted.begin(), sorted.end());
  for (int j = 0; j < n; j++) {
    // Picks l from j to n - 1. For j = 48 and a uniform of 0.7, 2 * 0.7 truncates to 1 and l is
    // 49.
    int l = j + static_cast<int>((n - j) * reference.next());
    // A uniform can round up to 1, which would make l equal to n, one past the end.
    if (l > n - 1) l = n - 1;
    std::swap(expected[j], expected[l]);
  }

  seedRandom(31);
  Vector shuffled(n);
  discretisedNormal(shuffled, true);
  EXPECT_EQ(std::vector<double>(shuffled.begin(), shuffled.end()), expected);
  // The last element can only swap with itself but still takes its uniform, hence 2n and not 2(n -
  // 1).
  EXPECT_EQ(random32(), reference.output());  // exactly 2n outputs

  // Sorting must give back the original cells exactly, since a shuffle moves values without
  // recomputing them.
  std::vector<double> values(shuffled.begin(), shuffled.end());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, std::vector<double>(sorted.begin(), sorted.end()));

  seedRandom(31);
  Vector again(n);
  discretisedNormal(again, true);
  EXPECT_TRUE(blitz::all(again == shuffled));
  seedRandom(32);
  discretisedNormal(again, true);
  EXPECT_FALSE(blitz::all(again == shuffled));
}

// Sizes whose draws come one by one and in the bulk pass; a row of a matrix
// and a column (elements apart in memory); the shuffle with its draws given.
TEST(ShuffleValues, IsTheForwardFisherYatesOfTheDrawsAtEverySize) {
  // Each element takes two outputs, so 2495 and 2496 need 4990 and 4992, the latter being eight
  // full blocks of 624.
  for (int n : {1, 2, 50, 2495, 2496, 3000, 70001}) {
    ReferenceUniforms reference(77);
    std::vector<double> expected(n);
    // Each value is its own starting index, so the result spells out the permutation and a lost or
    // repeated element shows.
    for (int i = 0; i < n; i++) expected[i] = i;
    for (int j = 0; j < n; j++) {
      int l = j + static_cast<int>((n - j) * reference.next());
      if (l > n - 1) l = n - 1;
      std::swap(expected[j], expected[l]);
    }
    const std::uint32_t nextOutput = reference.output();

    Matrix m(n, 3);
    // -1 is not among the shuffled values, so a write that strays into a neighbouring column is
    // seen below.
    m = -1;
    Vector column = m(blitz::Range::all(), 1);
    Vector row(n);
    for (int i = 0; i < n; i++) column(i) = row(i) = i;
    seedRandom(77);
    shuffleValues(row);
    EXPECT_EQ(std::vector<double>(row.begin(), row.end()), expected) << n;
    EXPECT_EQ(random32(), nextOutput) << n;
    seedRandom(77);
    shuffleValues(column);
    EXPECT_EQ(std::vector<double>(column.begin(), column.end()), expected) << n;
    EXPECT_EQ(random32(), nextOutput) << n;
    EXPECT_TRUE(blitz::all(m(blitz::Range::all(), 0) == -1)) << n;
    EXPECT_TRUE(blitz::all(m(blitz::Range::all(), 2) == -1)) << n;

    seedRandom(77);
    std::vector<unsigned int> outputs(2 * n);
    random32Into(outputs.data(), 2 * n);
    std::vector<double> given(n);
    for (int i = 0; i < n; i++) given[i] = i;
    // The outputs are drawn beforehand, two per element in drawing order. The position check after
    // it shows that the shuffle itself takes nothing more from the generator.
    shuffleWithOutputs(given.data(), n, outputs.data());
    EXPECT_EQ(given, expected) << n;
    EXPECT_EQ(random32(), nextOutput) << n;
  }
}

}  // namespace
