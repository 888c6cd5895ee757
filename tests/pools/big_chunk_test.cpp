// Big chunks: a block too large for a regular chunk of its class gets an OS
// allocation of its own, listed with its owner, given straight back to the
// OS on release and at workspace destruction, reallocated in place on a
// resize that stays big, and refused (logged) when the OS says no.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "owner_chunks/big_chunk.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

class BigChunkTest : public ModuleFixture {
 protected:
  // The pool of one sub-pool: a split pool's sub-pool keeps its last chunk
  // of a class instead of giving it back (tests/global/sub_pool_keep_test.cpp).
  void configure(qdhost::Host& host) override { host.config().set("MemoryManagement", "GlobalSubPools", "1"); }
  static std::string bigAllocFailure(uint64_t bytes) {
    return "OS memory allocation of " + std::to_string(bytes) + " bytes failed in BigChunkAlloc()";
  }
  void expectFreeChunks(const uint32_t (&before)[kClassCount]) {
    for (int cls = 0; cls < kClassCount; ++cls) EXPECT_EQ(freeChunksOf(cls), before[cls]) << "class " << cls;
  }
  static void captureFreeChunks(uint32_t (&out)[kClassCount]) {
    for (int cls = 0; cls < kClassCount; ++cls) out[cls] = freeChunksOf(cls);
  }
};

// --- where a regular block ends and a big one begins ------------------------

struct BoundaryCase {
  OwnerKind owner;
  uint32_t n;            // bytes asked for in zone 4 (Perm, blockLimit 262144)
  uint32_t chunkBytes;   // 0: a regular block that fills a chunk; else the big chunk's size
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << ownerKindName(c.owner) << " n=" << c.n; }

class BigChunkBoundaryTest : public BigChunkTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(BigChunkBoundaryTest, ServesTheRequestAndGivesItBackOnRelease) {
  const BoundaryCase& c = GetParam();
  QdHandle h = handleOf(c.owner);
  FreeStore& s = storeOf(h);
  ASSERT_EQ(g_settings.chunkSize[kPerm], 262160u) << "the default Perm chunk, blockLimit 262,144";
  const uint64_t live = qdosLiveChunks();
  const uint64_t bytes = qdosLiveChunkBytes();
  uint32_t pools[kClassCount];
  captureFreeChunks(pools);

  void* body = fs()->FSGET(h, c.n, 9, 4);
  ASSERT_NE(body, nullptr);
  Byte* b = blockOf(h, body);
  ChunkDescriptor* d = chunklist::findByBase(s.chunks, b);
  EXPECT_EQ(fs()->FSOSIZE(h, body), c.n);

  if (c.chunkBytes == 0) {
    EXPECT_EQ(d, nullptr) << "a regular block lies inside its chunk, after the start sentinel";
    EXPECT_EQ(blockSize(b), 262144u);
    EXPECT_EQ(qdosLiveChunks(), live);
    expectConsistent();
    // Released as a regular block: its chunk, wholly free after use, goes
    // back to the pool rather than to the OS.
    const StoreSnapshot before = StoreSnapshot::of(s);
    fs()->FSRLS(h, body);
    EXPECT_EQ(freeChunksOf(kPerm), before.freeChunks[kPerm] + 1);
    EXPECT_EQ(qdosLiveChunks(), live);
  } else {
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, c.chunkBytes);
    EXPECT_EQ(d->chunkClass, kPerm);
    EXPECT_EQ(d->seenWholeFree, 1);
    EXPECT_EQ(d->owner, c.owner == OwnerKind::Global ? -1 : static_cast<int32_t>(workspaceOf(h)->header.ownerId));
    EXPECT_EQ(blockSize(b), c.chunkBytes) << "the block fills its big chunk, without sentinels";
    EXPECT_FALSE(isFree(b));
    EXPECT_TRUE(tagsAgree(b));
    EXPECT_EQ(qdosLiveChunks(), live + 1);
    EXPECT_EQ(qdosLiveChunkBytes(), bytes + c.chunkBytes);
    expectFreeChunks(pools);
    expectConsistent();

    StoreSnapshot before = StoreSnapshot::of(s);
    fs()->FSRLS(h, body);
    EXPECT_EQ(qdosLiveChunks(), live) << "the big chunk went back to the OS at once";
    EXPECT_EQ(qdosLiveChunkBytes(), bytes);
    EXPECT_EQ(chunklist::findByBase(s.chunks, b), nullptr);
    // Nothing else moved: the free lists and the pools are as they were.
    StoreSnapshot after = StoreSnapshot::of(s);
    for (int cls = 0; cls < kClassCount; ++cls) EXPECT_EQ(after.lists[cls], before.lists[cls]);
    expectFreeChunks(pools);
  }
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BigChunkBoundaryTest,
    ::testing::Values(BoundaryCase{OwnerKind::Workspace, 262144 - 24, 0},           // needs 262,144: regular
                      BoundaryCase{OwnerKind::Workspace, 262144 - 24 + 1, 262184},  // needs 262,176: need + 8
                      BoundaryCase{OwnerKind::Global, 262144 - 32, 0},
                      BoundaryCase{OwnerKind::Global, 262144 - 32 + 1, 262192}),    // need + 16
    [](const auto& info) {
      return ownerKindName(info.param.owner) + (info.param.chunkBytes == 0 ? "FillsARegularChunk" : "GetsABigChunk");
    });

