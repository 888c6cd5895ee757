// Releasing blocks: FSRLS for a workspace and GlobalFSRLS (through a global
// handle) for the global pool. Merging with free neighbours, the list place
// and rover each case leaves, chunk edges, whole chunks going back to their
// pool, and the refused releases with their codes and routes.
//
// Layouts are built in a fresh owner's Temp chunk (zone 3): each allocation
// is carved from the high end of the chunk's free block, so blocks asked for
// in the order T, U, M, L, X lie in the chunk as
//   F (free rest) | X | L | M | U | T | end sentinel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

class ReleaseTest : public ModuleFixture {
 protected:
  // The pool of one sub-pool: a split pool's sub-pool keeps its last chunk
  // of a class instead of giving it back (tests/global/sub_pool_keep_test.cpp).
  void configure(qdhost::Host& host) override { host.config().set("MemoryManagement", "GlobalSubPools", "1"); }
  void useOwner(OwnerKind o) {
    owner_ = o;
    h_ = handleOf(o);
  }
  FreeStore& store() { return storeOf(h_); }
  // The default Temp chunk of 262,160 bytes less its two sentinels.
  static constexpr uint32_t limit() { return 262144; }
  // Head tag + header + tail tag: 24 for a workspace block, 32 for a global one.
  uint32_t overhead() const { return owner_ == OwnerKind::Global ? 32 : 24; }
  // A zone-3 block of exactly size bytes.
  Byte* get(uint32_t size) {
    void* body = fs()->FSGET(h_, size - overhead(), 1, 3);
    EXPECT_NE(body, nullptr);
    if (body == nullptr) return nullptr;
    Byte* b = blockOf(h_, body);
    EXPECT_EQ(blockSize(b), size);
    return b;
  }
  void release(Byte* b) { fs()->FSRLS(h_, bodyOf(h_, b)); }
  std::vector<Byte*> tempList() { return members(store(), kTemp); }
  Byte* rover() { return freelist::roverMember(store(), kTemp); }
  // The owner's Temp chunk, which must be its only one and hold one free block.
  ChunkDescriptor* freshTempChunk() {
    std::vector<ChunkDescriptor*> chunks = regularChunks(store(), kTemp);
    EXPECT_EQ(chunks.size(), 1u);
    if (chunks.size() != 1) return nullptr;
    EXPECT_EQ(tempList(), std::vector<Byte*>{firstBlock(chunks[0]->base)}) << "the chunk is untouched";
    return chunks[0];
  }
  // Expects call to be a refused release: the code on the owner's route, and
  // the owner's free storage as it was.
  void expectRefused(const std::function<void()>& call, const std::string& code, qdhost::Route route) {
    const StoreSnapshot before = StoreSnapshot::of(store());
    std::optional<qdhost::Signal> s = signalOf(call);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
    EXPECT_EQ(s->code(), code);
    EXPECT_EQ(s->route(), route);
    if (route == qdhost::Route::Workspace) {
      EXPECT_EQ(s->handle(), h_);
    }
    EXPECT_TRUE(StoreSnapshot::of(store()) == before) << "a refused release changes nothing";
    if (owner_ == OwnerKind::Workspace) {
      EXPECT_EQ(workspaceOf(h_)->directErrors, 0) << "the flag is cleared again";
    }
  }
  std::string code(const char* suffix) const {
    return std::string(owner_ == OwnerKind::Global ? "GlobalFSRLS" : "FSRLS") + suffix;
  }

  OwnerKind owner_ = OwnerKind::Workspace;
  QdHandle h_ = nullptr;
};

class ReleaseOwnerTest : public ReleaseTest, public ::testing::WithParamInterface<OwnerKind> {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (!HasFatalFailure()) useOwner(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Owners, ReleaseOwnerTest, ::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
                         [](const auto& info) { return ownerKindName(info.param); });

// --- what changes nothing -------------------------------------------------------

TEST_P(ReleaseOwnerTest, NullAndZoneZeroBlocksChangeNothing) {
  Byte* b = get(64);
  const StoreSnapshot before = StoreSnapshot::of(store());
  const size_t signals = host().errors().raised().size();

  fs()->FSRLS(h_, nullptr);
  EXPECT_TRUE(StoreSnapshot::of(store()) == before);

  // A block whose zone word reads 0 is zone-zero storage: left alone.
  void* zoneZero = nullptr;
  if (owner_ == OwnerKind::Workspace) {
    zoneZero = fs()->FSGET(h_, 100, 1, 0);
    ASSERT_NE(zoneZero, nullptr);
    const std::vector<Byte> header(static_cast<Byte*>(zoneZero) - 8, static_cast<Byte*>(zoneZero));
    fs()->FSRLS(h_, zoneZero);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), static_cast<Byte*>(zoneZero) - 8));
  } else {
    setZone(b, 0);
    fs()->FSRLS(h_, bodyOf(h_, b));
    EXPECT_EQ(sizeWord(b), 64u * 2) << "still in use";
    setZone(b, 3);
  }
  EXPECT_TRUE(StoreSnapshot::of(store()) == before);
  EXPECT_EQ(host().errors().raised().size(), signals);
  expectConsistent();
  release(b);
}

