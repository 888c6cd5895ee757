// The size census: its table and bitmaps against a plain map of sizes to
// counts on random changes, and a workspace's census in the module: made by
// a walk at length, answering the walk's block, given up without loss when
// its memory cannot be had, and a size it names that the list lacks
// reported as damage.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <vector>

#include "block/block.h"
#include "qdhost/signal.h"
#include "qdos/qdos.h"
#include "spread_list.h"
#include "store/size_census.h"
#include "support/index_policy.h"

namespace qdmm::test {
namespace {

using namespace block;

// --- the structure against a map -----------------------------------------------

// The smallest size >= need in the map, or 0.
uint32_t oracleAtLeast(const std::map<uint32_t, uint32_t>& m, uint32_t need) {
  auto it = m.lower_bound(need);
  return it == m.end() ? 0 : it->first;
}

TEST(SizeCensusTest, AnswersAsAMapOfSizesOnRandomChanges) {
  // Limits that give one bitmap word, several, and a second summary word;
  // chunk bytes that keep a table and make it grow, that turn it into
  // counts on the way, or that start with counts (a class of few sizes, or
  // of large chunks).
  struct Case {
    uint32_t limit;
    uint64_t firstBytes;
    uint32_t spread;   // sizes drawn from 32 .. spread * 32
    bool startsWithCounts;
    bool endsWithCounts;
  };
  for (const Case& k : {Case{2016, 4096, 63, true, true}, Case{262144, 262144, 8192, false, true},
                        Case{4u << 20, 1u << 20, 300, false, true}, Case{64u << 20, 1u << 20, 300, false, false},
                        Case{262144, 1 << 20, 40, false, true},
                        Case{262144, 128 << 20, 8192, true, true}}) {
    SCOPED_TRACE(testing::Message() << k.limit << " " << k.firstBytes);
    census::Census c{};
    ASSERT_TRUE(census::make(c, k.limit, k.firstBytes));
    EXPECT_EQ(census::keepsCounts(c), k.startsWithCounts);
    std::map<uint32_t, uint32_t> oracle;
    std::vector<uint32_t> members;  // sizes, one entry per member
    std::mt19937 rng(k.limit + k.spread);
    uint64_t bytes = k.firstBytes;
    for (int op = 0; op < 20000 && !HasFailure(); ++op) {
      const unsigned what = rng() % 16;
      if (what == 0) {
        // A chunk arrives: the table may grow, and keeps every count.
        bytes += 262144;
        ASSERT_TRUE(census::fit(c, bytes));
      } else if (what < 9 || members.empty()) {
        // Keep within what the chunk bytes allow: the table is sized for
        // sqrt(B / 16) distinct sizes.
        const uint32_t size = 32 * (1 + rng() % std::min<uint32_t>(k.spread, k.limit / 32));
        if (oracle.count(size) == 0 && 16.0 * (oracle.size() + 1) * (oracle.size() + 2) > bytes) continue;
        ASSERT_TRUE(census::add(c, size));
        ++oracle[size];
        members.push_back(size);
      } else {
        const size_t i = rng() % members.size();
        const uint32_t size = members[i];
        members[i] = members.back();
        members.pop_back();
        ASSERT_TRUE(census::remove(c, size));
        if (--oracle[size] == 0) oracle.erase(size);
      }
      const uint32_t need = 32 * (1 + rng() % (k.spread + 2));
      ASSERT_EQ(census::atLeast(c, need), oracleAtLeast(oracle, need)) << "need " << need << " op " << op;
      const uint32_t probe = 32 * (1 + rng() % k.spread);
      ASSERT_EQ(census::countOf(c, probe), oracle.count(probe) ? oracle[probe] : 0u) << "size " << probe;
      ASSERT_EQ(c.distinct, oracle.size());
    }
    // Every size the map holds is found, and nothing above the largest.
    for (const auto& [size, n] : oracle) EXPECT_EQ(census::countOf(c, size), n);
    if (!oracle.empty()) {
      EXPECT_EQ(census::atLeast(c, oracle.rbegin()->first + 32), 0u);
    }
    EXPECT_EQ(census::keepsCounts(c), k.endsWithCounts);
    census::destroy(c);
  }
}

TEST(SizeCensusTest, RefusesWhatOnlyDamageBrings) {
  census::Census c{};
  ASSERT_TRUE(census::make(c, 2016, 0));  // the least table: 16 slots, at most 8 sizes
  EXPECT_FALSE(census::remove(c, 64)) << "a size with no member";
  for (uint32_t g = 1; g <= 8; ++g) ASSERT_TRUE(census::add(c, 32 * g));
  EXPECT_FALSE(census::add(c, 32 * 9)) << "more distinct sizes than the table is sized for";
  EXPECT_FALSE(census::add(c, 2048)) << "a size above the class's limit";
  EXPECT_EQ(census::atLeast(c, 32 * 9), 0u);
  EXPECT_EQ(census::atLeast(c, 1), 32u);
  census::destroy(c);

  ASSERT_TRUE(census::make(c, 262144, 128 << 20));
  ASSERT_TRUE(census::keepsCounts(c)) << "chunks this large keep counts";
  EXPECT_FALSE(census::remove(c, 64)) << "a size with no member, kept as counts";
  EXPECT_FALSE(census::add(c, 262144 + 32)) << "a size above the class's limit, kept as counts";
  EXPECT_FALSE(census::add(c, 0));
  ASSERT_TRUE(census::add(c, 64));
  EXPECT_TRUE(census::remove(c, 64));
  EXPECT_FALSE(census::remove(c, 64)) << "its only member is gone";
  EXPECT_EQ(c.distinct, 0u);
  census::destroy(c);
}

// The side storage stays within what docs/internals.md states for the
// default 256 KiB chunks (blockLimit 262,144): 2 % of one chunk, counts from
// 9 chunks on and then at most 1.45 %.
TEST(SizeCensusTest, SideStorageStaysWithinItsStatedBound) {
  constexpr uint32_t kChunk = 262160, kLimit = kChunk - 16;
  for (uint64_t n = 1; n <= 256; ++n) {
    SCOPED_TRACE(n);
    const uint64_t bytes = census::bytesFor(kLimit, n * kChunk);
    EXPECT_LE(bytes * 1000, n * kChunk * (n < 9 ? 20 : 14.5)) << bytes << " bytes";
    census::Census c{};
    ASSERT_TRUE(census::make(c, kLimit, n * kChunk));
    EXPECT_EQ(census::bytes(c), bytes);
    EXPECT_EQ(census::keepsCounts(c), n >= 9);
    census::destroy(c);
  }
}

// --- a workspace's census ------------------------------------------------------------

class WorkspaceCensusTest : public SpreadListFixture {
 protected:
  bool counted() { return index() != nullptr && sizeindex::counted(*index(), cls_); }
};

TEST_F(WorkspaceCensusTest, AWalkAtLengthStartsTheCensusWhichAnswersTheWalksBlock) {
  spreadFreeBlocks(300);
  // Building the list searched only short walks (each block came from the
  // end of the one free block): no census yet.
  ASSERT_FALSE(counted());
  probe();
  ASSERT_TRUE(counted()) << "a walk past " << sizeindex::g_policy.censusFrom << " members counts the sizes";
  EXPECT_FALSE(sizeindex::kept(*index(), cls_)) << "the tree is not built for guided walks";
  for (int i = 0; i < 50 && !HasFailure(); ++i) probe();
  // Releasing the separators merges the free blocks: the census follows
  // every merge (the checker compares it with the list after each).
  while (!held_.empty() && !HasFailure()) {
    fs()->FSRLS(h_, held_.back());
    held_.pop_back();
    if (held_.size() % 37 == 0) {
      EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
    }
  }
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
}

TEST_F(WorkspaceCensusTest, ACensusThatCannotBeHadLeavesTheClassWalkingAndLosesNothing) {
  spreadFreeBlocks(300);
  const uint64_t heapBlocks = qdosLiveHeapBlocks();
  qdosSetHeapBudget(0);
  for (int i = 0; i < 5 && !HasFailure(); ++i) probe();
  EXPECT_EQ(index(), nullptr) << "no heap: not even the index is made";
  EXPECT_EQ(qdosLiveHeapBlocks(), heapBlocks);
  // The index can be had but not its census.
  qdosSetHeapBudget(1);
  probe();
  ASSERT_NE(index(), nullptr);
  EXPECT_FALSE(counted());
  EXPECT_EQ(qdosLiveHeapBlocks(), heapBlocks + 1) << "a refused census keeps none of its memory";
  qdosSetHeapBudget(-1);
  probe();
  EXPECT_TRUE(counted()) << "the class counts once the memory is there";
}

TEST_F(WorkspaceCensusTest, AChunkTheCensusCannotGrowForDropsItAndTheCallStillSucceeds) {
  spreadFreeBlocks(300);
  probe();
  ASSERT_TRUE(counted());
  const uint32_t slots = index()->census[cls_].capacity;
  // Chunks keep arriving while the heap refuses: once the class's bytes
  // call for a larger table, the census is dropped, not the chunk.
  qdosSetHeapBudget(0);
  const uint32_t big = blockLimitOfClass(cls_) - 4096;
  for (int i = 0; i < 64 && counted() && !HasFailure(); ++i) {
    void* b = fs()->FSGET(h_, big, 1, kZone);
    ASSERT_NE(b, nullptr) << "chunk " << i;
    held_.push_back(b);
  }
  qdosSetHeapBudget(-1);
  EXPECT_FALSE(counted()) << "the table of " << slots << " slots never had to grow";
  EXPECT_EQ(index()->census[cls_].level0, nullptr);
  probe();
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
}

TEST_F(WorkspaceCensusTest, ASizeTheCensusNamesButTheListLacksIsDamage) {
  if (QDMM_CHECKING >= 2) GTEST_SKIP() << "the checker run after every operation finds the planted count first";
  spreadFreeBlocks(300);
  probe();
  ASSERT_TRUE(counted());
  // A census count for 96 bytes, which no member has: the guided walk goes
  // round the list without meeting it.
  ASSERT_TRUE(census::add(index()->census[cls_], 96));
  std::optional<qdhost::Signal> sig;
  try {
    fs()->FSGET(h_, kProbe, 1, kZone);
  } catch (const qdhost::Signal& s) {
    sig = s;
  }
  ASSERT_TRUE(sig) << "no signal was raised";
  EXPECT_EQ(sig->code(), "FSGET05");
  ASSERT_TRUE(census::remove(index()->census[cls_], 96));
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
  probe();
}

}  // namespace
}  // namespace qdmm::test
