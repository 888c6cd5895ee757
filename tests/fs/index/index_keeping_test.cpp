// When a workspace's class keeps its size index: a list walked at length
// gets one built from the list, a list that shrinks drops it, and an index,
// records or a list that cannot be had or are damaged leave the class
// walking, with every search answering the walk's block throughout.
#include <gtest/gtest.h>

#include <vector>

#include "block/block.h"
#include "qdos/qdos.h"
#include "spread_list.h"
#include "support/index_policy.h"

namespace qdmm::test {
namespace {

using namespace block;

// The shipped tree policy without the census: the census's guided walks
// are short, so with it the tree is never built for these lists.
constexpr sizeindex::Policy kTreeWithoutCensus{sizeindex::kDefaultPolicy.rent,
                                               sizeindex::kDefaultPolicy.buildBase,
                                               sizeindex::kDefaultPolicy.buildPerMember,
                                               sizeindex::kDefaultPolicy.dropBelow,
                                               UINT32_MAX,
                                               sizeindex::kDefaultPolicy.changeCost};

class IndexKeepingTest : public SpreadListFixture {
 protected:
  IndexPolicyScope policy_{kTreeWithoutCensus};
  bool kept() { return index() != nullptr && sizeindex::kept(*index(), cls_); }
};

TEST_F(IndexKeepingTest, AListWalkedAtLengthGetsItsIndexAndDropsItOnceShort) {
  // Upkeep free, so that only the list's length can drop the index.
  sizeindex::Policy lengthOnly = kTreeWithoutCensus;
  lengthOnly.changeCost = 0;
  IndexPolicyScope policy{lengthOnly};
  spreadFreeBlocks(2000);
  ASSERT_FALSE(kept()) << "building the list searched nothing at length";
  int probes = 0;
  while (!kept() && probes < 20 && !HasFailure()) {
    probe();
    ++probes;
  }
  ASSERT_TRUE(kept()) << "20 walks of 2,000 members did not pay for an index";
  EXPECT_GT(probes, 1) << "one walk should not pay for a build";
  for (int i = 0; i < 50 && !HasFailure(); ++i) probe();
  EXPECT_TRUE(kept());

  // Releasing the blocks that hold the free ones apart merges them: the list
  // shrinks below what repays an index.
  while (kept() && !held_.empty()) {
    fs()->FSRLS(h_, held_.back());
    held_.pop_back();
  }
  EXPECT_FALSE(kept());
  EXPECT_GT(held_.size(), 0u) << "the index stayed until the list was all but gone";
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
}

// The index's upkeep is paid by the searches it answers: a list that is
// searched as often as it changes keeps its index however many changes it
// sees, and one that only changes (a program giving back what it holds)
// drops it long before the list is short, once the upkeep has cost what a
// new build would.
TEST_F(IndexKeepingTest, AnIndexStaysWhileSearchesPayItsUpkeepAndGoesWhenOnlyChangesCome) {
  spreadFreeBlocks(2000);
  for (int probes = 0; !kept() && probes < 20 && !HasFailure(); ++probes) probe();
  ASSERT_TRUE(kept());
  // Each probe is a search and two changes (the split, the merging release).
  for (int i = 0; i < 2000 && !HasFailure(); ++i) probe(i % 100 == 0);
  EXPECT_TRUE(kept()) << "a search for every two changes pays for the index";

  const sizeindex::Policy& p = sizeindex::g_policy;
  const uint64_t members = index()->cls[cls_].members;
  const uint64_t changesToDrop = (p.buildBase + p.buildPerMember * members) / p.changeCost + 1;
  uint64_t changes = 0;
  while (kept() && !held_.empty()) {
    // Releasing a separator merges it with both its free neighbours: one change.
    fs()->FSRLS(h_, held_.back());
    held_.pop_back();
    ++changes;
  }
  EXPECT_FALSE(kept());
  EXPECT_LE(changes, changesToDrop + 1) << "changes without a search dropped the index late";
  EXPECT_GT(changes, changesToDrop / 2) << "the index went before its upkeep cost a build";
  EXPECT_GT(held_.size(), 1000u) << "the index went only as the list grew short";
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
  // The class walks again, guided by the census its build made, and every
  // search still answers the walk's block.
  for (int i = 0; i < 20 && !HasFailure(); ++i) probe();
  EXPECT_TRUE(sizeindex::counted(*index(), cls_));
}

TEST_F(IndexKeepingTest, AnIndexOrRecordsThatCannotBeHadLeaveTheClassWalkingAndLoseNothing) {
  spreadFreeBlocks(2000);
  uint64_t heapBlocks = qdosLiveHeapBlocks();
  // No heap at all: the workspace cannot even make its index.
  qdosSetHeapBudget(0);
  for (int i = 0; i < 10 && !HasFailure(); ++i) probe();
  EXPECT_EQ(memoryOf(h_)->index, nullptr);
  EXPECT_EQ(qdosLiveHeapBlocks(), heapBlocks);
  // One walk at length with the heap back makes the index, which starts
  // counting the debt; then the chunk records of the build are refused.
  qdosSetHeapBudget(-1);
  probe();
  ASSERT_NE(memoryOf(h_)->index, nullptr);
  ASSERT_FALSE(kept()) << "one walk should not pay for a build";
  heapBlocks = qdosLiveHeapBlocks();
  qdosSetHeapBudget(0);
  for (int i = 0; i < 20 && !HasFailure(); ++i) probe();
  EXPECT_FALSE(kept());
  EXPECT_EQ(qdosLiveHeapBlocks(), heapBlocks) << "a refused build keeps none of what it got";
  qdosSetHeapBudget(-1);
  for (int i = 0; i < 20 && !kept() && !HasFailure(); ++i) probe();
  EXPECT_TRUE(kept()) << "the class keeps its index once the memory is there";
}

// A best-fit class keeps its trees' roots in its census's bins, which the
// build allocates last: with the records and the census already there (an
// index built and dropped before), a build whose bins cannot be had leaves
// the class walking with nothing allocated, and the next build succeeds.
TEST_F(IndexKeepingTest, BinsThatCannotBeHadLeaveTheClassWalkingAndLoseNothing) {
  spreadFreeBlocks(2000);
  for (int probes = 0; !kept() && probes < 20 && !HasFailure(); ++probes) probe();
  ASSERT_TRUE(kept());
  {
    // Any change that descends the tree now costs more than a build.
    sizeindex::Policy costly = kTreeWithoutCensus;
    costly.changeCost = UINT32_MAX;
    IndexPolicyScope dropSoon{costly};
    probe();
  }
  ASSERT_FALSE(kept());
  ASSERT_TRUE(sizeindex::counted(*index(), cls_)) << "the census outlives the index";

  IndexPolicyScope buildAtOnce{kAlwaysIndexed};
  const uint64_t heapBlocks = qdosLiveHeapBlocks();
  qdosSetHeapBudget(0);
  for (int i = 0; i < 5 && !HasFailure(); ++i) probe();
  EXPECT_FALSE(kept());
  EXPECT_EQ(index()->census[cls_].roots, nullptr);
  EXPECT_EQ(qdosLiveHeapBlocks(), heapBlocks) << "a refused build keeps none of what it got";
  qdosSetHeapBudget(-1);
  for (int i = 0; i < 5 && !kept() && !HasFailure(); ++i) probe();
  EXPECT_TRUE(kept()) << "the class keeps its index once its bins can be had";
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
}

TEST_F(IndexKeepingTest, ABackLinkThatTheWalkDoesNotFollowStopsTheBuild) {
  if (QDMM_CHECKING >= 2) GTEST_SKIP() << "the checker run after every operation stops at the planted link first";
  spreadFreeBlocks(2000);
  // A member whose previous link is stale: the walk follows next links only,
  // the build checks both, and refuses. The member is of a size no probe
  // takes, so no list change meets it.
  Byte* head = freelist::head(store(), cls_);
  Byte* m = nextMember(nextMember(head));  // its true previous member is not the listHead
  while (blockSize(m) == 128 || blockSize(m) == 32) m = nextMember(m);
  Byte* const truePrev = prevMember(m);
  setPrevMember(m, head);
  for (int i = 0; i < 20 && !HasFailure(); ++i) probe(false);
  EXPECT_FALSE(kept());
  setPrevMember(m, truePrev);
  EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
  for (int i = 0; i < 20 && !kept() && !HasFailure(); ++i) probe();
  EXPECT_TRUE(kept());
}

}  // namespace
}  // namespace qdmm::test
