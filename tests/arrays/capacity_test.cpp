// The capacity rules at the edges that arrays of two gigabytes would need to
// reach through the module: the block-size limit, the ceiling, the step limit
// and the percentage rule's double arithmetic, with 32-bit extremes.
#include "arrays/capacity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qdmm::arrays {
namespace {

constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinInt32 = std::numeric_limits<int32_t>::min();

TEST(PercentagePass, RoundsUpOnlyAFractionalResult) {
  EXPECT_EQ(percentagePass(10, -50), 15);  // 1500 * 0.01 is 15 exactly in double
  EXPECT_EQ(percentagePass(15, -50), 23);
  EXPECT_EQ(percentagePass(23, -50), 35);
  EXPECT_EQ(percentagePass(35, -50), 53);
  EXPECT_EQ(percentagePass(100, -1), 101);
  EXPECT_EQ(percentagePass(1, -1), 2);
  EXPECT_EQ(percentagePass(0, -50), 0);
  EXPECT_EQ(percentagePass(200, -50), 300);  // 30000 * 0.01: no fraction, no rounding up
  EXPECT_EQ(percentagePass(201, -50), 302);  // 301.5
}

TEST(PercentagePass, TakesTheMostNegativeGrowthWithoutWrapping) {
  // p = 2^31: one pass multiplies by about 2^31 / 100.
  EXPECT_EQ(percentagePass(100, kMinInt32), 2147483748.0);
}

TEST(CreationCapacity, ComesFromTheStepOrTheCount) {
  EXPECT_EQ(creationCapacity(kMaxInt32, kMaxInt32), kMaxInt32);
  // Count and step at the top of 32 bits: rounded up past 2^31 without wrap.
  EXPECT_EQ(creationCapacity(kMaxInt32, kMaxInt32 - 1), 2 * int64_t{kMaxInt32 - 1});
  EXPECT_EQ(creationCapacity(0, kMinInt32), 1);
  EXPECT_EQ(creationCapacity(kMaxInt32, 0), kMaxInt32);
}

struct LimitCase {
  int64_t capacity;
  int32_t elementSize;
  int64_t limited;
};

TEST(LimitToBlockSize, CutsOnlyCapacitiesWhoseBlockIsTooLarge) {
  const LimitCase cases[] = {
      {7, 0x10000000, 7},                  // 0x70000018 bytes: within
      {8, 0x10000000, 7},                  // 0x80000018: cut to floor(0x7FFFFFCF / 2^28)
      {(0x7FFFFFE0 - 24) / 4, 4, (0x7FFFFFE0 - 24) / 4},  // exactly at the limit after rounding
      {(0x7FFFFFE0 - 24) / 4 + 1, 4, 0x7FFFFFCF / 4},
      {0x7FFFFFC8, 1, 0x7FFFFFC8},         // + 24 = 0x7FFFFFE0
      // + 24 = 0x7FFFFFE1, rounded 0x7FFFFFE8 > limit: the cut value is
      // 0x7FFFFFCF, a little above what was asked for.
      {0x7FFFFFC9, 1, 0x7FFFFFCF},
      {2 * int64_t{kMaxInt32}, kMaxInt32, 0},  // product far beyond 32 bits
      {int64_t{1} << 33, 1, 0x7FFFFFCF},
      {1, kMaxInt32, 0},                   // not even one element fits
  };
  for (const LimitCase& c : cases) {
    EXPECT_EQ(limitToBlockSize(c.capacity, c.elementSize), c.limited)
        << "capacity " << c.capacity << " element size " << c.elementSize;
  }
}

TEST(GrownCapacity, PercentageRunsPassesThenCutsToTheCeiling) {
  EXPECT_EQ(grownCapacity(10, 40, -50, 4), 53);
  EXPECT_EQ(grownCapacity(10, 11, -50, 4), 15);
  // The capacity 0 of an empty copy counts as 1 before the first pass.
  EXPECT_EQ(grownCapacity(0, 1, -50, 4), 2);
  EXPECT_EQ(grownCapacity(0, 3, -50, 4), 3);
  // A pass past 0x7FFFFFFF is cut to it, then to the block-size limit.
  EXPECT_EQ(grownCapacity(0x40000000, 0x40000001, -100, 1), 0x7FFFFFCF);
  // The most negative growth: one pass of about 2^31 / 100 times, within the ceiling.
  EXPECT_EQ(grownCapacity(2, 3, kMinInt32, 1), 42949675);
  EXPECT_EQ(grownCapacity(1000, 1001, kMinInt32, 1000), 0x7FFFFFCF / 1000);
}

TEST(GrownCapacity, StepRoundsUpAndZeroGrowsToTheNewCount) {
  EXPECT_EQ(grownCapacity(8, 9, 16, 4), 16);
  EXPECT_EQ(grownCapacity(3200, 3300, 103, 4), 3399);
  EXPECT_EQ(grownCapacity(7, 12, 0, 4), 12);
  // count + n beyond 2^31 is cut to the ceiling, and so to the limit for
  // element size 1; the caller finds the count above it: an overflow.
  EXPECT_EQ(grownCapacity(kMaxInt32, int64_t{kMaxInt32} * 2, kMaxInt32, 1), 0x7FFFFFCF);
  EXPECT_EQ(grownCapacity(10, 0x7FFFFFFF, 1, 2), 0x7FFFFFCF / 2);
}

TEST(AdaptedStep, DoublesOrFollowsTheNewCountWithinTheStepLimit) {
  EXPECT_EQ(adaptedStep(8, 1, 8, 4), 16);
  EXPECT_EQ(adaptedStep(3200, 100, 1, 4), 103);
  EXPECT_EQ(adaptedStep(7, 1, 0, 4), 1);
  // 2 * growth beyond 32 bits, lowered to the bound floor(0x7FFFFFCB / 1) - count.
  EXPECT_EQ(adaptedStep(10, 1, kMaxInt32, 1), 0x7FFFFFCB - 10);
  // At the bound no step is left: an overflow for the caller.
  EXPECT_EQ(adaptedStep(0x7FFFFFCB / 4, 1, 8, 4), 0);
  // The block-size limit allows up to floor(0x7FFFFFCF / e), four bytes more
  // than the step limit: a full array there has a negative room.
  EXPECT_EQ(adaptedStep(1, 1, 0, 0x7FFFFFCF), -1);
}

struct ShrinkCase {
  int64_t count, capacity;
  int32_t growth;
  std::optional<int64_t> target;
};

TEST(ShrunkCapacity, KeepsOneStepOrOnePassOfSpareRoom) {
  const ShrinkCase cases[] = {
      {10, 53, -50, 15}, {10, 23, -50, std::nullopt}, {10, 24, -50, 15},
      {0, 53, -50, std::nullopt}, {10, 20, 4, 16},   {10, 17, 4, std::nullopt},
      {0, 20, 4, 8},     {12, 100, 0, std::nullopt},  // growth 0: never shrinks
      {kMaxInt32 - 1, kMaxInt32, kMinInt32, std::nullopt},
      {1, kMaxInt32, kMaxInt32 / 2 + 1, std::nullopt},  // 2 steps = 2^31 > capacity - count
      {1, kMaxInt32, kMaxInt32 / 2, kMaxInt32 - 1},       // 2 steps fit exactly
  };
  for (const ShrinkCase& c : cases) {
    EXPECT_EQ(shrunkCapacity(c.count, c.capacity, c.growth), c.target)
        << "count " << c.count << " capacity " << c.capacity << " growth " << c.growth;
  }
}

}  // namespace
}  // namespace qdmm::arrays
