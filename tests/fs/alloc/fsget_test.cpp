// FSGET and GlobalFSGET: the free-list search (exact fit, best fit, first
// fit for B-tree zones, the rover), big chunks, error codes on every route,
// and the answers when memory runs out.
#include <cstdio>

#include "alloc_fixture.h"
#include "global/global_ops.h"

namespace qdmm::test {
namespace {

// --- the search, the same for a workspace and for the global pool -------------

class SearchTest : public AllocFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the allocator under test: true for the global pool, false for the
  // workspace.
  Side s() { return side(GetParam()); }

  // Takes the size of the whole block, header and rounding included, so the same numbers describe
  // the same layout on both sides although their headers differ in size.
  void* get(uint32_t blockSize, uint16_t zone = 3) { return getBlock(s(), blockSize, zone); }
  void rls(void* p) { fs()->FSRLS(s().h, p); }

  // Blocks of the given sizes, each between two 32-byte blocks in use,
  // released last to first so that a search meets them in the given order
  // (then the rest of the chunk, which is the rover).
  std::vector<Byte*> freeBlocksInOrder(std::initializer_list<uint32_t> sizes) {
    // The used 32-byte block before the first body and after each one keeps released neighbours
    // from merging, so every size stays a separate free block.
    std::vector<void*> bodies;
    get(32);
    for (uint32_t size : sizes) {
      bodies.push_back(get(size));
      get(32);
    }
    // A block released later is met earlier. For {96, 64, 128} the releases run 128, 64, 96, and
    // the search then meets 96, 64, 128.
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) rls(*it);
    std::vector<Byte*> blocks;
    // The bodies are free by now, but their addresses still name the blocks because nothing merged
    // or moved.
    for (void* b : bodies) blocks.push_back(s().blockOf(b));
    return blocks;
  }
  // Lists the free blocks as the next search would meet them: the walk starts after the rover, so
  // the rover itself comes last.
  std::vector<Byte*> order(int cls = kTemp) { return searchOrder(*s().store, cls); }
};

// With 96, 64, 128 and the chunk's rest in the list, a first-fit search would stop at the 96.
// Taking the 64 shows that the search goes on until it finds an equal size.
TEST_P(SearchTest, ExactFitBeforeBestFit) {
  std::vector<Byte*> f = freeBlocksInOrder({96, 64, 128});
  std::vector<Byte*> before = order();
  // Three released blocks plus the rest of the chunk. The checks below index into this order, so a
  // different layout has to stop the test here.
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(std::vector<Byte*>(before.begin(), before.begin() + 3), f);

  void* p = get(64);
  EXPECT_EQ(s().blockOf(p), f[1]) << "the 64-byte block, though the 96 came first";
  EXPECT_FALSE(block::isFree(f[1]));
  // The rover is the block before the one taken: the search goes on after it.
  EXPECT_EQ(freelist::roverMember(*s().store, kTemp), f[0]);
  // With f[1] out of the list and the rover on f[0], the walk meets the 128, then the rest, and
  // ends at the 96.
  EXPECT_EQ(order(), (std::vector<Byte*>{f[2], before[3], f[0]}));
}

// No free block has 32 bytes, since the 32-byte separators are all in use, so the smallest larger
// block, the 64, is split. The caller gets its upper 32 bytes and the lower 32 stay free.
TEST_P(SearchTest, BestFitSplitsAndKeepsTheLowEndInPlace) {
  std::vector<Byte*> f = freeBlocksInOrder({96, 64, 128});
  Byte* rest = order()[3];
  void* p = get(32);
  EXPECT_EQ(s().blockOf(p), f[1] + 32) << "the upper half of the 64-byte block";
  // A size word holds twice the block size, with the low bit set while the block is free: 32 bytes
  // and free give 65.
  EXPECT_EQ(block::sizeWord(f[1]), 32u * 2 + 1);
  // The split moves the end of the free part, so a matching tail has to stand at the new end too.
  EXPECT_TRUE(block::tagsAgree(f[1]));
  // Same place in the list; the rover designates the shrunken block.
  EXPECT_EQ(freelist::roverMember(*s().store, kTemp), f[1]);
  EXPECT_EQ(order(), (std::vector<Byte*>{f[2], rest, f[0], f[1]}));
}

