// A sub-pool of a split global pool keeps its last chunk of a class when it
// is wholly free, so that a thread taking and giving back one block at a
// time does not trade it with the common pool on every call. The chunk goes
// back when the sub-pool's last thread ends, when a refill of its class
// would ask the OS, and at tear-down; a pool of one sub-pool keeps none.
#include <vector>

#include "fs/owner_of.h"
#include "global/kept_chunks.h"
#include "global/sub_pool_fixture.h"
#include "owner_chunks/chunk_assign.h"
#include "pools/common_pool.h"

namespace qdmm::test {
namespace {

using namespace block;

constexpr uint32_t kWholeWorkspace = 262144 - 24;  // the workspace block that fills a Temp chunk

class SubPoolKeepTest : public SubPoolFixture {
 protected:
  // On worker i (its sub-pool i): one Temp block taken and given back, which
  // leaves the sub-pool its one Temp chunk, wholly free. Answers that chunk.
  ChunkDescriptor* oneBlockRound(uint32_t i) {
    ChunkDescriptor* d = nullptr;
    worker(i).run([&] {
      void* b = fs()->FSGET(global(), 100, 7, 3);
      ASSERT_NE(b, nullptr);
      d = chunkHolding(b);
      fs()->FSRLS(global(), b);
    });
    return d;
  }
  static std::vector<ChunkDescriptor*> tempChunksOf(uint32_t subPool) {
    return regularChunks(g_subPools[subPool].store, kTemp);
  }
};

TEST_F(SubPoolKeepTest, OneBlockAtATimeKeepsTheSubPoolsChunkAndTradesNothing) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  ChunkDescriptor* d = oneBlockRound(1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tempChunksOf(1), std::vector<ChunkDescriptor*>{d}) << "the sub-pool's one Temp chunk";
  ASSERT_EQ(g_subPools[1].kept[kTemp], d);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 1u);

  const uint32_t pooled = freeChunksOf(kTemp);
  const uint64_t taken = qdosChunksTaken();
  for (int round = 0; round < 50; ++round) EXPECT_EQ(oneBlockRound(1), d);
  EXPECT_EQ(freeChunksOf(kTemp), pooled) << "no chunk went to the common pool and back";
  EXPECT_EQ(qdosChunksTaken(), taken);
  EXPECT_EQ(tempChunksOf(1), std::vector<ChunkDescriptor*>{d});
  expectConsistent();
}

TEST_F(SubPoolKeepTest, TheKeptChunkGoesBackWhenTheSubPoolsLastThreadEnds) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  ChunkDescriptor* d = oneBlockRound(1);
  ASSERT_EQ(g_subPools[1].kept[kTemp], d);
  const uint32_t pooled = freeChunksOf(kTemp);
  worker(1).stop();
  EXPECT_EQ(g_subPools[1].kept[kTemp], nullptr);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 0u);
  EXPECT_TRUE(tempChunksOf(1).empty());
  EXPECT_EQ(freeChunksOf(kTemp), pooled + 1);
  EXPECT_EQ(d->owner, kNoOwner);
  EXPECT_FALSE(d->held) << "back in the common pool";
  expectConsistent();
}

// A chunk in use when its sub-pool lets go of it stays the sub-pool's, as
// any other, and goes back at the release that empties it.
TEST_F(SubPoolKeepTest, AKeptChunkInUseStaysUntilItsLastBlockGoes) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  ChunkDescriptor* d = oneBlockRound(1);
  void* held = worker(1).run([&] { return fs()->FSGET(global(), 100, 7, 3); });
  ASSERT_EQ(chunkHolding(held), d);
  returnKeptChunks(1, -1);
  EXPECT_EQ(g_subPools[1].kept[kTemp], nullptr);
  EXPECT_EQ(tempChunksOf(1), std::vector<ChunkDescriptor*>{d});
  // Its next wholly free moment keeps it again: it is still the last one.
  worker(1).run([&] { fs()->FSRLS(global(), held); });
  EXPECT_EQ(g_subPools[1].kept[kTemp], d);
  expectConsistent();
}

