// FSRESIZE and GlobalFSRESIZE: in place, by moving, big chunks, error codes,
// and the promise that a resize refused for lack of memory leaves the old
// block exactly as it was.
#include "alloc_fixture.h"
#include "global/global_ops.h"

namespace qdmm::test {
namespace {

// Each test runs twice, once per value of the bool parameter: false drives a workspace, true the
// global allocator. The helpers hide the difference, so a test states sizes as block sizes and
// lets s().request turn them into what a caller would ask for.
class ResizeTest : public AllocFixture, public ::testing::WithParamInterface<bool> {
 protected:
  Side s() { return side(GetParam()); }
  void* get(uint32_t blockSize, uint16_t zone = 3) { return getBlock(s(), blockSize, zone); }
  void rls(void* p) { fs()->FSRLS(s().h, p); }
  void* resize(void* p, uint32_t n) { return fs()->FSRESIZE(s().h, p, n); }
  // The rover and the search order are read from the Temp class, where the blocks of the default
  // zone 3 are listed.
  Byte* rover() { return freelist::roverMember(*s().store, kTemp); }
  std::vector<Byte*> order() { return searchOrder(*s().store, kTemp); }
  // The pointer leads into code_, so it holds only until the next call of code; use it before
  // building another one.
  const char* code(const char* suffix) {
    code_ = std::string(s().global ? "GlobalFSRESIZE" : "FSRESIZE") + suffix;
    return code_.c_str();
  }
  // A missing signal ends only this helper, not the test that called it: ASSERT_TRUE returns from
  // the function it stands in.
  void expectSignal(const std::optional<qdhost::Signal>& sig, const char* expected) {
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->kind(), qdhost::SignalKind::Error);
    EXPECT_EQ(sig->code(), expected);
    EXPECT_EQ(sig->route(), s().global ? qdhost::Route::Direct : qdhost::Route::Workspace);
  }
  std::string code_;
};

TEST_P(ResizeTest, NullBlockAnswersNull) { EXPECT_EQ(resize(nullptr, 10), nullptr); }

TEST_P(ResizeTest, GrowsIntoAFreeUpperNeighbour) {
  // A 64-byte block with a free block above, grown to need 96 bytes: a 64
  // above is split (its upper 32 stay free and become the rover), a 32 above
  // is taken whole (the rover goes to its predecessor).
  for (uint32_t upperSize : {64u, 32u}) {
    SCOPED_TRACE(upperSize);
    get(32);
    // Carving hands out the high end of a free block, so a block allocated earlier lies above the
    // one allocated next. That is why the upper neighbour is allocated before p. The 32-byte
    // blocks around the pair stay in use and keep the release of upper from merging with anything
    // else.
    void* upper = get(upperSize);
    void* p = get(64);
    get(32);
    rls(upper);
    Byte* const upperBlock = s().blockOf(upper);
    // Read before the resize, because taking the upper block whole removes it from the list and
    // its links can no longer be asked.
    Byte* const pred = block::prevMember(upperBlock);
    stamp(p, s().request(64), 1);
    EXPECT_EQ(resize(p, s().request(96)), p);
    EXPECT_EQ(block::requestedSize(s().blockOf(p)), s().request(96));
    EXPECT_TRUE(stamped(p, s().request(64), 1));
    // The new end of p. With 64 above, 64 + 64 - 96 leaves 32 bytes, enough for a block of its
    // own; with 32 above, 64 + 32 - 96 leaves nothing, and this address is the 32-byte block still
    // in use.
    Byte* above = s().blockOf(p) + s().sizeOf(p);
    if (upperSize == 64) {
      EXPECT_EQ(s().sizeOf(p), 96u);
      // A size word is twice the block size, with the low bit set when the block is free: a free
      // 32 reads 65.
      EXPECT_EQ(block::sizeWord(above), 32u * 2 + 1);
      EXPECT_EQ(rover(), above);
    } else {
      EXPECT_EQ(s().sizeOf(p), 96u);
      EXPECT_FALSE(block::isFree(above));
      EXPECT_EQ(rover(), pred);
    }
    expectConsistent();
  }
}

TEST_P(ResizeTest, ShrinkGivesTheTailBackJustBeforeTheRover) {
  get(32);
  void* other = get(64);
  get(32);
  void* p = get(128);
  get(32);
  rls(other);
  // Taken after other is released, so that the comparison below shows only what the shrink did to
  // the rover.
  Byte* const roverBefore = rover();
  stamp(p, s().request(32), 2);
  EXPECT_EQ(resize(p, s().request(32)), p);
  EXPECT_EQ(s().sizeOf(p), 32u);
  Byte* rest = s().blockOf(p) + 32;
  // 128 less the 32 kept leaves 96 bytes, and the free size word is 96 * 2 + 1 = 193.
  EXPECT_EQ(block::sizeWord(rest), 96u * 2 + 1);
  EXPECT_EQ(block::zone(rest), 3) << "a free block keeps its zone word";
  EXPECT_EQ(rover(), roverBefore);
  // A search starts at the member after the rover and reaches the rover last, so a block inserted
  // just before the rover comes right ahead of it.
  EXPECT_EQ(order(), (std::vector<Byte*>{s().blockOf(other), rest, roverBefore}))
      << "met last but one by the next search";
  EXPECT_TRUE(stamped(p, s().request(32), 2));
  expectConsistent();
}

TEST_P(ResizeTest, ShrinkWithAFreeUpperNeighbourMovesTheTailIntoIt) {
  get(32);
  void* upper = get(64);
  void* p = get(128);
  get(32);
  rls(upper);
  Byte* const upperBlock = s().blockOf(upper);
  // Both neighbours in the list are noted while the upper block is still a member; the enlarged
  // free block must later stand between the same two.
  Byte* const pred = block::prevMember(upperBlock);
  Byte* const succ = block::nextMember(upperBlock);
  EXPECT_EQ(resize(p, s().request(32)), p);
  EXPECT_EQ(s().sizeOf(p), 32u);
  Byte* rest = s().blockOf(p) + 32;
  // The 96 bytes cut from p join the 64 already free above: one block of 160, not two free
  // neighbours, with the word 321.
  EXPECT_EQ(block::sizeWord(rest), (96u + 64u) * 2 + 1);
  EXPECT_TRUE(block::tagsAgree(rest));
  // It took the upper block's place in the list and is the rover.
  EXPECT_EQ(block::prevMember(rest), pred);
  EXPECT_EQ(block::nextMember(rest), succ);
  EXPECT_EQ(rover(), rest);
  expectConsistent();
}

TEST_P(ResizeTest, SameRequiredSizeChangesOnlyTheRequestedSize) {
  get(32);
  void* p = get(64);
  get(32);
  const std::vector<Byte*> before = order();
  Byte* const roverBefore = rover();
  // Block sizes go in steps of 32, so asking for 20 bytes less than a 64-byte block can hold still
  // rounds up to 64. No bytes change hands, and the free list and rover must stay as they were.
  const uint32_t n = s().request(64) - 20;
  EXPECT_EQ(resize(p, n), p);
  EXPECT_EQ(s().sizeOf(p), 64u);
  EXPECT_EQ(block::requestedSize(s().blockOf(p)), n);
  EXPECT_EQ(order(), before);
  EXPECT_EQ(rover(), roverBefore);
}

TEST_P(ResizeTest, MovesWhenTheUpperBlockIsTooSmall) {
  get(32);
  void* upper = get(32);
  void* p = get(64);
  get(32);
  rls(upper);
  stamp(p, s().request(64), 3);
  // Even with the free neighbour there are only 64 + 32 = 96 bytes in place, short of 128, so the
  // block has to go elsewhere.
  void* q = resize(p, s().request(128));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(s().sizeOf(q), 128u);
  EXPECT_TRUE(stamped(q, s().request(64), 3)) << "the old requested bytes are copied";
  Byte* nb = s().blockOf(q);
  EXPECT_EQ(block::requestedSize(nb), s().request(128));
  // A move must carry over more than the contents: the type, the zone and, for a global block, the
  // owner belong to the block and not to the resize call.
  EXPECT_EQ(block::type(nb), 7);
  EXPECT_EQ(block::zone(nb), 3);
  if (s().global) {
    EXPECT_EQ(block::owner(nb), owner_);
  }
  // The old block was released and merged with the free 32 above it.
  EXPECT_EQ(block::sizeWord(s().blockOf(p)), 96u * 2 + 1);
  expectConsistent();
}

TEST_P(ResizeTest, NodeZonesCannotBeResized) {
  for (uint16_t zone : {5, 6}) {
    SCOPED_TRACE(zone);
    void* p = fs()->FSGET(s().h, 10, 7, zone);
    const uint32_t word = block::sizeWord(s().blockOf(p));
    expectSignal(signalOf([&] { resize(p, 20); }), code("01"));
    if (s().global) {
      // The last argument 1 asks for the soft mode, where the same refusal comes back as null plus
      // a logged event instead of a signal. The mark limits the comparison to events of this one
      // call.
      const size_t mark = eventMark();
      EXPECT_EQ(GlobalFSRESIZE(owner_, p, 20, 1), nullptr);
      EXPECT_EQ(eventsSince(mark), std::vector<std::string>{"system error GlobalFSRESIZE01"});
    }
    // The refusal has to come before anything is written, so both the size word and the requested
    // size of 10 are checked.
    EXPECT_EQ(block::sizeWord(s().blockOf(p)), word);
    EXPECT_EQ(block::requestedSize(s().blockOf(p)), 10u);
  }
}

TEST_P(ResizeTest, DamageAndUnknownBigBlocksAreReportedWithTheirCodes) {
  struct Case {
    const char* suffix;
    // Each set-up runs inside the loop rather than when the table is built, since it changes the
    // heap and the damage of one case must be repaired before the next one starts.
    std::function<std::pair<void*, uint32_t>()> setUp;  // block and new size
    std::function<void()> repair;
  };
  Byte* corrupted = nullptr;
  uint32_t good = 0;
  // Raises the tail's size word by 64, which is 32 bytes of size with the free bit untouched. A
  // used 64-byte block then has 128 in its head and 192 in its tail. Only one damage can be
  // outstanding, because corrupted and good are shared with repair.
  auto corrupt = [&](Byte* b) {
    corrupted = block::tailOf(b, block::blockSize(b));
    good = block::sizeWord(corrupted);
    block::store<uint32_t>(corrupted, good + 64);
  };
  auto repair = [&] { block::store<uint32_t>(corrupted, good); };
  alignas(16) Byte fake[64] = {};
  const Case cases[] = {
      {"02",
       [&] {
         get(32);
         void* p = get(64);
         get(32);
         // The block's own tags disagree here; the case for code 04 damages the neighbour instead
         // and leaves p whole.
         corrupt(s().blockOf(p));
         return std::pair{p, s().request(32)};
       },
       repair},
      {"03",
       [&] {
         get(32);
         void* p = get(64);
         get(32);
         // With used blocks on both sides the release merges nothing, so p still has a header of
         // its own, now marked free.
         rls(p);
         return std::pair{p, s().request(32)};
       },
       [] {}},
      {"04",
       [&] {
         get(32);
         void* upper = get(64);
         void* p = get(64);
         get(32);
         rls(upper);
         corrupt(s().blockOf(upper));
         // The request has to grow past 64 bytes, since it is the free block above, whose tags
         // disagree, that the resize must consult.
         return std::pair{p, s().request(96)};
       },
       repair},
      {"05",
       [&] {
         // A big block whose start no chunk of the owner has.
         block::store<uint32_t>(fake, (kChunkLimit + 32) * 2);
         block::setZone(fake, 3);
         return std::pair{s().bodyOf(fake), s().request(kChunkLimit) + 100};
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto [p, n] = c.setUp();
    expectSignal(signalOf([&] { resize(p, n); }), code(c.suffix));
    if (s().global) {
      const size_t mark = eventMark();
      EXPECT_EQ(GlobalFSRESIZE(owner_, p, n, 1), nullptr);
      EXPECT_EQ(eventsSince(mark), std::vector<std::string>{std::string("system error ") + code(c.suffix)});
    }
    // The tags are put right before the consistency check, which would otherwise look at the
    // planted damage.
    c.repair();
    expectConsistent();
  }
}

TEST_P(ResizeTest, BigBlockStayingBigKeepsItsDescriptor) {
  // One byte more than a regular chunk can hold, the smallest request that needs a big block.
  const uint32_t n = s().request(kChunkLimit) + 1;
  void* p = fs()->FSGET(s().h, n, 7, 3);
  stamp(p, n, 4);
  // A big block starts at the base of its own chunk, so its address finds the descriptor. A
  // regular block has no such entry, which other tests here use to tell the two apart.
  ChunkDescriptor* d = chunklist::findByBase(s().store->chunks, s().blockOf(p));
  ASSERT_NE(d, nullptr);
  const uint64_t live = qdosLiveChunks();
  const size_t chunks = chunkCount(s().store->chunks);

  struct Step {
    uint32_t n;
    uint32_t need;
  };
  // Grow to twice the limit, then shrink to a size that is still big.
  const Step steps[] = {{s().request(2 * kChunkLimit), 2 * kChunkLimit},
                        {s().request(kChunkLimit) + 50, kChunkLimit + 64}};
  // The smallest size so far bounds the bytes that must survive. Both steps ask for more than n,
  // so here it stays at n: the first asks for twice the limit, the second for 49 bytes more than
  // n.
  uint32_t kept = n;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.n);
    void* q = resize(p, step.n);
    ASSERT_NE(q, nullptr);
    Byte* b = s().blockOf(q);
    // The storage may have moved, but the descriptor must be the same object, now found under the
    // new base, with its size following the block.
    EXPECT_EQ(chunklist::findByBase(s().store->chunks, b), d);
    EXPECT_EQ(d->base, b);
    EXPECT_EQ(d->size, step.need);
    EXPECT_EQ(block::sizeWord(b), step.need * 2);
    EXPECT_TRUE(block::tagsAgree(b));
    EXPECT_EQ(block::requestedSize(b), step.n);
    kept = std::min(kept, step.n);
    EXPECT_TRUE(stamped(q, kept, 4));
    EXPECT_EQ(qdosLiveChunks(), live);
    EXPECT_EQ(chunkCount(s().store->chunks), chunks);
    // The old address may be gone after a reallocation, so the next step must start from the
    // answer.
    p = q;
  }
  expectConsistent();
}

TEST_P(ResizeTest, BigBlockShrunkToARegularSizeMovesAndFreesItsChunk) {
  // Down to a small block, and down to one that fills a regular chunk.
  for (uint32_t m : {1000u, s().request(kChunkLimit)}) {
    SCOPED_TRACE(m);
    const uint32_t n = s().request(kChunkLimit) + 1;
    void* p = fs()->FSGET(s().h, n, 7, 3);
    stamp(p, n, 5);
    // The count must fall by exactly one, which also shows that the regular block cost no new
    // chunk from the OS.
    const uint64_t live = qdosLiveChunks();
    void* q = resize(p, m);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_LE(s().sizeOf(q), kChunkLimit);
    EXPECT_EQ(chunklist::findByBase(s().store->chunks, s().blockOf(p)), nullptr);
    EXPECT_EQ(chunklist::findByBase(s().store->chunks, s().blockOf(q)), nullptr) << "a regular block";
    EXPECT_EQ(qdosLiveChunks(), live - 1) << "the big chunk went back to the OS";
    EXPECT_TRUE(stamped(q, m, 5));
    expectConsistent();
    fs()->FSRLS(s().h, q);
  }
}

TEST_P(ResizeTest, BlockFillingAChunkStaysRegularUntilItOutgrowsIt) {
  void* p = fs()->FSGET(s().h, s().request(kChunkLimit), 7, 3);
  ASSERT_EQ(s().sizeOf(p), kChunkLimit);
  // Only the bytes of the smallest size the block passes through are stamped, so the same check
  // holds after the shrink and the later move.
  stamp(p, s().request(kChunkLimit - 64), 6);
  // Five bytes fewer still round up to the full limit, so the block keeps filling its chunk.
  EXPECT_EQ(resize(p, s().request(kChunkLimit) - 5), p);
  EXPECT_EQ(s().sizeOf(p), kChunkLimit);
  EXPECT_EQ(chunklist::findByBase(s().store->chunks, s().blockOf(p)), nullptr);
  EXPECT_EQ(resize(p, s().request(kChunkLimit - 64)), p);
  EXPECT_EQ(s().sizeOf(p), kChunkLimit - 64);
  EXPECT_EQ(chunklist::findByBase(s().store->chunks, s().blockOf(p)), nullptr);
  expectConsistent();

  // The 64 bytes given back above would only restore the limit, and this request needs 32 more
  // than that, so growing in place cannot work.
  void* q = resize(p, s().request(kChunkLimit) + 1);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  ChunkDescriptor* d = chunklist::findByBase(s().store->chunks, s().blockOf(q));
  ASSERT_NE(d, nullptr) << "it moved into a big chunk";
  EXPECT_GT(d->size, g_settings.chunkSize[kTemp]);
  EXPECT_TRUE(stamped(q, s().request(kChunkLimit - 64), 6));
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Allocators, ResizeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "global" : "workspace"; });