// --- refused releases -------------------------------------------------------------

enum class Fault { Zone1, Zone7, ZoneNegative, AlreadyFree, TailOverflow, HeadOverwrite };
const char* const kFaultNames[] = {"Zone1", "Zone7", "ZoneNegative", "AlreadyFree", "TailOverflow", "HeadOverwrite"};
enum class Route { Plain, Direct };

struct RefusalCase {
  Fault fault;
  const char* suffix;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << kFaultNames[static_cast<int>(c.fault)]; }
void PrintTo(Route r, std::ostream* os) { *os << (r == Route::Direct ? "FSRLSDIRECT" : "FSRLS"); }

class RefusedReleaseTest : public ReleaseTest,
                           public ::testing::WithParamInterface<std::tuple<RefusalCase, OwnerKind, Route>> {};

TEST_P(RefusedReleaseTest, SignalsItsCodeOnTheOwnersRouteAndChangesNothing) {
  const auto& [c, owner, route] = GetParam();
  useOwner(owner);
  // The block under test has both neighbours in use.
  Byte* above = get(64);
  Byte* b = get(64);
  Byte* below = get(64);
  const uint32_t n = 64 - overhead();  // the caller's bytes fill the block up to its tail
  const uint16_t zoneWord = zone(b);
  const uint8_t tailByte = load<uint8_t>(b + 56);
  const uint8_t headByte = load<uint8_t>(b);

  switch (c.fault) {
    case Fault::Zone1: setZone(b, 1); break;
    case Fault::Zone7: setZone(b, 7); break;
    case Fault::ZoneNegative: setZone(b, 0xFFFF); break;
    case Fault::AlreadyFree: release(b); break;
    case Fault::TailOverflow:
      // One byte written past the caller's n bytes lands in the tail tag.
      static_cast<unsigned char*>(bodyOf(h_, b))[n] = 0x55;
      ASSERT_EQ(load<uint8_t>(b + 56), 0x55);
      break;
    case Fault::HeadOverwrite:
      // A stray write into the head tag: it now claims 96 bytes in use,
      // and the tag 88 bytes on is not its tail.
      block::store<uint8_t>(b, static_cast<uint8_t>(makeSizeWord(96, false)));
      break;
  }
  std::vector<Byte> image(b, b + 64);

  auto call = [&] {
    if (route == Route::Direct) {
      fs()->FSRLSDIRECT(h_, bodyOf(h_, b));
    } else {
      fs()->FSRLS(h_, bodyOf(h_, b));
    }
  };
  // Workspace errors go to WorkspaceErrors unless FSRLSDIRECT runs; the
  // global pool always raises through DirectErrors.
  const qdhost::Route expected =
      owner == OwnerKind::Workspace && route == Route::Plain ? qdhost::Route::Workspace : qdhost::Route::Direct;
  expectRefused(call, code(c.suffix), expected);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), b)) << "the block's bytes are untouched";

  // Undo the fault; the owner's storage is sound and still works (for the
  // global pool: its lock was given back before the signal).
  if (c.fault != Fault::AlreadyFree) {
    setZone(b, zoneWord);
    block::store<uint8_t>(b + 56, tailByte);
    block::store<uint8_t>(b, headByte);
    release(b);
  }
  expectConsistent();
  Byte* again = get(64);
  EXPECT_EQ(again, b);
  release(again);
  release(above);
  release(below);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReleaseTest,
    ::testing::Combine(::testing::Values(RefusalCase{Fault::Zone1, "01"}, RefusalCase{Fault::Zone7, "01"},
                                         RefusalCase{Fault::ZoneNegative, "01"},
                                         RefusalCase{Fault::AlreadyFree, "02"},
                                         RefusalCase{Fault::TailOverflow, "03"},
                                         RefusalCase{Fault::HeadOverwrite, "03"}),
                       ::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
                       ::testing::Values(Route::Plain, Route::Direct)),
    [](const auto& info) {
      return std::string(kFaultNames[static_cast<int>(std::get<0>(info.param).fault)]) +
             ownerKindName(std::get<1>(info.param)) + (std::get<2>(info.param) == Route::Direct ? "Direct" : "");
    });