// A kept chunk is its sub-pool's only one of the class: a second one
// arriving ends the keep, so that the first goes back when it is wholly
// free again (the release asks nothing else of a kept chunk), and the one
// left last is kept again.
TEST_F(SubPoolKeepTest, ASecondChunkOfTheClassEndsTheKeep) {
  startWorkers(2);
  if (HasFatalFailure()) return;
  ChunkDescriptor* d = oneBlockRound(1);
  ASSERT_EQ(g_subPools[1].kept[kTemp], d);
  // One block that fills a chunk: it cannot come from d once d holds another.
  void* small = worker(1).run([&] { return fs()->FSGET(global(), 100, 7, 3); });
  void* whole = worker(1).run([&] { return fs()->FSGET(global(), kWholeWorkspace - 16, 7, 3); });
  ASSERT_NE(whole, nullptr);
  ChunkDescriptor* second = chunkHolding(whole);
  ASSERT_NE(second, d);
  EXPECT_EQ(g_subPools[1].kept[kTemp], nullptr) << "two chunks of the class: none is kept";
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 0u);
  // d, wholly free again beside the second chunk, goes back.
  worker(1).run([&] { fs()->FSRLS(global(), small); });
  EXPECT_EQ(tempChunksOf(1), std::vector<ChunkDescriptor*>{second});
  // The second, now the last, is kept.
  worker(1).run([&] { fs()->FSRLS(global(), whole); });
  EXPECT_EQ(g_subPools[1].kept[kTemp], second);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 1u);
  expectConsistent();
}

// Refills of another owner that would ask the OS take the kept chunks back
// first: with the OS giving nothing, a workspace still gets every chunk the
// sub-pools kept, and no low-memory notice is written.
TEST_F(SubPoolKeepTest, ARefillThatWouldAskTheOsTakesEveryKeptChunkFirst) {
  constexpr uint32_t kKeepers = 3;
  startWorkers(kKeepers + 1);
  if (HasFatalFailure()) return;
  std::vector<ChunkDescriptor*> kept;
  for (uint32_t i = 1; i <= kKeepers; ++i) kept.push_back(oneBlockRound(i));
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), kKeepers);

  QdHandle ws = newWorkspace();
  // The common pool down to its head.
  ASSERT_EQ(AssignChunks(ownerOf(ws), freeChunksOf(kTemp) - 1, 3), 1);
  qdosSetChunkBudget(0);
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < kKeepers; ++i) {
    void* b = fs()->FSGET(ws, kWholeWorkspace, 7, 3);
    ASSERT_NE(b, nullptr) << "block " << i << ": a kept chunk serves it";
    blocks.push_back(b);
  }
  qdosSetChunkBudget(-1);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 0u);
  for (uint32_t i = 1; i <= kKeepers; ++i) EXPECT_TRUE(tempChunksOf(i).empty()) << "sub-pool " << i;
  for (const std::string& e : host().events()) EXPECT_EQ(e.find("memory is low"), std::string::npos) << e;
  for (void* b : blocks) fs()->FSRLS(ws, b);
  expectConsistent();
}

// Tear-down with chunks kept gives every chunk back (the fixture checks
// that nothing is left with the OS stand-in).
TEST_F(SubPoolKeepTest, TearDownGivesTheKeptChunksBack) {
  startWorkers(3);
  if (HasFatalFailure()) return;
  oneBlockRound(1);
  oneBlockRound(2);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 2u);
  expectConsistent();
}

class SinglePoolKeepTest : public SubPoolFixture {
 protected:
  void configure(qdhost::Host& host) override {
    subPools_ = "1";
    SubPoolFixture::configure(host);
  }
};

// With one sub-pool the pool gives a wholly free chunk back as always.
TEST_F(SinglePoolKeepTest, APoolOfOneSubPoolKeepsNone) {
  const uint32_t pooled = freeChunksOf(kTemp);
  // Fill the pool's free Temp space so that the next block needs a chunk of its own.
  std::vector<void*> fill;
  FreeStore& s = g_subPools[0].store;
  for (int i = 0; i < 1000 && !members(s, kTemp).empty(); ++i)
    fill.push_back(fs()->FSGET(global(), blockSize(members(s, kTemp).front()) - 32, 7, 3));
  void* b = fs()->FSGET(global(), 100, 7, 3);
  ASSERT_NE(b, nullptr);
  ChunkDescriptor* d = chunkHolding(b);
  fs()->FSRLS(global(), b);
  EXPECT_EQ(g_subPools[0].kept[kTemp], nullptr);
  EXPECT_EQ(g_pools.keptChunks[kTemp].load(), 0u);
  EXPECT_FALSE(d->held) << "the chunk went back to its common pool";
  EXPECT_GE(freeChunksOf(kTemp) + 1, pooled);
  for (void* f : fill) fs()->FSRLS(global(), f);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