class FsresizeTest : public AllocFixture {};

TEST_F(FsresizeTest, ZoneZeroShrinksInPlaceAndGrowsByMoving) {
  void* p = fs()->FSGET(ws_, 100, 9, 0);
  stamp(p, 100, 7);
  // Counting the host's allocateBlock calls shows whether a resize stayed in place: none may be
  // added until the size grows.
  const size_t calls = host().calls().count("allocateBlock");
  EXPECT_EQ(fs()->FSRESIZE(ws_, p, 100), p);
  EXPECT_EQ(fs()->FSRESIZE(ws_, p, 50), p);
  EXPECT_EQ(fs()->FSOSIZE(ws_, p), 50u);
  EXPECT_EQ(host().calls().count("allocateBlock"), calls);

  void* q = fs()->FSRESIZE(ws_, p, 200);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  std::vector<qdhost::Call> all = host().calls().of("allocateBlock");
  ASSERT_EQ(all.size(), calls + 1);
  EXPECT_EQ(all.back().args[1], 224u);  // 200 + 8 rounded up to 32
  // Only 50 bytes are checked although 100 were stamped: the requested size was 50 when the block
  // moved, and that is what is copied.
  EXPECT_TRUE(stamped(q, 50, 7));
  EXPECT_EQ(fs()->FSOSIZE(ws_, q), 200u);
  EXPECT_EQ(fs()->FSOTYP(ws_, q), 9);
  EXPECT_EQ(fs()->FSOZONE(ws_, q), 0);
  EXPECT_TRUE(stamped(p, 50, 7)) << "the old storage is left to zone-zero storage";
}

