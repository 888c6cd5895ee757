// Chunk hand-out from the common pools: the refill rule, fresh chunks, the
// first chunks of a workspace, B-tree sizing, and the low-memory episode.
#include <algorithm>
#include <cstdlib>

#include "alloc_fixture.h"
#include "support/report_dir.h"

namespace qdmm::test {
namespace {

class ChunkAssignTest : public AllocFixture {};

// Each step hands count Perm chunks to the workspace; the pool starts with
// two (four at set-up, one to the global pool, one to the workspace).
TEST_F(ChunkAssignTest, RefillsAPoolThatHoldsNoMoreThanTheCountAsked) {
  struct Step {
    uint32_t count;
    uint64_t osChunks;  // chunks taken from the OS by the refill
    uint32_t poolAfter;
  };
  const Step steps[] = {
      {1, 0, 1},   // pool holds count + 1: no refill
      {1, 5, 5},   // pool holds count: refill by growCount (1 - 1 + 1 < 5), 6 then 5
      {12, 8, 1},  // count - pool + 1 = 8 exceeds growCount
  };
  ASSERT_EQ(freeChunksOf(kPerm), 2u);
  FreeStore& s = memoryOf(ws_)->store;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.count);
    const uint64_t attempts = qdosChunkAllocAttempts();
    const size_t before = chunkCount(s.chunks);
    const size_t listed = searchOrder(s, kPerm).size();
    ASSERT_EQ(AssignChunks(ownerOf(ws_), step.count, 4), 1);
    EXPECT_EQ(qdosChunkAllocAttempts() - attempts, step.osChunks);
    EXPECT_EQ(freeChunksOf(kPerm), step.poolAfter);
    ASSERT_EQ(chunkCount(s.chunks), before + step.count);
    EXPECT_EQ(searchOrder(s, kPerm).size(), listed + step.count);
    // The new chunks sit at the tail of the workspace's list, owned, each one
    // free block that fills it.
    std::vector<ChunkDescriptor*> chunks = chunksOf(s.chunks);
    for (size_t i = before; i < chunks.size(); ++i) {
      const ChunkDescriptor* d = chunks[i];
      EXPECT_EQ(d->owner, static_cast<int32_t>(wsId_));
      EXPECT_EQ(d->seenWholeFree, 1);
      EXPECT_EQ(d->chunkClass, kPerm);
      Byte* b = block::firstBlock(d->base);
      EXPECT_TRUE(block::isFree(b));
      EXPECT_EQ(block::blockSize(b), kChunkLimit);
    }
    expectConsistent();
  }
}

TEST_F(ChunkAssignTest, CountZeroAssignsNothing) {
  const uint64_t attempts = qdosChunkAllocAttempts();
  const size_t before = chunkCount(memoryOf(ws_)->store.chunks);
  const uint32_t pool = freeChunksOf(kTemp);
  EXPECT_EQ(AssignChunks(ownerOf(ws_), 0, 3), 1);
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), before);
  EXPECT_EQ(freeChunksOf(kTemp), pool);
}

TEST_F(ChunkAssignTest, NewWorkspaceHoldsOneFreshChunkPerClass) {
  const uint32_t pools[] = {freeChunksOf(kPerm), freeChunksOf(kTemp), freeChunksOf(kLargeBtree),
                            freeChunksOf(kSmallBtree)};
  const uint32_t id = host().createWorkspace();
  ASSERT_NE(id, qdhost::Host::kNoWorkspace);
  FreeStore& s = memoryOf(host().workspaceHandle(id))->store;

  struct Expected {
    int16_t cls;
    uint32_t size;
  };
  // Zones 4, 3, 5 and 6, in that order.
  const Expected expected[] = {{kPerm, 262160}, {kTemp, 262160}, {kLargeBtree, 160016}, {kSmallBtree, 9616}};
  std::vector<ChunkDescriptor*> chunks = chunksOf(s.chunks);
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const ChunkDescriptor* d = chunks[i];
    EXPECT_EQ(d->chunkClass, expected[i].cls);
    EXPECT_EQ(d->size, expected[i].size);
    EXPECT_EQ(d->owner, static_cast<int32_t>(id));
    EXPECT_EQ(d->seenWholeFree, 1) << "the formatting release keeps the chunk with its owner";
    EXPECT_EQ(block::sizeWord(d->base), 0u);
    EXPECT_EQ(block::sizeWord(d->base + d->size - 8), 0u);
    Byte* b = block::firstBlock(d->base);
    EXPECT_EQ(block::sizeWord(b), (expected[i].size - 16) * 2 + 1);
    EXPECT_TRUE(block::tagsAgree(b));
    EXPECT_EQ(searchOrder(s, d->chunkClass), std::vector<Byte*>{b});
    EXPECT_EQ(freeChunksOf(d->chunkClass), pools[i] - 1);
  }
}