// --- merging ----------------------------------------------------------------------

enum class Merge { None, Lower, Upper, Both };
const char* const kMergeNames[] = {"NoNeighbourFree", "LowerFree", "UpperFree", "BothFree"};
void PrintTo(Merge m, std::ostream* os) { *os << kMergeNames[static_cast<int>(m)]; }

class MergeTest : public ReleaseTest, public ::testing::WithParamInterface<std::tuple<Merge, OwnerKind>> {};

// M (32 bytes) between L (64) and U (96), with Y, X and T keeping the
// layout closed, and Z, released last before M, standing between the rover
// and the neighbours in the list, so that the merged block's predecessor is
// not the rover: F | Y 64 | Z 32 | X 64 | L 64 | M 32 | U 96 | T 64.
TEST_P(MergeTest, ReleaseMergesAndTakesItsListPlace) {
  const auto& [merge, owner] = GetParam();
  useOwner(owner);
  ASSERT_NE(freshTempChunk(), nullptr);
  Byte* T = get(64);
  Byte* U = get(96);
  Byte* M = get(32);
  Byte* L = get(64);
  Byte* X = get(64);
  Byte* Z = get(32);
  Byte* Y = get(64);
  ASSERT_EQ(Y + 64, Z);
  ASSERT_EQ(Z + 32, X);
  ASSERT_EQ(X + 64, L);
  ASSERT_EQ(L + 64, M);
  ASSERT_EQ(M + 32, U);
  ASSERT_EQ(U + 96, T);

  const bool lowerFree = merge == Merge::Lower || merge == Merge::Both;
  const bool upperFree = merge == Merge::Upper || merge == Merge::Both;
  if (lowerFree) release(L);
  if (upperFree) release(U);
  release(Z);
  const std::vector<Byte*> before = tempList();
  Byte* const roverBefore = rover();
  ASSERT_EQ(nextMember(roverBefore), Z);
  const size_t listedBefore = before.size();

  release(M);

  // What the list must look like now, member by member.
  std::vector<Byte*> expected = before;
  Byte* merged = M;
  uint32_t mergedSize = 32;
  switch (merge) {
    case Merge::None: {
      // Right after the rover; the rover stays.
      auto at = roverBefore == freelist::head(store(), kTemp)
                    ? expected.begin()
                    : std::find(expected.begin(), expected.end(), roverBefore) + 1;
      expected.insert(at, M);
      break;
    }
    case Merge::Lower:
      merged = L;
      mergedSize = 64 + 32;
      break;
    case Merge::Upper:
      mergedSize = 32 + 96;
      *std::find(expected.begin(), expected.end(), U) = M;
      break;
    case Merge::Both:
      merged = L;
      mergedSize = 64 + 32 + 96;
      expected.erase(std::find(expected.begin(), expected.end(), U));
      break;
  }
  EXPECT_EQ(tempList(), expected);
  EXPECT_EQ(tempList().size(), listedBefore + (merge == Merge::None ? 1 : 0) - (merge == Merge::Both ? 1 : 0));
  EXPECT_EQ(sizeWord(merged), mergedSize * 2 + 1) << "size x 2 + free mark";
  EXPECT_EQ(std::memcmp(tailOf(merged, mergedSize), merged, 8), 0) << "tail copies the merged head";
  if (merge == Merge::None) {
    EXPECT_EQ(rover(), roverBefore);
  } else {
    EXPECT_EQ(rover(), prevMember(merged)) << "the rover is the merged block's predecessor";
  }
  // The released block's own head carries the free mark also where it now
  // lies inside the merged block.
  EXPECT_TRUE(isFree(M));
  expectConsistent();

  // A second release of any block released here is refused, and changes nothing.
  std::vector<Byte*> released{M, Z};
  if (lowerFree) released.push_back(L);
  if (upperFree) released.push_back(U);
  for (Byte* b : released) {
    SCOPED_TRACE(b == M ? "M" : b == L ? "L" : b == U ? "U" : "Z");
    const StoreSnapshot snap = StoreSnapshot::of(store());
    std::optional<qdhost::Signal> s = signalOf([&] { release(b); });
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->code() == code("02") || s->code() == code("03")) << s->code();
    EXPECT_TRUE(StoreSnapshot::of(store()) == snap);
  }
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTest,
                         ::testing::Combine(::testing::Values(Merge::None, Merge::Lower, Merge::Upper, Merge::Both),
                                            ::testing::Values(OwnerKind::Workspace, OwnerKind::Global)),
                         [](const auto& info) {
                           return std::string(kMergeNames[static_cast<int>(std::get<0>(info.param))]) +
                                  ownerKindName(std::get<1>(info.param));
                         });