// --- no memory: the old block stays intact ------------------------------------

enum class Shortage { kMove, kToBig, kBigRealloc, kZoneZero, kOversize, kOversizeWrap };

struct NoMemCase {
  bool global;
  Shortage what;
  bool quiet;  // workspace: a block of type 20; global: the soft mode
};

// The names are picked by the enumerator's value, so the array must keep the order of Shortage. A
// soft global move becomes global_move_soft, a quiet workspace one workspace_move_type20.
std::string noMemName(const ::testing::TestParamInfo<NoMemCase>& info) {
  const char* names[] = {"move", "toBig", "bigRealloc", "zoneZero", "oversize", "oversizeWrap"};
  const NoMemCase& c = info.param;
  return std::string(c.global ? "global_" : "workspace_") + names[static_cast<int>(c.what)] +
         (c.quiet ? (c.global ? "_soft" : "_type20") : "");
}

class NoMemoryTest : public AllocFixture, public ::testing::WithParamInterface<NoMemCase> {};

TEST_P(NoMemoryTest, LeavesTheOldBlockIntact) {
  const NoMemCase c = GetParam();
  Side s = side(c.global);
  const uint16_t type = !c.global && c.quiet ? 20 : 7;
  const uint16_t zone = c.what == Shortage::kZoneZero ? 0 : 3;
  const uint32_t n = c.what == Shortage::kBigRealloc ? s.request(kChunkLimit) + 1
                     : zone == 0                     ? 100
                                                     : s.request(64);
  void* p = fs()->FSGET(s.h, n, type, zone);
  ASSERT_NE(p, nullptr);
  stamp(p, n, 8);

  uint32_t newSize = 0;
  switch (c.what) {
    case Shortage::kMove: {
      // The rest of the chunk in use, the pool at its last chunk.
      getBlock(s, kChunkLimit - 64);
      ASSERT_TRUE(searchOrder(*s.store, kTemp).empty());
      const uint32_t left = freeChunksOf(kTemp);
      ASSERT_EQ(AssignChunks(ownerOf(c.global ? ws_ : moduleGlobalHandle()), left - 1, 3), 1);
      newSize = s.request(1024);
      break;
    }
    case Shortage::kToBig: newSize = s.request(kChunkLimit) + 1; break;
    case Shortage::kBigRealloc: newSize = s.request(2 * kChunkLimit); break;
    case Shortage::kZoneZero:
      host().zoneZero().allocateCue().failAlways();
      newSize = 200;
      break;
    // Doubled for a size word, this value no longer fits in 32 bits.
    case Shortage::kOversize: newSize = 0x80000000u; break;
    case Shortage::kOversizeWrap: newSize = 0xFFFFFFE0u; break;  // + 32 wraps to 0
  }

  // A zone-zero block has no tags or descriptor to compare, so b stays null and the checks that
  // depend on it are skipped.
  Byte* b = zone == 0 ? nullptr : s.blockOf(p);
  Byte header[16];
  std::memcpy(header, static_cast<Byte*>(p) - s.layout.bodyOffset + (zone == 0 ? 8 : 0), 16);
  const uint32_t tail = b != nullptr ? block::tailSizeWord(b) : 0;
  ChunkDescriptor* d = b != nullptr ? chunklist::findByBase(s.store->chunks, b) : nullptr;
  const uint32_t chunkBytes = d != nullptr ? d->size : 0;

  // The OS refuses chunks only from here on, after the set-up has taken what it needs, and the
  // budget is lifted again before the results are checked.
  qdosSetChunkBudget(0);
  const size_t mark = eventMark();
  const bool bigRealloc = c.what == Shortage::kBigRealloc;
  // A refused big reallocation answers null without a message on every
  // route; everything else is the allocator's no-memory answer.
  const bool expectNull = bigRealloc || c.quiet;
  // The soft global calls are handled first because they answer null for each kind of shortage,
  // oversized requests included.
  if (c.global && c.quiet) {
    EXPECT_EQ(GlobalFSRESIZE(owner_, p, newSize, 1), nullptr);
  } else if (expectNull && !(c.what == Shortage::kOversize || c.what == Shortage::kOversizeWrap)) {
    EXPECT_EQ(fs()->FSRESIZE(s.h, p, newSize), nullptr);
  } else {
    auto sig = signalOf([&] { fs()->FSRESIZE(s.h, p, newSize); });
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->kind(), qdhost::SignalKind::NoMemory);
    EXPECT_EQ(sig->value(), 256u);
    EXPECT_EQ(sig->route(), c.global ? qdhost::Route::Direct : qdhost::Route::Workspace);
  }
  qdosSetChunkBudget(-1);
  std::vector<std::string> events = eventsSince(mark);
  if (bigRealloc) {
    EXPECT_EQ(events, std::vector<std::string>{});
  } else if (c.global && c.quiet) {
    ASSERT_FALSE(events.empty());
    // The message names GlobalFSGET, not GlobalFSRESIZE.
    EXPECT_EQ(events.back(), "UWFSGONE in GlobalFSGET");
  }

  EXPECT_TRUE(stamped(p, n, 8));
  EXPECT_EQ(std::memcmp(header, static_cast<Byte*>(p) - s.layout.bodyOffset + (zone == 0 ? 8 : 0), 16), 0);
  if (b != nullptr) {
    EXPECT_EQ(block::tailSizeWord(b), tail);
    EXPECT_TRUE(block::tagsAgree(b));
  }
  if (d != nullptr) {
    EXPECT_EQ(d->base, b);
    EXPECT_EQ(d->size, chunkBytes);
  }
  expectConsistent();
  // Still a valid block: it can be released.
  fs()->FSRLS(s.h, p);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoMemoryTest,
    ::testing::Values(NoMemCase{false, Shortage::kMove, false}, NoMemCase{false, Shortage::kMove, true},
                      NoMemCase{false, Shortage::kToBig, false}, NoMemCase{false, Shortage::kToBig, true},
                      NoMemCase{false, Shortage::kBigRealloc, false}, NoMemCase{false, Shortage::kZoneZero, false},
                      NoMemCase{false, Shortage::kZoneZero, true}, NoMemCase{false, Shortage::kOversize, false},
                      NoMemCase{true, Shortage::kMove, false}, NoMemCase{true, Shortage::kMove, true},
                      NoMemCase{true, Shortage::kToBig, false}, NoMemCase{true, Shortage::kToBig, true},
                      NoMemCase{true, Shortage::kBigRealloc, false}, NoMemCase{true, Shortage::kBigRealloc, true},
                      NoMemCase{true, Shortage::kOversize, false}, NoMemCase{true, Shortage::kOversize, true},
                      NoMemCase{true, Shortage::kOversizeWrap, false}, NoMemCase{true, Shortage::kOversizeWrap, true}),
    noMemName);

}  // namespace
}  // namespace qdmm::test
