// The pure size rules of the block format and the settings, sent through
// their whole small domains and the edges of their large ones. Each expected
// value is worked out here from the rule as the format states it, never with
// the module's own helpers:
//   required block size = max(n + overhead, zone minimum), rounded up to a
//     multiple of 32 (overhead 24 for a workspace block, 32 for a global one),
//     in 64 bits: a request near 4 GB must not wrap into a small block;
//   block limit         = chunk size - 16 (the two sentinels), 0 when the
//     chunk cannot hold its sentinels;
//   chunk-size rounding = the smallest value not below v that is 16 more than
//     a multiple of 32, kept to 32 bits (so it wraps just below 4 GB).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "block/block.h"
#include "config/settings.h"

namespace {

using qdmm::block::Layout;

struct Owner {
  const char* name;
  Layout layout;       // the module's constant
  uint64_t overhead;   // what it must mean: head tag + header (+ owner words) + tail tag
};
const Owner kOwners[] = {
    {"workspace", qdmm::block::kWorkspaceLayout, 8 + 8 + 8},
    {"global", qdmm::block::kGlobalLayout, 8 + 16 + 8},
};

// Zone minimums: 32 for zones 2-4, and the node blocks of FSBTREESIZE(100, 40)
// (160 and 96) and of a 4000-byte node (4032).
const uint32_t kMinimums[] = {32, 96, 160, 4032};

// Ceiling to a multiple of 32 by division, the way a reader would check it.
uint64_t expectedRequired(uint64_t n, uint64_t overhead, uint64_t minimum) {
  uint64_t need = n + overhead;
  if (minimum > need) need = minimum;
  return (need + 31) / 32 * 32;
}

// Compares every n in [first, last] and reports the first difference only,
// so that a broken rule shows one line rather than thousands.
void expectRequiredOver(uint64_t first, uint64_t last, const Owner& o, uint32_t minimum) {
  for (uint64_t n = first; n <= last; ++n) {
    const uint64_t got = qdmm::block::requiredSize(n, o.layout, minimum);
    const uint64_t want = expectedRequired(n, o.overhead, minimum);
    if (got != want) {
      ADD_FAILURE() << o.name << " n=" << n << " minimum=" << minimum << ": " << got << ", expected " << want;
      return;
    }
  }
}

TEST(RequiredBlockSize, EveryRequestUpTo8192InBothLayoutsAndEveryZoneMinimum) {
  for (const Owner& o : kOwners)
    for (uint32_t minimum : kMinimums) expectRequiredOver(0, 8192, o, minimum);
}

TEST(RequiredBlockSize, LiteralSizesAtTheRoundingAndMinimumEdges) {
  struct Case {
    uint64_t n;
    bool global;
    uint32_t minimum;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, false, 32, 32},       {1, false, 32, 32},     {8, false, 32, 32},     {9, false, 32, 64},
      {40, false, 32, 64},      {41, false, 32, 96},    {0, true, 32, 32},      {1, true, 32, 64},
      {9, true, 32, 64},        {32, true, 32, 64},     {33, true, 32, 96},     {128, true, 160, 160},
      {129, true, 160, 192},    {136, false, 160, 160}, {137, false, 160, 192}, {0, false, 4032, 4032},
      {4008, false, 4032, 4032}, {4009, false, 4032, 4064},
      // The largest blocks a Perm chunk holds (blockLimit 262144), and one byte more.
      {262120, false, 32, 262144}, {262121, false, 32, 262176}, {262112, true, 32, 262144},
      {262113, true, 32, 262176},
      // Around the largest request FSGET takes (0x7FFFFFFF): the block sizes a
      // sizeWord can hold end at 0x7FFFFFE0.
      {0x7FFFFFC8u, false, 32, 0x7FFFFFE0u}, {0x7FFFFFC9u, false, 32, 0x80000000u},
      {0x7FFFFFC0u, true, 32, 0x7FFFFFE0u},  {0x7FFFFFC1u, true, 32, 0x80000000u},
      {0x7FFFFFFFu, false, 32, 0x80000020u}, {0x7FFFFFFFu, true, 32, 0x80000020u},
      {0x80000000u, true, 32, 0x80000020u},
      // 32-bit requests near 4 GB: 64-bit results, no wrap to a small block.
      {0xFFFFFFE0u, false, 32, 0x100000000u}, {0xFFFFFFFFu, false, 32, 0x100000020u},
      {0xFFFFFFFFu, true, 32, 0x100000020u},  {0xFFFFFFFFu, true, 160, 0x100000020u},
  };
  for (const Case& c : cases) {
    const Layout layout = c.global ? qdmm::block::kGlobalLayout : qdmm::block::kWorkspaceLayout;
    EXPECT_EQ(qdmm::block::requiredSize(c.n, layout, c.minimum), c.expected)
        << (c.global ? "global" : "workspace") << " n=" << c.n << " minimum=" << c.minimum;
  }
}

