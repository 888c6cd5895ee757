// The common pools: filling from the OS (OSAlloc), taking wholly free chunks
// back (ReturnChunk, through the release of a workspace's last block),
// trimming above the maximum, the low-memory notices, and emptying every
// pool (FreeCommonPools).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pools/locks.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

constexpr uint32_t kPermChunk = 262160;
constexpr uint32_t kFillsPermChunk = 262144 - 24;  // a workspace request whose block fills a Perm chunk

class CommonPoolTest : public ModuleFixture {
 protected:
  size_t countEvent(const std::string& text) {
    const std::vector<std::string> all = host().events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  static std::string osAllocFailure(uint64_t bytes) {
    return "OS memory allocation of " + std::to_string(bytes) + " bytes failed in OSAlloc()";
  }
};

TEST_F(CommonPoolTest, OSAllocOfNoChunksTakesNothing) {
  const uint32_t before = freeChunksOf(kPerm);
  const uint64_t attempts = qdosChunkAllocAttempts();
  const uint64_t heap = qdosHeapAllocAttempts();
  {
    MutexGuard lock(g_locks.classLocks[kPerm]);
    EXPECT_EQ(OSAlloc(0, kPermChunk, kPerm), 1);
  }
  EXPECT_EQ(freeChunksOf(kPerm), before);
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
  EXPECT_EQ(qdosHeapAllocAttempts(), heap);
  expectConsistent();
}

TEST_F(CommonPoolTest, OSAllocFailingAtItsThirdChunkKeepsTheTwoBefore) {
  ASSERT_EQ(g_settings.chunkSize[kPerm], kPermChunk);
  const std::vector<std::byte*> old = poolBases(kPerm);
  const uint64_t live = qdosLiveChunks();
  const uint64_t attempts = qdosChunkAllocAttempts();
  const size_t lines = host().events().size();

  qdosSetChunkBudget(2);
  {
    MutexGuard lock(g_locks.classLocks[kPerm]);
    EXPECT_EQ(OSAlloc(5, kPermChunk, kPerm), 0);
  }
  qdosSetChunkBudget(-1);

  EXPECT_EQ(qdosChunkAllocAttempts(), attempts + 3) << "no attempt after the failing one";
  EXPECT_EQ(qdosLiveChunks(), live + 2);
  EXPECT_EQ(freeChunksOf(kPerm), old.size() + 2);
  // The new chunks were appended behind the old ones, unowned and unused.
  const std::vector<ChunkDescriptor*> pool = descriptors(g_pools.commonPool[kPerm]);
  ASSERT_EQ(pool.size(), old.size() + 2);
  for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(pool[i]->base, old[i]);
  for (size_t i = old.size(); i < pool.size(); ++i) {
    EXPECT_EQ(pool[i]->size, kPermChunk);
    EXPECT_EQ(pool[i]->chunkClass, kPerm);
    EXPECT_EQ(pool[i]->owner, -1);
    EXPECT_EQ(pool[i]->seenWholeFree, 0);
  }
  const std::vector<std::string> events = host().events();
  ASSERT_EQ(events.size(), lines + 1);
  EXPECT_EQ(events.back(), osAllocFailure(kPermChunk));
  expectConsistent();
}

// The failure line gives the byte count asked of the OS as it was asked,
// unsigned: one of 2^31 bytes or more must not read as a negative number.
TEST_F(CommonPoolTest, OSAllocFailureLogsTheByteCountUnsigned) {
  const std::pair<uint32_t, const char*> cases[] = {
      {kPermChunk, "OS memory allocation of 262160 bytes failed in OSAlloc()"},
      {0x7FFFFFF0u, "OS memory allocation of 2147483632 bytes failed in OSAlloc()"},
      {0x80000000u, "OS memory allocation of 2147483648 bytes failed in OSAlloc()"},
      {0x80000010u, "OS memory allocation of 2147483664 bytes failed in OSAlloc()"},
      {0xFFFFFFF0u, "OS memory allocation of 4294967280 bytes failed in OSAlloc()"},
  };
  const uint32_t before = freeChunksOf(kPerm);
  const uint64_t live = qdosLiveChunks();
  for (const auto& [bytes, line] : cases) {
    SCOPED_TRACE(bytes);
    qdosSetChunkBudget(0);
    {
      MutexGuard lock(g_locks.classLocks[kPerm]);
      EXPECT_EQ(OSAlloc(1, bytes, kPerm), 0);
    }
    qdosSetChunkBudget(-1);
    EXPECT_EQ(host().events().back(), line);
  }
  EXPECT_EQ(freeChunksOf(kPerm), before);
  EXPECT_EQ(qdosLiveChunks(), live);
  expectConsistent();
}

TEST_F(CommonPoolTest, OSAllocDescriptorFailureGivesTheChunkBack) {
  const uint32_t before = freeChunksOf(kTemp);
  const uint64_t live = qdosLiveChunks();
  const uint64_t attempts = qdosChunkAllocAttempts();

  // The first chunk gets its descriptor, the second does not.
  qdosSetHeapBudget(1);
  {
    MutexGuard lock(g_locks.classLocks[kTemp]);
    EXPECT_EQ(OSAlloc(3, g_settings.chunkSize[kTemp], kTemp), 0);
  }
  qdosSetHeapBudget(-1);

  EXPECT_EQ(qdosChunkAllocAttempts(), attempts + 2);
  EXPECT_EQ(qdosLiveChunks(), live + 1) << "the chunk without a descriptor went back to the OS";
  EXPECT_EQ(freeChunksOf(kTemp), before + 1);
  EXPECT_EQ(host().events().back(), osAllocFailure(sizeof(ChunkDescriptor)));
  expectConsistent();
}

// Grows pool cls to exactly n chunks through OSAlloc.
void growPoolTo(int16_t cls, uint32_t n) {
  ASSERT_LE(freeChunksOf(cls), n);
  MutexGuard lock(g_locks.classLocks[cls]);
  ASSERT_EQ(OSAlloc(n - freeChunksOf(cls), g_settings.chunkSize[cls], cls), 1);
  ASSERT_EQ(freeChunksOf(cls), n);
}

// Uses and releases one block of the workspace's only chunk of the zone's
// class: the chunk is then wholly free again and goes back to its pool.
void returnOneChunk(const QdFsInterface* fs, QdHandle h, uint16_t zone, int cls) {
  ASSERT_EQ(regularChunks(storeOf(h), cls).size(), 1u);
  void* b = fs->FSGET(h, 100, 1, zone);
  ASSERT_NE(b, nullptr);
  fs->FSRLS(h, b);
  ASSERT_TRUE(regularChunks(storeOf(h), cls).empty()) << "the chunk left the workspace";
}

TEST_F(CommonPoolTest, ReturnToAFullPermPoolGivesReleaseCountChunksBackReturnedOneFirst) {
  ASSERT_EQ(g_settings.maxCommonPool[kPerm], 9u);
  ASSERT_EQ(g_settings.releaseCount[kPerm], 5u);
  QdHandle h = newWorkspace();
  growPoolTo(kPerm, 9);
  const std::vector<std::byte*> before = poolBases(kPerm);
  std::byte* returned = regularChunks(storeOf(h), kPerm).at(0)->base;
  const uint64_t live = qdosLiveChunks();
  const uint64_t heap = qdosLiveHeapBlocks();

  returnOneChunk(fs(), h, 4, kPerm);

  // 10 > 9: the returned chunk went first, then the head and the three after
  // it; the last five of the old pool remain.
  EXPECT_EQ(freeChunksOf(kPerm), 5u);
  EXPECT_EQ(qdosLiveChunks(), live - 5);
  // A short list keeps no size index, so the chunk had no side record.
  EXPECT_EQ(qdosLiveHeapBlocks(), heap - 5) << "five descriptors";
  std::vector<std::byte*> after = poolBases(kPerm);
  std::vector<std::byte*> expected(before.end() - 5, before.end());
  std::sort(after.begin(), after.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
  EXPECT_EQ(std::count(after.begin(), after.end(), returned), 0);
  expectConsistent();
}

TEST_F(CommonPoolTest, ReturnBelowTheMaximumKeepsEveryChunk) {
  QdHandle h = newWorkspace();
  growPoolTo(kPerm, 8);
  const uint64_t live = qdosLiveChunks();
  returnOneChunk(fs(), h, 4, kPerm);
  EXPECT_EQ(freeChunksOf(kPerm), 9u);
  EXPECT_EQ(qdosLiveChunks(), live);
  expectConsistent();
}

class NoReleaseCountTest : public CommonPoolTest {
 protected:
  void configure(qdhost::Host& host) override {
    host.config().set("MemoryManagement", "DecrementThresholdForCommonPool", "0");
  }
};

TEST_F(NoReleaseCountTest, PermAndTempPoolsAreNeverTrimmed) {
  struct Case {
    uint16_t zone;
    int16_t cls;
  };
  for (Case c : {Case{4, kPerm}, Case{3, kTemp}}) {
    SCOPED_TRACE(c.cls);
    ASSERT_EQ(g_settings.releaseCount[c.cls], 0u);
    // Two workspaces, so that two chunks come back above the maximum.
    QdHandle a = newWorkspace();
    QdHandle b = newWorkspace();
    const uint32_t n = g_settings.maxCommonPool[c.cls] + 3;
    growPoolTo(c.cls, n);
    const uint64_t live = qdosLiveChunks();
    returnOneChunk(fs(), a, c.zone, c.cls);
    returnOneChunk(fs(), b, c.zone, c.cls);
    EXPECT_EQ(freeChunksOf(c.cls), n + 2);
    EXPECT_EQ(qdosLiveChunks(), live);
  }
  expectConsistent();
}

TEST_F(CommonPoolTest, AChunkComingBackEndsTheLowStateWithOneNotice) {
  QdHandle h = newWorkspace();
  ASSERT_EQ(freeChunksOf(kPerm), 2u);
  // Two whole-chunk blocks: the second takes the pool down to its last chunk.
  void* a = fs()->FSGET(h, kFillsPermChunk, 1, 4);
  void* b = fs()->FSGET(h, kFillsPermChunk, 1, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(freeChunksOf(kPerm), 1u);
  EXPECT_EQ(fs()->FSMEMORYLOW(4), 0);

  // The refill for a third finds the OS refusing: the class goes low.
  qdosSetChunkBudget(0);
  for (int i = 0; i < 2; ++i) {
    std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSGET(h, kFillsPermChunk, 1, 4); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(s->value(), 256u);
  }
  qdosSetChunkBudget(-1);
  EXPECT_EQ(countEvent("Permanent memory is low"), 1u) << "one notice per entry into the low state";
  EXPECT_EQ(fs()->FSMEMORYLOW(4), 1);
  EXPECT_EQ(fs()->FSMEMORYLOW(2), 1);
  EXPECT_EQ(fs()->FSMEMORYLOW(3), 0);
  EXPECT_EQ(countEvent("Permanent memory is no longer low"), 0u);

  fs()->FSRLS(h, a);
  EXPECT_EQ(countEvent("Permanent memory is no longer low"), 1u);
  EXPECT_EQ(fs()->FSMEMORYLOW(4), 0);
  fs()->FSRLS(h, b);
  EXPECT_EQ(countEvent("Permanent memory is no longer low"), 1u) << "only the first return leaves the state";
  const std::vector<std::string> events = host().events();
  auto low = std::find(events.begin(), events.end(), "Permanent memory is low");
  auto back = std::find(events.begin(), events.end(), "Permanent memory is no longer low");
  EXPECT_LT(low, back);
  expectConsistent();
}

// Every class's own texts. With initial pools of 3 chunks, a workspace's
// first chunks leave each pool at its last chunk, so the refill for a
// workspace whose chunk of the class is full goes to the OS, which refuses.
struct LowCase {
  uint16_t zone;
  int16_t cls;
  uint32_t limit;  // the block a chunk of the class holds (blockLimit)
  uint32_t node;   // the node block of zones 5 and 6 after FSBTREESIZE(100, 40); 0 elsewhere
  const char* low;
  const char* back;
};

void PrintTo(const LowCase& c, std::ostream* os) { *os << "zone " << c.zone; }

class LowStateTest : public CommonPoolTest, public ::testing::WithParamInterface<LowCase> {
 protected:
  void configure(qdhost::Host& host) override {
    for (const char* key : {"InitialPermCommonPoolSize", "InitialTempCommonPoolSize",
                            "InitialLargeBtreeCommonPoolSize", "InitialSmallBtreeCommonPoolSize"})
      host.config().set("MemoryManagement", key, "3");
  }
};

TEST_P(LowStateTest, EntersWithItsLowTextAndLeavesWithItsNoLongerLowText) {
  const LowCase& c = GetParam();
  QdHandle h = newWorkspace();
  ASSERT_EQ(freeChunksOf(c.cls), 1u);
  ChunkDescriptor* d = regularChunks(storeOf(h), c.cls).at(0);
  // Fill the workspace's chunk of the class: one whole block, or every node.
  const bool nodes = c.node != 0;
  std::vector<void*> blocks;
  for (uint32_t used = 0; used < c.limit; used += nodes ? c.node : c.limit) {
    blocks.push_back(fs()->FSGET(h, nodes ? 1 : c.limit - 24, 1, c.zone));
    ASSERT_NE(blocks.back(), nullptr);
  }
  ASSERT_TRUE(members(storeOf(h), c.cls).empty());

  qdosSetChunkBudget(0);
  std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSGET(h, 1, 1, c.zone); });
  qdosSetChunkBudget(-1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(countEvent(c.low), 1u);
  for (int16_t z = 2; z < kZoneCount; ++z)
    EXPECT_EQ(fs()->FSMEMORYLOW(z), workspaceOf(h)->store.zones.zone[z].chunkClass == c.cls ? 1 : 0) << z;

  for (void* b : blocks) fs()->FSRLS(h, b);
  EXPECT_FALSE(listed(storeOf(h).chunks, d)) << "the chunk came back to its pool";
  EXPECT_EQ(countEvent(c.back), 1u);
  EXPECT_EQ(fs()->FSMEMORYLOW(c.zone), 0);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LowStateTest,
    ::testing::Values(
        LowCase{4, kPerm, 262144, 0, "Permanent memory is low", "Permanent memory is no longer low"},
        LowCase{3, kTemp, 262144, 0, "Temporary memory is low", "Temporary memory is no longer low"},
        LowCase{5, kLargeBtree, 160000, 160, "Large BTREE memory is low", "Large BTREE memory is no longer low"},
        LowCase{6, kSmallBtree, 9600, 96, "Small BTREE memory is low", "Small BTREE memory is no longer low"}),
    [](const auto& info) { return "Zone" + std::to_string(info.param.zone); });

TEST_F(CommonPoolTest, FreeCommonPoolsGivesEveryPoolChunkBack) {
  QdHandle h = newWorkspace();
  ASSERT_GT(freeChunksOf(kLargeBtree), 0u);
  const uint64_t owned = descriptors(g_subPools[0].store.chunks).size() + descriptors(storeOf(h).chunks).size();

  {
    AloneScope teardown;  // FreeCommonPools is a tear-down step
    EXPECT_EQ(FreeCommonPools(), 1);
  }
  for (int cls = 0; cls < kClassCount; ++cls) {
    EXPECT_EQ(freeChunksOf(cls), 0u);
    EXPECT_EQ(g_pools.commonPool[cls], nullptr);
  }
  EXPECT_EQ(qdosLiveChunks(), owned) << "only the owners' chunks are left";
  // Beside each descriptor: the records of chunks whose class keeps its size
  // index, each owner's array of those records once it has one, and the
  // workspace's index once a walk at length made it (none here).
  EXPECT_EQ(memoryOf(h)->index, nullptr) << "this workspace's lists stayed short";
  const uint64_t side = g_subPools[0].index.chunkCount + (g_subPools[0].index.chunks != nullptr ? 1 : 0);
  EXPECT_EQ(qdosLiveHeapBlocks(), owned + side);
  expectConsistent();
  // The owners' chunks come back into the empty pools at tear-down.
}

TEST_F(CommonPoolTest, FreeCommonPoolsStopsWhereACountOutrunsItsPool) {
  const uint32_t large = freeChunksOf(kLargeBtree);
  const uint32_t perm = freeChunksOf(kPerm);
  const uint32_t temp = freeChunksOf(kTemp);
  ASSERT_GT(large, 0u);
  const uint64_t live = qdosLiveChunks();
  g_pools.freeChunks[kTemp].store(temp + 1);

  {
    AloneScope teardown;
    EXPECT_EQ(FreeCommonPools(), 0);
  }
  EXPECT_EQ(g_pools.commonPool[kPerm], nullptr) << "what was released stays released";
  EXPECT_EQ(g_pools.commonPool[kTemp], nullptr);
  EXPECT_EQ(freeChunksOf(kTemp), 1u) << "the count the pool could not meet";
  EXPECT_EQ(freeChunksOf(kLargeBtree), large) << "later classes untouched";
  EXPECT_EQ(qdosLiveChunks(), live - perm - temp);

  g_pools.freeChunks[kTemp].store(0);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