TEST_P(ReleaseOwnerTest, ANewFreeBlockIsTheFirstTheNextSearchMeets) {
  ASSERT_NE(freshTempChunk(), nullptr);
  // Two 64-byte blocks, each between blocks in use, released in turn: the
  // later one sits right after the rover, so a request that splits a 64-byte
  // block (best fit, first met wins) takes it rather than the earlier one.
  get(32);
  Byte* first = get(64);
  get(32);
  Byte* second = get(64);
  get(32);
  release(first);
  release(second);
  EXPECT_EQ(nextMember(rover()), second);

  Byte* carved = get(32);
  EXPECT_EQ(carved, second + 32) << "the high end of the block met first";
  EXPECT_EQ(blockSize(second), 32u);
  EXPECT_EQ(blockSize(first), 64u);
  expectConsistent();
}

TEST_P(ReleaseOwnerTest, BlocksAtAChunksEdgesNeverMergeAcrossItsSentinels) {
  ChunkDescriptor* d = freshTempChunk();
  ASSERT_NE(d, nullptr);
  Byte* top = get(64);
  Byte* middle = get(64);
  Byte* bottom = get(limit() - 128);  // the rest, exactly
  ASSERT_EQ(bottom, firstBlock(d->base));
  ASSERT_EQ(top + 64, d->base + d->size - 8);
  ASSERT_TRUE(tempList().empty());

  release(top);
  EXPECT_EQ(sizeWord(top), 64u * 2 + 1);
  release(bottom);
  EXPECT_EQ(sizeWord(bottom), (limit() - 128) * 2 + 1);
  EXPECT_EQ(load<uint32_t>(d->base), 0u);
  EXPECT_EQ(load<uint32_t>(d->base + d->size - 8), 0u);
  std::vector<Byte*> listed = tempList();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<Byte*>{bottom, top}));
  expectConsistent();
  release(middle);
}

// --- whole chunks -------------------------------------------------------------------

TEST_P(ReleaseOwnerTest, AChunkWhollyFreeAgainGoesBackToItsPoolAtTheLastRelease) {
  ChunkDescriptor* d = freshTempChunk();
  ASSERT_NE(d, nullptr);
  Byte* a = get(64);
  Byte* b = get(128);
  const uint32_t pool = freeChunksOf(kTemp);
  const uint64_t live = qdosLiveChunks();

  release(a);
  EXPECT_TRUE(listed(store().chunks, d)) << "still partly in use";
  EXPECT_EQ(freeChunksOf(kTemp), pool);

  release(b);
  EXPECT_FALSE(listed(store().chunks, d)) << "the owner's list lost the chunk";
  EXPECT_TRUE(listed(g_pools.commonPool[kTemp], d));
  EXPECT_EQ(d->owner, -1);
  EXPECT_EQ(freeChunksOf(kTemp), pool + 1);
  EXPECT_EQ(qdosLiveChunks(), live) << "below the pool's maximum nothing goes to the OS";
  for (Byte* m : tempList())
    EXPECT_FALSE(m > d->base && m < d->base + d->size) << "the chunk's block left the free list";
  expectConsistent();
}

TEST_P(ReleaseOwnerTest, TheFirstReleaseAfterAssignmentKeepsTheChunk) {
  ChunkDescriptor* first = freshTempChunk();
  ASSERT_NE(first, nullptr);
  Byte* whole = get(limit());
  const uint32_t pool = freeChunksOf(kTemp);

  // No room left: a refill assigns a chunk, formats it and releases its
  // single block, which finds it wholly free for the first time.
  Byte* small = get(64);
  std::vector<ChunkDescriptor*> chunks = regularChunks(store(), kTemp);
  ASSERT_EQ(chunks.size(), 2u);
  ChunkDescriptor* fresh = chunks[0] == first ? chunks[1] : chunks[0];
  EXPECT_TRUE(small > fresh->base && small < fresh->base + fresh->size);
  EXPECT_EQ(fresh->seenWholeFree, 1);
  EXPECT_EQ(fresh->owner, owner_ == OwnerKind::Global ? -1 : static_cast<int32_t>(workspaceOf(h_)->header.ownerId));
  EXPECT_EQ(freeChunksOf(kTemp), pool - 1);
  expectConsistent();

  // After use, wholly free again: back to the pool, each in turn.
  release(small);
  EXPECT_FALSE(listed(store().chunks, fresh));
  release(whole);
  EXPECT_FALSE(listed(store().chunks, first));
  EXPECT_EQ(freeChunksOf(kTemp), pool + 1);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
