// FSBTREESIZE on a module whose B-tree pools already hold chunks of the
// node-count size (a workspace made before the sizing), and sizings that the
// OS refused and that are tried again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pools/probe.h"

namespace qdmm::test {
namespace {

// The module started without FSBTREESIZE: each test sizes by hand.
class BtreeSizingTest : public ModuleFixture {
 protected:
  BtreeSizingTest() { largeNode_ = 0; }

  size_t countEvent(const std::string& text) {
    const std::vector<std::string> all = host().events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  // Descriptors of class cls in a list whose size is not the class's chunk
  // size now (big chunks are larger; the tests here make none).
  static size_t offSize(ChunkDescriptor* head, int cls) {
    size_t n = 0;
    for (ChunkDescriptor* d : descriptors(head))
      if (d->chunkClass == cls && d->size != g_settings.chunkSize[cls]) ++n;
    return n;
  }
  static size_t ofClass(ChunkDescriptor* head, int cls) {
    size_t n = 0;
    for (ChunkDescriptor* d : descriptors(head)) n += d->chunkClass == cls ? 1 : 0;
    return n;
  }
};

struct NodeZone {
  uint16_t zone;
  int16_t cls;
  uint32_t nodeSize;   // a request that fills one node block of FSBTREESIZE(100, 40)
  uint32_t nodes;      // node blocks per chunk with the default node counts
};

class OldSizeChunks : public BtreeSizingTest, public ::testing::WithParamInterface<NodeZone> {};

TEST_P(OldSizeChunks, NeverReachAWorkspaceMadeAfterTheSizing) {
  const NodeZone c = GetParam();
  const uint32_t earlyId = host().createWorkspace();
  ASSERT_NE(earlyId, qdhost::Host::kNoWorkspace);
  QdHandle early = host().workspaceHandle(earlyId);
  ASSERT_GT(freeChunksOf(c.cls), 0u) << "the early workspace's refill left node-count chunks in the pool";

  ASSERT_EQ(fs()->FSBTREESIZE(100, 40), 0);
  EXPECT_EQ(offSize(g_pools.commonPool[c.cls], c.cls), 0u) << "old-size chunks left in the pool";
  EXPECT_EQ(offSize(g_subPools[0].store.chunks, c.cls), 0u);

  QdHandle late = newWorkspace();
  EXPECT_EQ(offSize(storeOf(late).chunks, c.cls), 0u);
  void* node = nullptr;
  EXPECT_NO_THROW(node = fs()->FSGET(late, c.nodeSize, 257, c.zone));
  EXPECT_NE(node, nullptr);

  // The early workspace takes the node block sizes with its first node
  // request, and its node-count chunks (one per B-tree class) go back to the
  // OS, not into the pools; the zone's node comes from a chunk of the pool.
  EXPECT_EQ(offSize(storeOf(early).chunks, c.cls), 1u);
  const uint64_t live = qdosLiveChunks();
  const uint32_t pool = freeChunksOf(c.cls);
  void* earlyNode = nullptr;
  EXPECT_NO_THROW(earlyNode = fs()->FSGET(early, c.nodeSize, 257, c.zone));
  EXPECT_NE(earlyNode, nullptr);
  EXPECT_EQ(qdosLiveChunks(), live - 2) << "one LargeBtree and one SmallBtree chunk of the old size";
  EXPECT_EQ(freeChunksOf(c.cls), pool - 1);
  EXPECT_EQ(offSize(storeOf(early).chunks, kLargeBtree), 0u);
  EXPECT_EQ(offSize(storeOf(early).chunks, kSmallBtree), 0u);
  EXPECT_EQ(offSize(g_pools.commonPool[c.cls], c.cls), 0u);
  if (earlyNode != nullptr) fs()->FSRLS(early, earlyNode);
  ASSERT_EQ(host().destroyWorkspace(earlyId), 0);
  EXPECT_EQ(freeChunksOf(c.cls), pool) << "the sized chunk went back into the pool";
  if (node != nullptr) fs()->FSRLS(late, node);
}

TEST_P(OldSizeChunks, NeverReachTheGlobalPool) {
  const NodeZone c = GetParam();
  const uint32_t earlyId = host().createWorkspace();
  ASSERT_NE(earlyId, qdhost::Host::kNoWorkspace);
  ASSERT_EQ(fs()->FSBTREESIZE(100, 40), 0);
  // The early workspace's node-count chunks hold blocks that are no multiple
  // of 32: its B-tree zones never carve them, and they go now.
  ASSERT_EQ(host().destroyWorkspace(earlyId), 0);

  // One chunk's worth of nodes and one more: a single refill of a real chunk.
  QdHandle global = host().globalHandle(host().addModule("Btree Owner"));
  std::vector<void*> nodes;
  for (uint32_t i = 0; i <= c.nodes; ++i) {
    void* b = fs()->FSGETSOFT(global, c.nodeSize, 257, c.zone);
    ASSERT_NE(b, nullptr) << "node " << i;
    nodes.push_back(b);
  }
  EXPECT_EQ(ofClass(g_subPools[0].store.chunks, c.cls), 2u);
  EXPECT_EQ(offSize(g_subPools[0].store.chunks, c.cls), 0u);
  for (void* b : nodes) fs()->FSRLS(global, b);
}

INSTANTIATE_TEST_SUITE_P(Zones, OldSizeChunks,
                         ::testing::Values(NodeZone{5, kLargeBtree, 100, 1000}, NodeZone{6, kSmallBtree, 40, 100}),
                         [](const auto& info) { return "Zone" + std::to_string(info.param.zone); });

// A sizing the OS refused while filling the pools publishes nothing: the
// retry may bring other node sizes, and nothing of the refused attempt stays.
class RefusedPoolFill : public BtreeSizingTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(RefusedPoolFill, CanBeTriedAgainWithAnySizes) {
  const uint64_t live = qdosLiveChunks();
  const uint64_t heap = qdosLiveHeapBlocks();
  qdosSetChunkBudget(GetParam());
  EXPECT_EQ(fs()->FSBTREESIZE(100, 40), 1);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(qdosLiveChunks(), live);
  EXPECT_EQ(qdosLiveHeapBlocks(), heap);
  EXPECT_EQ(g_settings.chunkSize[kLargeBtree], 1000u) << "still a node count";
  EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, 0u);