TEST_P(SearchTest, TiesGoToTheFirstMetAfterTheRover) {
  // Three equal blocks leave the search nothing but their order to choose by.
  std::vector<Byte*> f = freeBlocksInOrder({96, 96, 96});
  EXPECT_EQ(s().blockOf(get(64)), f[0] + 32);
  // After the first split the rover is on f[0], and f[1] would be met next. Moving the rover to
  // f[1] makes f[2] the first 96 on the walk and shows that the position of the rover decides, not
  // the address.
  freelist::setRover(*s().store, kTemp, f[1]);
  EXPECT_EQ(s().blockOf(get(64)), f[2] + 32) << "f[1] is the rover: it is met last";
}

TEST_P(SearchTest, NodeZonesTakeTheFirstBlockLargeEnough) {
  // Six nodes n[0] (highest) .. n[5]; n[4] and then n[1], n[2] released, so
  // the list after the rover is a merged 320 (n[2] + n[1]) and then n[4].
  std::vector<void*> n;
  // Each node is cut from the upper end of the free space, so later nodes lie lower. That is why
  // n[2] and n[1] merge into a block that starts at n[2], while n[3], still in use, keeps n[4]
  // apart.
  for (int i = 0; i < 6; ++i) n.push_back(get(kLargeNode, 5));
  rls(n[4]);
  rls(n[1]);
  rls(n[2]);
  std::vector<Byte*> before = order(kLargeBtree);
  ASSERT_GE(before.size(), 2u);
  // Checks the layout the test depends on: the merged double node has to come before the single
  // one, or first fit and best fit would give the same answer.
  ASSERT_EQ(before[0], s().blockOf(n[2]));
  ASSERT_EQ(block::blockSize(before[0]), 2 * kLargeNode);
  ASSERT_EQ(before[1], s().blockOf(n[4]));

  // One byte is asked for, yet a whole node is handed out. Best fit would have taken n[4], which
  // fits exactly; first fit splits the 320 and returns its upper 160 bytes, where n[1] used to be.
  void* p = fs()->FSGET(s().h, 1, 7, 5);
  EXPECT_EQ(p, n[1]) << "the upper half of the first large-enough block, not the exact fit after it";
  EXPECT_EQ(s().sizeOf(p), kLargeNode);
  EXPECT_TRUE(block::isFree(s().blockOf(n[4])));
}

INSTANTIATE_TEST_SUITE_P(Allocators, SearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "global" : "workspace"; });

// --- big chunks -------------------------------------------------------------------

struct BigCase {
  // Selects the side, and with it the extra bytes and the chunk owner expected below.
  bool global;
  uint16_t zone;
};

class BigChunkTest : public AllocFixture, public ::testing::WithParamInterface<BigCase> {};

// One byte above the limit must produce a chunk that holds a single block, and releasing that
// block must give the chunk back to the OS instead of the pool.
TEST_P(BigChunkTest, RequestsAboveTheBlockLimitGetAChunkOfTheirOwn) {
  const BigCase c = GetParam();
  Side s = side(c.global);
  const uint32_t limit = limitOfZone(c.zone);
  const int16_t cls = s.store->zones.zone[c.zone].chunkClass;
  // Zones 5 and 6 are left out because they refuse regular requests larger than their node size
  // with an error.
  if (c.zone <= 4) {
    // A block of exactly the limit is regular: it fills a chunk.
    void* p = fs()->FSGET(s.h, s.request(limit), 7, c.zone);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.sizeOf(p), limit);
    // No descriptor has this block as its base, which distinguishes a regular block from one in a
    // chunk of its own.
    EXPECT_EQ(chunklist::findByBase(s.store->chunks, s.blockOf(p)), nullptr);
    fs()->FSRLS(s.h, p);
  }
  // The baselines are read after the limit-sized block is released, so that part cannot shift the
  // counts compared at the end.
  const uint64_t live = qdosLiveChunks();
  const uint32_t pool = freeChunksOf(cls);
  const size_t chunks = chunkCount(s.store->chunks);

  // One byte past the limit rounds up to the next multiple of 32, hence limit + 32 for the block
  // before the big chunk's extra bytes are added.
  const uint32_t n = s.request(limit) + 1;
  const uint32_t need = limit + 32;
  void* p = fs()->FSGET(s.h, n, 9, c.zone);
  ASSERT_NE(p, nullptr);
  Byte* b = s.blockOf(p);
  ChunkDescriptor* d = chunklist::findByBase(s.store->chunks, b);
  ASSERT_NE(d, nullptr);
  // The chunk list is circular, so the head's prev is the tail.
  EXPECT_EQ(d, s.store->chunks->prev) << "appended at the tail";
  const uint32_t bytes = need + (c.global ? 16 : 8);
  EXPECT_EQ(d->size, bytes);
  EXPECT_EQ(d->chunkClass, cls);
  EXPECT_EQ(d->seenWholeFree, 1);
  // A global chunk belongs to the pool as a whole and carries -1. The user it was allocated for is
  // recorded in the block header, checked below.
  EXPECT_EQ(d->owner, c.global ? -1 : static_cast<int32_t>(wsId_));
  // The low bit is clear because the block is in use, and the size covers the extra bytes as well.
  EXPECT_EQ(block::sizeWord(b), bytes * 2);
  EXPECT_TRUE(block::tagsAgree(b));
  // The header keeps the size the caller asked for, not the rounded one.
  EXPECT_EQ(block::requestedSize(b), n);
  EXPECT_EQ(block::type(b), 9);
  EXPECT_EQ(block::zone(b), c.zone);
  if (c.global) {
    EXPECT_EQ(block::owner(b), owner_);
  }
  EXPECT_EQ(qdosLiveChunks(), live + 1);
  expectConsistent();

  fs()->FSRLS(s.h, p);
  // The live count falls back while the pool count stays as it was, so the chunk went to the OS
  // and was not kept for reuse.
  EXPECT_EQ(qdosLiveChunks(), live);
  EXPECT_EQ(chunkCount(s.store->chunks), chunks);
  EXPECT_EQ(freeChunksOf(cls), pool);
}

