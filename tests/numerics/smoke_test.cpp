/*
 * Checks that a seeded generator gives three known outputs of the standard sequence.
 */
#include <gtest/gtest.h>

#include "numerics/functions.hpp"

TEST(SharedGenerator, FollowsTheStandardSequenceOfSeed5489) {
  seedRandom(5489);
  EXPECT_EQ(random32(), 3499211612u);
  EXPECT_EQ(random32(), 581869302u);
  EXPECT_EQ(random32(), 3890346734u);
}