TEST(RequiredBlockSize, EveryRequestAroundTheLargestRequestAndAround4GB) {
  for (const Owner& o : kOwners) {
    for (uint32_t minimum : kMinimums) {
      expectRequiredOver(0x7FFFF000u, 0x80001000u, o, minimum);
      expectRequiredOver(0xFFFFF000u, 0xFFFFFFFFu, o, minimum);
    }
  }
}

uint32_t expectedBlockLimit(uint64_t chunkSize) { return chunkSize > 16 ? static_cast<uint32_t>(chunkSize - 16) : 0; }

TEST(BlockLimit, EveryChunkSizeUpTo8192AndTheTopOfTheRange) {
  EXPECT_EQ(qdmm::block::blockLimitOf(262160), 262144u);
  EXPECT_EQ(qdmm::block::blockLimitOf(160016), 160000u);
  EXPECT_EQ(qdmm::block::blockLimitOf(9616), 9600u);
  EXPECT_EQ(qdmm::block::blockLimitOf(48), 32u);
  EXPECT_EQ(qdmm::block::blockLimitOf(16), 0u);
  EXPECT_EQ(qdmm::block::blockLimitOf(0), 0u);
  const auto over = [](uint64_t first, uint64_t last) {
    for (uint64_t c = first; c <= last; ++c) {
      const uint32_t got = qdmm::block::blockLimitOf(static_cast<uint32_t>(c));
      if (got != expectedBlockLimit(c)) {
        ADD_FAILURE() << "chunk size " << c << ": " << got << ", expected " << expectedBlockLimit(c);
        return;
      }
    }
  };
  over(0, 8192);
  over(0xFFFFF000u, 0xFFFFFFFFu);
}

// The smallest x >= v with x mod 32 == 16, found in 64 bits and then kept to
// the 32 bits the setting has.
uint32_t expectedChunkSize(uint64_t v) {
  uint64_t x = v;
  while (x % 32 != 16) ++x;
  return static_cast<uint32_t>(x);
}

TEST(ChunkSizeRounding, EveryValueUpTo8192AndEveryValueNearTheWrap) {
  struct Case {
    uint32_t value;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 16},          {15, 16},         {16, 16},         {17, 48},
      {48, 48},         {49, 80},         {100000, 100016}, {262144, 262160},
      {262160, 262160}, {262161, 262192},
      {0xFFFFFFD0u, 0xFFFFFFD0u}, {0xFFFFFFD1u, 0xFFFFFFF0u}, {0xFFFFFFF0u, 0xFFFFFFF0u},
      // Above the last value that is 16 over a multiple of 32, the 32-bit sum
      // wraps: the setting layer raises the 16 to its smallest chunk.
      {0xFFFFFFF1u, 16}, {0xFFFFFFF8u, 16}, {0xFFFFFFFFu, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(qdmm::roundChunkSize(c.value), c.expected) << "value " << c.value;

  const auto over = [](uint64_t first, uint64_t last) {
    for (uint64_t v = first; v <= last; ++v) {
      const uint32_t got = qdmm::roundChunkSize(static_cast<uint32_t>(v));
      if (got != expectedChunkSize(v)) {
        ADD_FAILURE() << "value " << v << ": " << got << ", expected " << expectedChunkSize(v);
        return;
      }
    }
  };
  over(0, 8192);
  over(0xFFFF0000u, 0xFFFFFFFFu);
}

}  // namespace