INSTANTIATE_TEST_SUITE_P(Zones, BigChunkTest,
                         ::testing::Values(BigCase{false, 2}, BigCase{false, 3}, BigCase{false, 4}, BigCase{false, 5},
                                           BigCase{false, 6}, BigCase{true, 2}, BigCase{true, 3}, BigCase{true, 4},
                                           BigCase{true, 5}, BigCase{true, 6}),
                         [](const auto& info) {
                           return std::string(info.param.global ? "global" : "workspace") + "_zone" +
                                  std::to_string(info.param.zone);
                         });

// --- error codes ------------------------------------------------------------------

enum class Mode { kPlain, kDirect, kSoft };

// One faulty request and what it leads to. The code is expected in the signal of the raising
// modes, while the soft mode is checked through its log.
struct CodeCase {
  uint16_t zone;
  uint32_t size;
  const char* code;
  std::vector<std::string> softEvents;  // what FSGETSOFT logs
};

class FsgetCodeTest : public AllocFixture, public ::testing::WithParamInterface<std::tuple<CodeCase, Mode>> {};

// The same fault is tried in three modes. Soft mode answers null and logs; the other two raise an
// error that differs in its route and log nothing.
TEST_P(FsgetCodeTest, IsReportedOnTheWorkspacesRoute) {
  const auto& [c, mode] = GetParam();
  const size_t mark = eventMark();
  if (mode == Mode::kSoft) {
    EXPECT_EQ(fs()->FSGETSOFT(ws_, c.size, 7, c.zone), nullptr);
    EXPECT_EQ(eventsSince(mark), c.softEvents);
    // The flag must be down again after the call, so that the soft mode does not reach into the
    // next request.
    EXPECT_EQ(memoryOf(ws_)->softFailure, 0);
    return;
  }
  auto s = signalOf([&] {
    if (mode == Mode::kDirect) {
      fs()->FSGETDIRECT(ws_, c.size, 7, c.zone);
    } else {
      fs()->FSGET(ws_, c.size, 7, c.zone);
    }
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
  EXPECT_EQ(s->code(), c.code);
  EXPECT_EQ(s->route(), mode == Mode::kDirect ? qdhost::Route::Direct : qdhost::Route::Workspace);
  if (mode == Mode::kPlain) {
    EXPECT_EQ(s->handle(), ws_);
  }
  EXPECT_EQ(eventsSince(mark), std::vector<std::string>{});
  // Stays zero even when FSGETDIRECT was left through a signal, so later plain calls keep to the
  // workspace route.
  EXPECT_EQ(memoryOf(ws_)->directErrors, 0);
}

// Builds names such as FSGET06_zone5_plain. The zone is needed because FSGET01 and FSGET06 each
// occur with two zones, and the order of the modes array must follow the Mode enum, whose value is
// the index.
std::string fsgetCodeName(const ::testing::TestParamInfo<std::tuple<CodeCase, Mode>>& info) {
  const CodeCase& c = std::get<0>(info.param);
  const char* modes[] = {"plain", "direct", "soft"};
  return std::string(c.code) + "_zone" + std::to_string(c.zone) + "_" + modes[static_cast<int>(std::get<1>(info.param))];
}

// In the soft mode a node request too large for its zone makes the search
// answer none: one refill, one more search, and "FSGONE".
const std::vector<std::string> kSoftNode5 = {"system error FSGET06", "system error FSGET06", "FSGONE"};

// The node sizes are one byte over the edge: the workspace adds 24 bytes, so 136 would still make
// a block of 160 in zone 5, and 72 one of 96 in zone 6.
INSTANTIATE_TEST_SUITE_P(
    Codes, FsgetCodeTest,
    ::testing::Combine(::testing::Values(CodeCase{7, 10, "FSGET01", {"system error FSGET01"}},
                                         CodeCase{65535, 10, "FSGET01", {"system error FSGET01"}},
                                         CodeCase{1, 10, "FSGET03", {"system error FSGET03"}},
                                         CodeCase{5, 137, "FSGET06", kSoftNode5},  // 161 > 160
                                         CodeCase{6, 73, "FSGET06", kSoftNode5}),  // 97 > 96
                       ::testing::Values(Mode::kPlain, Mode::kDirect, Mode::kSoft)),
    fsgetCodeName);

struct GlobalCodeCase {
  // When set, the call uses a global handle with owner 0 instead of the fixture's.
  bool ownerZero;
  uint16_t zone;
  uint32_t size;
  const char* code;
};

class GlobalCodeTest : public AllocFixture, public ::testing::WithParamInterface<std::tuple<GlobalCodeCase, bool>> {};

// On a global handle even a plain FSGET raises on the direct route, and the soft mode logs the
// code once. The workspace, in contrast, refills and searches again for an oversized node.
TEST_P(GlobalCodeTest, IsRaisedDirectlyOrLoggedInSoftMode) {
  const auto& [c, soft] = GetParam();
  QdHandle h = c.ownerZero ? host().globalHandle(0) : global_;
  const size_t mark = eventMark();
  // Both counts are taken before the call to show that neither the OS was asked nor a pool chunk
  // moved into the global store.
  const uint64_t attempts = qdosChunkAllocAttempts();
  const size_t chunks = chunkCount(g_subPools[0].store.chunks);
  if (soft) {
    EXPECT_EQ(fs()->FSGETSOFT(h, c.size, 7, c.zone), nullptr);
    EXPECT_EQ(eventsSince(mark), std::vector<std::string>{std::string("system error ") + c.code});
  } else {
    auto s = signalOf([&] { fs()->FSGET(h, c.size, 7, c.zone); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->route(), qdhost::Route::Direct);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
    EXPECT_EQ(s->code(), c.code);
    EXPECT_EQ(eventsSince(mark), std::vector<std::string>{});
  }
  // No refill: a search error ends the call at once.
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
  EXPECT_EQ(chunkCount(g_subPools[0].store.chunks), chunks);
}

// The second case shows the order of the checks: owner 0 is reported even with a size that would
// otherwise mean no memory. The global overhead is 32 bytes, 8 more than the workspace's, so the
// node limits are passed at 129 (161 > 160) and 65 (97 > 96).
INSTANTIATE_TEST_SUITE_P(Codes, GlobalCodeTest,
                         ::testing::Combine(::testing::Values(GlobalCodeCase{true, 3, 10, "GlobalFSGET00"},
                                                              GlobalCodeCase{true, 3, 0x80000000u, "GlobalFSGET00"},
                                                              GlobalCodeCase{false, 7, 10, "GlobalFSGET01"},
                                                              GlobalCodeCase{false, 65535, 10, "GlobalFSGET01"},
                                                              GlobalCodeCase{false, 0, 10, "GlobalFSGET03"},
                                                              GlobalCodeCase{false, 1, 10, "GlobalFSGET03"},
                                                              GlobalCodeCase{false, 5, 129, "GlobalFSGET06"},
                                                              GlobalCodeCase{false, 6, 65, "GlobalFSGET06"}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           const GlobalCodeCase& c = std::get<0>(info.param);
                           // The size belongs in the name because the two owner-zero cases share
                           // both code and zone.
                           return std::string(c.code) + "_zone" + std::to_string(c.zone) + "_size" +
                                  std::to_string(c.size) + (std::get<1>(info.param) ? "_soft" : "_raised");
                         });

class FsgetTest : public AllocFixture {
 protected:
  // Takes every free block of the side's Temp list (they stay allocated
  // until tear-down), leaves the Temp pool at its last chunk by handing the
  // others to sink, and makes the OS refuse.
  void exhaustTemp(const Side& s, QdHandle sink) {
    // The loop walks a list collected beforehand, since every FSGET changes the real one. Asking
    // for exactly a block's size takes it whole and leaves no remainder behind.
    for (Byte* b : searchOrder(*s.store, kTemp)) fs()->FSGET(s.h, s.request(block::blockSize(b)), 7, 3);
    ASSERT_TRUE(searchOrder(*s.store, kTemp).empty());
    const uint32_t n = freeChunksOf(kTemp);
    // Of n chunks, n - 1 go to the sink. It must not be the side under test, which would otherwise
    // gain free memory. The one chunk left is not handed out while the refill fails.
    ASSERT_EQ(AssignChunks(ownerOf(sink), n - 1, 3), 1);
    qdosSetChunkBudget(0);
  }
};

// A head and tail that disagree must be noticed when the search meets the block, before anything
// is carved from it.
TEST_F(FsgetTest, DamagedFreeBlockIsReportedAndEndsTheGlobalCall) {
  for (Side s : {workspaceSide(), globalSide()}) {
    SCOPED_TRACE(s.name);
    // The front is the first block the search meets, so the damage is certain to be seen.
    Byte* victim = searchOrder(*s.store, kTemp).front();
    Byte* tail = block::tailOf(victim, block::blockSize(victim));
    const uint32_t good = block::sizeWord(tail);
    // Size words count double, so adding 64 makes the tail claim 32 bytes more than the head while
    // the free bit stays set.
    block::store<uint32_t>(tail, good + 64);
    auto sig = signalOf([&] { fs()->FSGET(s.h, 100, 7, 3); });
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->code(), s.global ? "GlobalFSGET05" : "FSGET05");
    // The soft call is repeated for the global side because a search error ends it there: one log
    // line, no OS request and no chunk taken from the pool.
    if (s.global) {
      const uint64_t attempts = qdosChunkAllocAttempts();
      const size_t chunks = chunkCount(g_subPools[0].store.chunks);
      const uint32_t pool = freeChunksOf(kTemp);
      const size_t mark = eventMark();
      EXPECT_EQ(fs()->FSGETSOFT(s.h, 100, 7, 3), nullptr);
      EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"system error GlobalFSGET05"});
      EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
      EXPECT_EQ(chunkCount(g_subPools[0].store.chunks), chunks);
      EXPECT_EQ(freeChunksOf(kTemp), pool);
    }
    // Restores the tail so that the damage does not outlast this round.
    block::store<uint32_t>(tail, good);
  }
}

// With the list empty and the OS refusing, the answer depends on the request: type 20 gets a plain
// null, soft mode a null and a log line, and the remaining calls a NoMemory signal.
TEST_F(FsgetTest, WorkspaceWithoutMemoryAnswersByTypeAndMode) {
  Side s = workspaceSide();
  exhaustTemp(s, moduleGlobalHandle());
  // Compared after the type 20 calls to prove that nothing was raised, since a null result alone
  // would not show it.
  const size_t raised = host().errors().raised().size();

  // Type 20: null, and nothing from FSGET itself (the pool's own notices only).
  size_t mark = eventMark();
  EXPECT_EQ(fs()->FSGET(ws_, 100, 20, 3), nullptr);
  EXPECT_EQ(fs()->FSGET(ws_, kChunkLimit, 20, 3), nullptr) << "a refused big chunk too";
  for (const std::string& e : eventsSince(mark)) {
    EXPECT_EQ(e.find("FSGONE"), std::string::npos);
    EXPECT_EQ(e.find("system error"), std::string::npos);
  }
  EXPECT_EQ(host().errors().raised().size(), raised);

  mark = eventMark();
  EXPECT_EQ(fs()->FSGETSOFT(ws_, 100, 7, 3), nullptr);
  ASSERT_FALSE(eventsSince(mark).empty());
  // Notices from the failed refill may come first, so the last event is the one compared.
  EXPECT_EQ(eventsSince(mark).back(), "FSGONE");
  EXPECT_EQ(memoryOf(ws_)->softFailure, 0);

  auto plain = signalOf([&] { fs()->FSGET(ws_, 100, 7, 3); });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(plain->route(), qdhost::Route::Workspace);
  EXPECT_EQ(plain->value(), 256u);
  // Same kind and value as the plain call; just the route differs.
  auto direct = signalOf([&] { fs()->FSGETDIRECT(ws_, 100, 7, 3); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(direct->route(), qdhost::Route::Direct);
  EXPECT_EQ(direct->value(), 256u);
  EXPECT_EQ(memoryOf(ws_)->directErrors, 0);
}

// The global counterpart: the soft mode logs its own text, and a plain FSGET raises on the direct
// route because there is no workspace route to take.
TEST_F(FsgetTest, GlobalPoolWithoutMemoryLogsInSoftModeAndRaisesOtherwise) {
  exhaustTemp(globalSide(), ws_);
  const size_t mark = eventMark();
  EXPECT_EQ(fs()->FSGETSOFT(global_, 100, 7, 3), nullptr);
  ASSERT_FALSE(eventsSince(mark).empty());
  EXPECT_EQ(eventsSince(mark).back(), "UWFSGONE in GlobalFSGET");
  auto s = signalOf([&] { fs()->FSGET(global_, 100, 7, 3); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind(), qdhost::SignalKind::NoMemory);
  EXPECT_EQ(s->route(), qdhost::Route::Direct);
  EXPECT_EQ(s->value(), 256u);
}

TEST_F(FsgetTest, SizesAbove2GiBAreNoMemoryWithoutAskingTheOS) {
  const uint64_t attempts = qdosChunkAllocAttempts();
  // The two ends of the range in which the top bit of the size is set.
  for (uint32_t n : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    auto w = signalOf([&] { fs()->FSGET(ws_, n, 7, 3); });
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(w->route(), qdhost::Route::Workspace);
    EXPECT_EQ(w->value(), 256u);
    // The global pool looks at the size before the zone.
    for (uint16_t zone : {3, 7}) {
      // Zone 7 would give GlobalFSGET01 for a small size. Getting NoMemory here shows that the
      // size was rejected first.
      auto g = signalOf([&] { fs()->FSGET(global_, n, 7, zone); });
      ASSERT_TRUE(g);
      EXPECT_EQ(g->kind(), qdhost::SignalKind::NoMemory);
      EXPECT_EQ(g->route(), qdhost::Route::Direct);
      EXPECT_EQ(g->value(), 256u);
    }
    const size_t mark = eventMark();
    EXPECT_EQ(fs()->FSGETSOFT(global_, n, 7, 3), nullptr);
    EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"UWFSGONE in GlobalFSGET"});
  }
  // Covers all the calls above: such sizes are turned down before any chunk is requested.
  EXPECT_EQ(qdosChunkAllocAttempts(), attempts);
}

TEST_F(FsgetTest, LargestRequestReachesBigChunkAllocAndFailsAsNoMemory) {
  for (Side s : {workspaceSide(), globalSide()}) {
    SCOPED_TRACE(s.name);
    const size_t chunks = chunkCount(s.store->chunks);
    const size_t mark = eventMark();
    auto sig = signalOf([&] { fs()->FSGET(s.h, 0x7FFFFFFFu, 7, 3); });
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(sig->value(), 256u);
    // need = 0x7FFFFFFF + overhead rounded up to 32 = 0x80000020, plus the
    // big chunk's extra 8 (workspace) or 16 (global) bytes: the count asked
    // for, unsigned.
    const char* text = s.global ? "OS memory allocation of 2147483696 bytes failed in BigChunkAlloc()"
                                : "OS memory allocation of 2147483688 bytes failed in BigChunkAlloc()";
    EXPECT_EQ(eventsSince(mark), std::vector<std::string>{text});
    EXPECT_EQ(chunkCount(s.store->chunks), chunks);
  }
}

// Zone 0 blocks come from the host's allocateBlock, not from chunks. The pairs sit around a
// rounding edge: 120 + 8 is exactly 128, 121 + 8 goes up to 160, and a request for 0 bytes still
// takes 32.
TEST_F(FsgetTest, ZoneZeroAsksZoneZeroStorageForTheRoundedSize) {
  // n + 8 header bytes, rounded up to 32.
  const std::pair<uint32_t, uint64_t> cases[] = {{100, 128}, {120, 128}, {121, 160}, {0, 32}};
  for (const auto& [n, bytes] : cases) {
    SCOPED_TRACE(n);
    const size_t before = host().calls().count("allocateBlock");
    void* p = fs()->FSGET(ws_, n, 9, 0);
    ASSERT_NE(p, nullptr);
    std::vector<qdhost::Call> calls = host().calls().of("allocateBlock");
    // Exactly one host call per request, so the last recorded call is the one to examine.
    ASSERT_EQ(calls.size(), before + 1);
    const qdhost::Call& c = calls.back();
    EXPECT_EQ(c.args, (std::vector<uint64_t>{reinterpret_cast<uint64_t>(ws_), bytes, 9}));
    EXPECT_EQ(reinterpret_cast<uint64_t>(p), c.result + 8) << "the header takes the first 8 bytes";
    // The size reported back is the one asked for, not the rounded size passed to the host.
    EXPECT_EQ(fs()->FSOSIZE(ws_, p), n);
    EXPECT_EQ(fs()->FSOZONE(ws_, p), 0);
  }
}

class FsgetCountTest : public AllocFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void configure(qdhost::Host& host) override {
    // The false case runs the module without this import, and allocation has to work all the same
    // with the counter left at 0.
    if (!GetParam()) host.refuseImport(12);  // no performance-data service
  }
};

// Three workspace calls succeed and count. The global call does not add to the workspace's
// counter, and the zone 1 call ends in an error before it counts, so the total is 3 and not 5.
TEST_P(FsgetCountTest, CountsSuccessfulCallsOnlyWhileCounting) {
  const bool counting = GetParam();
  for (uint16_t zone : {2, 3, 5}) fs()->FSGET(ws_, 40, 7, zone);
  fs()->FSGET(global_, 40, 7, 3);
  signalOf([&] { fs()->FSGET(ws_, 40, 7, 1); });
  EXPECT_EQ(memoryOf(ws_)->fsgetCount, counting ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(PerfService, FsgetCountTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "present" : "absent"; });

// --- B-tree zones of a workspace made before or after FSBTREESIZE ---------------

// A workspace set up before the B-tree classes are sized copies node block
// sizes of 0, and its B-tree chunks are cut at the node counts' sizes (with
// the default 1000 and 100 nodes their one block is off the 32-byte
// granule). Once the sizing has run it must serve nodes like a workspace set
// up after it: it takes the node block sizes and gives those chunks back.
enum class Made { kBeforeSizing, kAfterSizing };

// Node counts whose chunks, taken as byte sizes before the sizing, are whole
// granules (1008 - 16 and 112 - 16), or the defaults (1000 - 16 and 100 - 16,
// off the granule).
class NodeZoneFixture : public AllocFixture {
 protected:
  explicit NodeZoneFixture(bool granuleNodeCounts) : granuleNodeCounts_(granuleNodeCounts) {
    largeNode_ = 0;  // the test runs FSBTREESIZE(100, 40) itself
  }
  void configure(qdhost::Host& host) override {
    if (!granuleNodeCounts_) return;
    host.config().set("MemoryManagement", "LargeBtreeMemoryChunkSize", "1008");
    host.config().set("MemoryManagement", "SmallBtreeMemoryChunkSize", "112");
  }

  // The workspace's regular B-tree chunks whose size is not their class's.
  size_t unsizedChunks(QdHandle h) {
    size_t n = 0;
    for (ChunkDescriptor* d : chunksOf(workspaceOf(h)->store.chunks))
      if (!d->big && (d->chunkClass == kLargeBtree || d->chunkClass == kSmallBtree) &&
          d->size != chunkSizeOf(d->chunkClass))
        ++n;
    return n;
  }

  // A workspace made before FSBTREESIZE(100, 40): node block sizes 0.
  QdHandle workspaceBeforeTheSizing() {
    QdHandle h = newWorkspace();
    EXPECT_EQ(workspaceOf(h)->store.zones.zone[5].minBlockSize, 0u);
    EXPECT_EQ(workspaceOf(h)->store.zones.zone[6].minBlockSize, 0u);
    return h;
  }
  void size() {
    ASSERT_TRUE(host().runBtreeSize(100, 40));
    ASSERT_EQ(chunkSizeOf(kLargeBtree), 1000u * kLargeNode + 16 + (granuleNodeCounts_ ? 8 * kLargeNode : 0));
  }

  bool granuleNodeCounts_;
};

struct NodeZoneCase {
  Made made;
  bool granuleNodeCounts;
};

void PrintTo(const NodeZoneCase& c, std::ostream* os) {
  *os << (c.made == Made::kBeforeSizing ? "before" : "after") << (c.granuleNodeCounts ? " 1008/112" : " defaults");
}

class NodeZoneTest : public NodeZoneFixture, public ::testing::WithParamInterface<NodeZoneCase> {
 protected:
  NodeZoneTest() : NodeZoneFixture(GetParam().granuleNodeCounts) {}

  // The workspace, made in the order the case says around FSBTREESIZE.
  QdHandle workspaceAroundTheSizing() {
    if (GetParam().made == Made::kAfterSizing) {
      size();
      return newWorkspace();
    }
    QdHandle h = workspaceBeforeTheSizing();
    size();
    EXPECT_EQ(unsizedChunks(h), 2u) << "one LargeBtree and one SmallBtree chunk of the node counts' sizes";
    return h;
  }
};

TEST_P(NodeZoneTest, ServesNodeBlocksOnceTheClassesAreSized) {
  QdHandle h = workspaceAroundTheSizing();
  const size_t unsized = unsizedChunks(h);
  const uint64_t live = qdosLiveChunks();

  struct Request {
    uint16_t zone;
    uint32_t n;
    uint32_t block;  // the node block it gets
  };
  const Request requests[] = {
      {6, 40, kSmallNode}, {5, 100, kLargeNode}, {5, kLargeNode - 24, kLargeNode}, {6, 1, kSmallNode}, {5, 0, kLargeNode},
  };
  std::vector<std::pair<void*, uint32_t>> held;
  for (const Request& r : requests) {
    SCOPED_TRACE("zone " + std::to_string(r.zone) + ", " + std::to_string(r.n) + " bytes");
    void* p = fs()->FSGET(h, r.n, 7, r.zone);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block::blockSize(block::blockOfBody(p, block::kWorkspaceLayout)), r.block);
    EXPECT_EQ(fs()->FSOSIZE(h, p), r.n);
    stamp(p, r.n, static_cast<uint8_t>(held.size()));
    held.emplace_back(p, r.n);
  }
  EXPECT_EQ(workspaceOf(h)->store.zones.zone[5].minBlockSize, kLargeNode);
  EXPECT_EQ(workspaceOf(h)->store.zones.zone[6].minBlockSize, kSmallNode);
  // The chunks of the node counts' sizes went to the OS; the sized ones
  // came from the pools, which still held chunks.
  EXPECT_EQ(unsizedChunks(h), 0u);
  EXPECT_EQ(qdosLiveChunks(), live - unsized);

  // More than one node block is still refused, in either zone.
  for (const auto& [zone, n] : {std::pair<uint16_t, uint32_t>{5, kLargeNode - 23}, {6, kSmallNode - 23}}) {
    SCOPED_TRACE("zone " + std::to_string(zone));
    auto sig = signalOf([&] { fs()->FSGET(h, n, 7, zone); });
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->code(), "FSGET06");
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(stamped(held[i].first, held[i].second, static_cast<uint8_t>(i))) << "block " << i;
    fs()->FSRLS(h, held[i].first);
  }
  expectConsistent();
}