// --- workspace destruction --------------------------------------------------

TEST_F(BigChunkTest, WorkspaceDestructionGivesBigChunksToTheOsAndRegularOnesToThePools) {
  const uint32_t id = host().createWorkspace();
  QdHandle h = host().workspaceHandle(id);
  ASSERT_NE(fs()->FSGET(h, 300000, 1, 4), nullptr);  // big, Perm
  ASSERT_NE(fs()->FSGET(h, 400000, 1, 3), nullptr);  // big, Temp
  ASSERT_NE(fs()->FSGET(h, 100, 1, 3), nullptr);     // a regular chunk in use
  uint32_t regular[kClassCount];
  for (int cls = 0; cls < kClassCount; ++cls)
    regular[cls] = static_cast<uint32_t>(regularChunks(storeOf(h), cls).size());
  ASSERT_EQ(descriptors(storeOf(h).chunks).size(), 6u);
  uint64_t bigBytes = 0;
  for (ChunkDescriptor* d : descriptors(storeOf(h).chunks))
    if (d->size > g_settings.chunkSize[d->chunkClass]) bigBytes += d->size;
  uint32_t pools[kClassCount];
  captureFreeChunks(pools);
  const uint64_t live = qdosLiveChunks();
  const uint64_t bytes = qdosLiveChunkBytes();

  EXPECT_EQ(host().destroyWorkspace(id), 0);

  EXPECT_EQ(qdosLiveChunks(), live - 2);
  EXPECT_EQ(qdosLiveChunkBytes(), bytes - bigBytes) << "exactly the two big chunks left";
  for (int cls = 0; cls < kClassCount; ++cls)
    EXPECT_EQ(freeChunksOf(cls), pools[cls] + regular[cls]) << "class " << cls;
  expectConsistent();
}

// --- a resize the OS refuses --------------------------------------------------

class BigChunkOwnerTest : public BigChunkTest, public ::testing::WithParamInterface<OwnerKind> {};

TEST_P(BigChunkOwnerTest, RefusedReallocationLeavesBlockDescriptorAndContents) {
  QdHandle h = handleOf(GetParam());
  FreeStore& s = storeOf(h);
  const uint32_t n = 300000;
  auto* body = static_cast<unsigned char*>(fs()->FSGET(h, n, 5, 4));
  ASSERT_NE(body, nullptr);
  for (uint32_t i = 0; i < n; ++i) body[i] = static_cast<unsigned char>(i * 7 + 3);
  Byte* b = blockOf(h, body);
  ChunkDescriptor* d = chunklist::findByBase(s.chunks, b);
  ASSERT_NE(d, nullptr);
  const ChunkDescriptor saved = *d;
  const uint64_t head = load<uint64_t>(b);
  const uint64_t tail = load<uint64_t>(tailOf(b, blockSize(b)));
  const size_t lines = host().events().size();

  qdosSetChunkBudget(0);
  EXPECT_EQ(fs()->FSRESIZE(h, body, n + 200000), nullptr);
  qdosSetChunkBudget(-1);

  EXPECT_EQ(chunklist::findByBase(s.chunks, b), d);
  EXPECT_EQ(d->base, saved.base);
  EXPECT_EQ(d->size, saved.size);
  EXPECT_EQ(d->next, saved.next);
  EXPECT_EQ(load<uint64_t>(b), head);
  EXPECT_EQ(load<uint64_t>(tailOf(b, blockSize(b))), tail);
  EXPECT_EQ(fs()->FSOSIZE(h, body), n);
  uint32_t differing = 0;
  for (uint32_t i = 0; i < n; ++i) differing += body[i] != static_cast<unsigned char>(i * 7 + 3);
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(host().events().size(), lines) << "a refused reallocation logs nothing";
  expectConsistent();

  // Allowed, the same resize reallocates the big chunk to exactly the
  // required size and keeps the contents.
  auto* grown = static_cast<unsigned char*>(fs()->FSRESIZE(h, body, n + 200000));
  ASSERT_NE(grown, nullptr);
  Byte* g = blockOf(h, grown);
  ChunkDescriptor* e = chunklist::findByBase(s.chunks, g);
  ASSERT_NE(e, nullptr);
  // 500,000 bytes + 24 (workspace) or + 32 (global), rounded up to 32.
  EXPECT_EQ(e->size, 500032u);
  EXPECT_EQ(blockSize(g), 500032u);
  EXPECT_EQ(fs()->FSOSIZE(h, grown), n + 200000);
  differing = 0;
  for (uint32_t i = 0; i < n; ++i) differing += grown[i] != static_cast<unsigned char>(i * 7 + 3);
  EXPECT_EQ(differing, 0u);
  expectConsistent();
  fs()->FSRLS(h, grown);
}

INSTANTIATE_TEST_SUITE_P(Owners, BigChunkOwnerTest, ::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
                         [](const auto& info) { return ownerKindName(info.param); });