  const size_t mark = host().events().size();
  ASSERT_EQ(fs()->FSBTREESIZE(200, 80), 0);
  EXPECT_EQ(host().events().size(), mark) << "a retry that succeeds logs nothing";
  EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, 256u);
  EXPECT_EQ(g_subPools[0].store.zones.zone[6].minBlockSize, 128u);
  EXPECT_EQ(g_settings.chunkSize[kLargeBtree], 1000u * 256 + 16);
  EXPECT_EQ(g_settings.chunkSize[kSmallBtree], 100u * 128 + 16);
  EXPECT_EQ(freeChunksOf(kLargeBtree), 19u) << "20 made, one given to the global pool";
  EXPECT_EQ(freeChunksOf(kSmallBtree), 9u);
  EXPECT_EQ(ofClass(g_subPools[0].store.chunks, kLargeBtree), 1u);
  EXPECT_EQ(ofClass(g_subPools[0].store.chunks, kSmallBtree), 1u);

  QdHandle h = newWorkspace();
  void* node = fs()->FSGET(h, 80, 257, 6);
  EXPECT_NE(node, nullptr);
  fs()->FSRLS(h, node);
}

// 0: the first LargeBtree chunk; 20: the first SmallBtree chunk; 25: the sixth.
INSTANTIATE_TEST_SUITE_P(Budgets, RefusedPoolFill, ::testing::Values(0, 20, 25));

// A sizing the OS refused while giving the global pool its B-tree chunks has
// published its sizes (chunks of them may be anywhere by then): a retry with
// the same sizes completes the global pool; other sizes are refused.
class RefusedGlobalFill : public BtreeSizingTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  void configure(qdhost::Host& h) override {
    // Pools of one chunk: each global assignment has to go to the OS.
    h.config().set("MemoryManagement", "InitialLargeBtreeCommonPoolSize", "1");
    h.config().set("MemoryManagement", "InitialSmallBtreeCommonPoolSize", "1");
  }
};

TEST_P(RefusedGlobalFill, IsCompletedByARetryWithTheSameSizes) {
  qdosSetChunkBudget(GetParam());
  EXPECT_EQ(fs()->FSBTREESIZE(100, 40), 1);
  qdosSetChunkBudget(-1);
  EXPECT_EQ(countEvent("Large BTREE memory is low") + countEvent("Small BTREE memory is low"), 1u);
  EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, 160u);
  EXPECT_EQ(g_subPools[0].store.zones.zone[6].minBlockSize, 96u);

  EXPECT_EQ(fs()->FSBTREESIZE(200, 80), 1);
  EXPECT_EQ(countEvent("FSBTREESIZE(): B-tree sizes are already set"), 1u);
  EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, 160u);

  EXPECT_EQ(fs()->FSBTREESIZE(100, 40), 0);
  EXPECT_EQ(ofClass(g_subPools[0].store.chunks, kLargeBtree), 1u) << "zone 5 filled once";
  EXPECT_EQ(ofClass(g_subPools[0].store.chunks, kSmallBtree), 1u);
  EXPECT_EQ(fs()->FSBTREESIZE(100, 40), 1) << "sized and filled: set once";
  EXPECT_EQ(countEvent("FSBTREESIZE(): B-tree sizes are already set"), 2u);
}

// 2: both pools filled, zone 5's assignment refused; 22: zone 5's assignment
// took its 20 chunks, zone 6's refused.
INSTANTIATE_TEST_SUITE_P(Budgets, RefusedGlobalFill, ::testing::Values(2, 22));

}  // namespace
}  // namespace qdmm::test
