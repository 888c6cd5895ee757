// When a workspace's class keeps its size index: a list walked at length
// gets one built from the list, a list that shrinks drops it, and an index,
// records or a list that cannot be had or are damaged leave the class
// walking, with every search answering the walk's block throughout.
#include <gtest/gtest.h>

#include <vector>

#include "fs/block.h"
#include "indexed_heap.h"
#include "qdos/qdos.h"
#include "support/index_policy.h"
#include "support/module_fixture.h"

namespace qdmm::test {
namespace {

using namespace block;

constexpr uint16_t kZone = 3;
constexpr uint32_t kProbe = 72;      // a 96-byte block: no free block below fits it exactly
constexpr uint32_t kSeparator = 40;  // a 64-byte block that keeps two free blocks apart

// The shipped tree policy without the census: the census's guided walks
// are short, so with it the tree is never built for these lists.
constexpr sizeindex::Policy kTreeWithoutCensus{sizeindex::kDefaultPolicy.rent, sizeindex::kDefaultPolicy.buildBase,
                                               sizeindex::kDefaultPolicy.buildPerMember,
                                               sizeindex::kDefaultPolicy.dropBelow, UINT32_MAX};

class IndexKeepingTest : public ModuleFixture {
 protected:
  IndexPolicyScope policy_{kTreeWithoutCensus};
  void SetUp() override {
    ModuleFixture::SetUp();
    h_ = newWorkspace();
    cls_ = store().zones.zone[kZone].chunkClass;
  }
  void TearDown() override {
    for (void* b : held_) fs()->FSRLS(h_, b);
    ModuleFixture::TearDown();
  }

  FreeStore& store() { return memoryOf(h_)->store; }
  // A workspace gets its index with its first walk at length.
  bool kept() { return memoryOf(h_)->index != nullptr && sizeindex::kept(*memoryOf(h_)->index, cls_); }

  // count free blocks of 128 to 1,088 bytes, each held apart from the next
  // by a block in use, released in an order that is not their address order.
  std::vector<void*> spreadFreeBlocks(uint32_t count) {
    std::vector<void*> freed;
    for (uint32_t i = 0; i < count; ++i) {
      freed.push_back(fs()->FSGET(h_, 104 + 64 * (i * 7 % 16), 1, kZone));
      held_.push_back(fs()->FSGET(h_, kSeparator, 1, kZone));
    }
    for (size_t i = 0; i < freed.size(); i += 2) fs()->FSRLS(h_, freed[i]);
    for (size_t i = 1; i < freed.size(); i += 2) fs()->FSRLS(h_, freed[i]);
    return freed;
  }

  // One probe: FSGET's block must be the high end of the block the walk of
  // the list picks; released again at once. checked: the checker agrees after.
  void probe(bool checked = true) {
    const ZoneEntry& z = store().zones.zone[kZone];
    const auto need = static_cast<uint32_t>(requiredSize(kProbe, kWorkspaceLayout, z.minBlockSize));
    Byte* walked = walkSearch(store(), kZone, need, blockLimitOfClass(cls_));
    ASSERT_NE(walked, nullptr);
    Byte* const expected = walked + (blockSize(walked) - need);  // the split hands out the high end
    void* body = fs()->FSGET(h_, kProbe, 1, kZone);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(blockOfBody(body, kWorkspaceLayout), expected);
    fs()->FSRLS(h_, body);
    if (checked) {
      EXPECT_EQ(check::workspace(*memoryOf(h_)), "");
    }
  }

  QdHandle h_ = nullptr;
  int cls_ = 0;
  std::vector<void*> held_;
};

TEST_F(IndexKeepingTest, AListWalkedAtLengthGetsItsIndexAndDropsItOnceShort) {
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