// --- the OS refusing a big chunk or its descriptor ------------------------------

struct FailureCase {
  OwnerKind owner;
  bool descriptor;  // the heap refuses the descriptor; else the OS refuses the chunk
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << ownerKindName(c.owner) << (c.descriptor ? " descriptor" : " chunk");
}

class BigChunkFailureTest : public BigChunkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BigChunkFailureTest, LogsTheBytesAskedForAndSignalsNoMemory) {
  const FailureCase& c = GetParam();
  QdHandle h = handleOf(c.owner);
  FreeStore& s = storeOf(h);
  const uint32_t n = 262144;  // a 262,176-byte block, for either owner
  const uint64_t need = 262176;
  const StoreSnapshot before = StoreSnapshot::of(s);
  const uint64_t heap = qdosLiveHeapBlocks();

  if (c.descriptor) {
    qdosSetHeapBudget(0);
  } else {
    qdosSetChunkBudget(0);
  }
  std::optional<qdhost::Signal> sig = signalOf([&] { fs()->FSGET(h, n, 1, 4); });
  qdosSetHeapBudget(-1);
  qdosSetChunkBudget(-1);

  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(sig->value(), 256u);
  EXPECT_EQ(sig->route(), c.owner == OwnerKind::Global ? qdhost::Route::Direct : qdhost::Route::Workspace);
  const uint64_t logged = c.descriptor ? uint64_t{sizeof(ChunkDescriptor)}
                                       : need + (c.owner == OwnerKind::Global ? 16 : 8);
  EXPECT_EQ(host().events().back(), bigAllocFailure(logged));
  EXPECT_TRUE(StoreSnapshot::of(s) == before) << "no chunk kept, nothing listed";
  EXPECT_EQ(qdosLiveHeapBlocks(), heap);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, BigChunkFailureTest,
                         ::testing::Values(FailureCase{OwnerKind::Workspace, false}, FailureCase{OwnerKind::Global, false},
                                           FailureCase{OwnerKind::Workspace, true}, FailureCase{OwnerKind::Global, true}),
                         [](const auto& info) {
                           return ownerKindName(info.param.owner) + (info.param.descriptor ? "Descriptor" : "Chunk");
                         });

// --- sizes a sizeWord cannot hold ---------------------------------------------

struct HugeCase {
  OwnerKind owner;
  uint32_t n;
  uint64_t bytes;       // the big chunk: n + 24 (32 global) rounded up to 32, plus 8 (16 global)
  bool asksTheOs;       // whether its size fits a sizeWord (at most 0x7FFFFFFF)
  const char* logged;   // the count asked for, unsigned, as the line gives it
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << ownerKindName(c.owner) << " n=" << c.n; }

class BigChunkHugeTest : public BigChunkTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(BigChunkHugeTest, ChunksAbove0x7FFFFFFFBytesAreRefusedWithoutAskingTheOs) {
  const HugeCase& c = GetParam();
  QdHandle h = handleOf(c.owner);
  const uint64_t attempts = qdosChunkAllocAttempts();
  const uint64_t live = qdosLiveChunks();
  ASSERT_EQ(bigAllocFailure(c.bytes), c.logged);

  qdosSetChunkBudget(0);  // where the OS is asked, it says no: nothing of 2 GB is taken
  std::optional<qdhost::Signal> sig = signalOf([&] { fs()->FSGET(h, c.n, 1, 3); });
  qdosSetChunkBudget(-1);

  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts + (c.asksTheOs ? 1 : 0));
  EXPECT_EQ(qdosLiveChunks(), live);
  EXPECT_EQ(host().events().back(), c.logged);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BigChunkHugeTest,
    ::testing::Values(
        HugeCase{OwnerKind::Workspace, 0x7FFFFFC8u, 0x7FFFFFE8u, true,
                 "OS memory allocation of 2147483624 bytes failed in BigChunkAlloc()"},
        HugeCase{OwnerKind::Workspace, 0x7FFFFFC9u, 0x80000008u, false,
                 "OS memory allocation of 2147483656 bytes failed in BigChunkAlloc()"},
        // The largest request FSGET takes.
        HugeCase{OwnerKind::Workspace, 0x7FFFFFFFu, 0x80000028u, false,
                 "OS memory allocation of 2147483688 bytes failed in BigChunkAlloc()"},
        HugeCase{OwnerKind::Global, 0x7FFFFFC0u, 0x7FFFFFF0u, true,
                 "OS memory allocation of 2147483632 bytes failed in BigChunkAlloc()"},
        HugeCase{OwnerKind::Global, 0x7FFFFFC1u, 0x80000010u, false,
                 "OS memory allocation of 2147483664 bytes failed in BigChunkAlloc()"},
        HugeCase{OwnerKind::Global, 0x7FFFFFFFu, 0x80000030u, false,
                 "OS memory allocation of 2147483696 bytes failed in BigChunkAlloc()"}),
    [](const auto& info) { return ownerKindName(info.param.owner) + "N" + std::to_string(info.param.n); });

}  // namespace
}  // namespace qdmm::test