// A big zone-5 block made before the sizing (its class's chunk size was
// then the node count) stays big, and the workspace serves nodes beside it.
class BigNodeBlockBeforeTheSizingTest : public NodeZoneFixture, public ::testing::WithParamInterface<bool> {
 protected:
  BigNodeBlockBeforeTheSizingTest() : NodeZoneFixture(GetParam()) {}
};

TEST_P(BigNodeBlockBeforeTheSizingTest, StaysBigWhileTheWorkspaceServesNodes) {
  QdHandle h = workspaceBeforeTheSizing();
  void* big = fs()->FSGET(h, 2000, 7, 5);
  ASSERT_NE(big, nullptr);
  stamp(big, 2000, 9);
  size();
  const uint64_t live = qdosLiveChunks();

  void* node = fs()->FSGET(h, 100, 7, 5);
  void* small = fs()->FSGET(h, 40, 7, 6);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(block::blockSize(block::blockOfBody(node, block::kWorkspaceLayout)), kLargeNode);
  EXPECT_EQ(block::blockSize(block::blockOfBody(small, block::kWorkspaceLayout)), kSmallNode);
  EXPECT_EQ(qdosLiveChunks(), live - 2) << "only the two chunks of the node counts' sizes went";
  EXPECT_TRUE(stamped(big, 2000, 9));
  expectConsistent();

  fs()->FSRLS(h, big);
  EXPECT_EQ(qdosLiveChunks(), live - 3) << "the big chunk went back to the OS";
  fs()->FSRLS(h, node);
  fs()->FSRLS(h, small);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(NodeCounts, BigNodeBlockBeforeTheSizingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Granule" : "Defaults"; });

INSTANTIATE_TEST_SUITE_P(Orders, NodeZoneTest,
                         ::testing::Values(NodeZoneCase{Made::kBeforeSizing, false},
                                           NodeZoneCase{Made::kBeforeSizing, true},
                                           NodeZoneCase{Made::kAfterSizing, false},
                                           NodeZoneCase{Made::kAfterSizing, true}),
                         [](const auto& info) {
                           return std::string(info.param.made == Made::kBeforeSizing ? "MadeBefore" : "MadeAfter") +
                                  (info.param.granuleNodeCounts ? "GranuleNodeCounts" : "DefaultNodeCounts");
                         });

}  // namespace
}  // namespace qdmm::test