TEST_F(ChunkAssignTest, BtreeSizingSetsNodeBlocksAndChunkSizesOnce) {
  for (const ZoneTable* t : {&g_subPools[0].store.zones, &memoryOf(ws_)->store.zones}) {
    EXPECT_EQ(t->zone[5].minBlockSize, 160u);  // 100 + 32 rounded up to 32
    EXPECT_EQ(t->zone[6].minBlockSize, 96u);   // 40 + 32 rounded up
  }
  EXPECT_EQ(g_settings.chunkSize[kLargeBtree], 160016u);  // 1000 nodes of 160 + 16
  EXPECT_EQ(g_settings.chunkSize[kSmallBtree], 9616u);    // 100 nodes of 96 + 16

  // A second sizing would turn byte sizes into nonsense: it is refused,
  // logged, and changes nothing.
  const uint64_t attempts = qdosChunkAllocAttempts();
  const size_t globalChunks = chunkCount(g_subPools[0].store.chunks);
  const uint32_t largePool = freeChunksOf(kLargeBtree);
  const size_t mark = eventMark();
  EXPECT_EQ(fs()->FSBTREESIZE(200, 80), 1);
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"FSBTREESIZE(): B-tree sizes are already set"});
  EXPECT_EQ(g_subPools[0].store.zones.zone[5].minBlockSize, 160u);
  EXPECT_EQ(g_subPools[0].store.zones.zone[6].minBlockSize, 96u);
  EXPECT_EQ(g_settings.chunkSize[kLargeBtree], 160016u);
  EXPECT_EQ(g_settings.chunkSize[kSmallBtree], 9616u);
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
  EXPECT_EQ(chunkCount(g_subPools[0].store.chunks), globalChunks);
  EXPECT_EQ(freeChunksOf(kLargeBtree), largePool);
}

// --- the low-memory episode ---------------------------------------------------

struct LowCase {
  uint16_t zone;
  int16_t cls;
  const char* low;
  const char* noLongerLow;
};

class LowMemoryTest : public AllocFixture, public ::testing::WithParamInterface<LowCase> {
 protected:
  void configure(qdhost::Host& host) override { reports_.configure(host); }
  size_t reportFiles() const { return reports_.files().size(); }
  size_t count(const std::string& text) {
    std::vector<std::string> ev = host().events();
    return static_cast<size_t>(std::count(ev.begin(), ev.end(), text));
  }
  ReportDir reports_;
};

// The workspace fills its one chunk of the class; the pool is down to its
// last chunk (which a hand-out keeps), and the OS refuses everything.
TEST_P(LowMemoryTest, EntersOnceWithOneReportAndLeavesWhenAChunkComesBack) {
  const LowCase c = GetParam();
  const uint32_t limit = limitOfZone(c.zone);
  std::vector<void*> blocks;
  if (c.zone == 5 || c.zone == 6) {
    const uint32_t node = c.zone == 5 ? kLargeNode : kSmallNode;
    for (uint32_t i = 0; i < limit / node; ++i) blocks.push_back(fs()->FSGET(ws_, node - 24, 7, c.zone));
  } else {
    blocks.push_back(fs()->FSGET(ws_, limit - 24, 7, c.zone));
  }
  ASSERT_EQ(chunkCount(memoryOf(ws_)->store.chunks), 4u) << "the fill stayed in the workspace's first chunk";
  drainPool(c.cls, c.zone);
  ASSERT_EQ(fs()->FSMEMORYLOW(static_cast<int16_t>(c.zone)), 0);

  qdosSetChunkBudget(0);
  const char osText[] = "OS memory allocation of %u bytes failed in OSAlloc()";
  char refused[96];
  std::snprintf(refused, sizeof refused, osText, g_settings.chunkSize[c.cls]);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const uint64_t attempts = qdosChunkAllocAttempts();
    const size_t mark = eventMark();
    auto s = signalOf([&] { fs()->FSGET(ws_, 1, 7, c.zone); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(s->route(), qdhost::Route::Workspace);
    EXPECT_EQ(s->value(), 256u);
    // The refill of growCount chunks fails at once, then one single chunk is tried.
    EXPECT_EQ(qdosChunkAllocAttempts() - attempts, 2u);
    std::vector<std::string> expected = {refused};
    if (attempt == 0) expected.push_back(c.low);
    expected.push_back(refused);
    EXPECT_EQ(eventsSince(mark), expected);
    EXPECT_EQ(reportFiles(), 1u) << "one full report per entry into the low state";
    EXPECT_EQ(fs()->FSMEMORYLOW(static_cast<int16_t>(c.zone)), 1);
    EXPECT_EQ(freeChunksOf(c.cls), 1u);
    EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), 4u);
  }
  qdosSetChunkBudget(-1);
  expectConsistent();

  // The last release makes the used chunk wholly free: back to the pool.
  for (void* b : blocks) fs()->FSRLS(ws_, b);
  EXPECT_EQ(count(c.noLongerLow), 1u);
  EXPECT_EQ(count(c.low), 1u);
  EXPECT_EQ(fs()->FSMEMORYLOW(static_cast<int16_t>(c.zone)), 0);
  EXPECT_EQ(freeChunksOf(c.cls), 2u);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), 3u);
}

INSTANTIATE_TEST_SUITE_P(Classes, LowMemoryTest,
                         ::testing::Values(LowCase{4, kPerm, "Permanent memory is low", "Permanent memory is no longer low"},
                                           LowCase{3, kTemp, "Temporary memory is low", "Temporary memory is no longer low"},
                                           LowCase{5, kLargeBtree, "Large BTREE memory is low",
                                                   "Large BTREE memory is no longer low"},
                                           LowCase{6, kSmallBtree, "Small BTREE memory is low",
                                                   "Small BTREE memory is no longer low"}),
                         [](const auto& info) { return "zone" + std::to_string(info.param.zone); });

// The global pool's refill runs under globalPoolLock; its shortage report is
// written with that lock held, and walks the global pool too.
TEST_F(LowMemoryTest, GlobalPoolShortageWritesOneReport) {
  void* full = fs()->FSGET(global_, kChunkLimit - 32, 7, 3);
  ASSERT_NE(full, nullptr);
  const uint32_t n = freeChunksOf(kTemp);
  ASSERT_EQ(AssignChunks(ownerOf(ws_), n - 1, 3), 1);
  qdosSetChunkBudget(0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = signalOf([&] { fs()->FSGET(global_, 1, 7, 3); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(s->route(), qdhost::Route::Direct);
  }
  qdosSetChunkBudget(-1);
  EXPECT_EQ(count("Temporary memory is low"), 1u);
  EXPECT_EQ(reportFiles(), 1u);
  fs()->FSRLS(global_, full);
  EXPECT_EQ(count("Temporary memory is no longer low"), 1u);
}

// A refill that gets only part of its chunks from the OS enters the low
// state, and when the single-chunk retry is refused too, the chunks it did
// get still serve the hand-out: nothing fails while the pool holds count + 1.
TEST_F(ChunkAssignTest, PartialRefillStillServesTheHandOut) {
  drainPool(kPerm, 4);
  qdosSetChunkBudget(3);
  const size_t before = chunkCount(memoryOf(ws_)->store.chunks);
  EXPECT_EQ(AssignChunks(ownerOf(ws_), 1, 4), 1);
  EXPECT_EQ(freeChunksOf(kPerm), 3u);
  EXPECT_EQ(chunkCount(memoryOf(ws_)->store.chunks), before + 1);
  EXPECT_EQ(fs()->FSMEMORYLOW(4), 1);
  qdosSetChunkBudget(-1);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
