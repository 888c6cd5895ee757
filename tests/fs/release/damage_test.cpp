// Damage that a release or a search meets in the blocks it is about to
// change, and releases through the wrong kind of handle: each is refused
// with the operation's code, nothing of the owner's storage changes, and no
// write lands where a damaged link or tag points.
//
// Layout in a fresh owner's Temp chunk (each allocation carved from the high
// end of the chunk's free block): F (free rest) | below | b | above | end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "global/btree_sizing.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

class DamageTest : public ModuleFixture {
 protected:
  void useOwner(bool global) {
    global_ = global;
    h_ = global ? host().globalHandle(host().addModule("Sql Engine")) : newWorkspace();
  }
  FreeStore& store() { return storeOf(h_); }
  Byte* get(uint32_t size) {
    void* body = fs()->FSGET(h_, size - layoutOf(h_).overhead, 1, 3);
    EXPECT_NE(body, nullptr);
    return body == nullptr ? nullptr : blockOf(h_, body);
  }
  void release(Byte* b) { fs()->FSRLS(h_, bodyOf(h_, b)); }
  std::string code(const char* op, const char* suffix) const {
    return std::string(global_ ? "Global" : "") + op + suffix;
  }
  // call must end with the error code on the owner's route and leave the
  // owner's free storage as it was.
  void expectRefused(const std::function<void()>& call, const std::string& expected) {
    const StoreSnapshot before = StoreSnapshot::of(store());
    std::optional<qdhost::Signal> s = signalOf(call);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code(), expected);
    EXPECT_EQ(s->route(), global_ ? qdhost::Route::Direct : qdhost::Route::Workspace);
    EXPECT_TRUE(StoreSnapshot::of(store()) == before) << "a refused call changes nothing";
  }

  bool global_ = false;
  QdHandle h_ = nullptr;
  // Where a damaged link points: a write through the link would land here.
  // It reads as a member whose next link leads back into the real list (so
  // that walking the list forward still closes) but whose previous link
  // does not point back at whoever points at it.
  alignas(16) std::array<Byte, 64> decoy_{};
  Byte* decoyBlock() { return decoy_.data() + 16; }
  Byte* decoyLeadingTo(Byte* next) {
    setNextMember(decoyBlock(), next);
    setPrevMember(decoyBlock(), decoyBlock());
    return decoyBlock();
  }
};

enum class Damage {
  LowerTailMarkedFree,   // one byte past the request of the block below sets its tail's free mark
  LowerTailGarbage,      // ... or makes its size implausible
  UpperHeadMarkedFree,   // a stray write makes the block above read as free
  UpperPrevLinkStale,    // a stale 8-byte write into the free block above, over its previous link
  UpperNextLinkStale,    // ... over its next link (keeping the zone word)
  LowerPrevLinkStale,    // ... over the previous link of the free block below, where the merge sends the rover
};
const char* const kDamageNames[] = {"LowerTailMarkedFree", "LowerTailGarbage", "UpperHeadMarkedFree",
                                    "UpperPrevLinkStale",  "UpperNextLinkStale", "LowerPrevLinkStale"};

class DamagedNeighbourTest : public DamageTest, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

TEST_P(DamagedNeighbourTest, ReleaseRefusesToMergeAndChangesNothing) {
  const auto& [damage, global] = GetParam();
  useOwner(global);
  Byte* above = get(64);
  Byte* b = get(64);
  Byte* below = get(64);
  ASSERT_EQ(below + 64, b);
  ASSERT_EQ(b + 64, above);
  const uint64_t belowTail = load<uint64_t>(b - 8);
  const uint32_t aboveHead = sizeWord(above);
  Byte* link = nullptr;
  uint64_t linkWas = 0;
  bool aboveReleased = false, belowReleased = false;
  switch (damage) {
    case Damage::LowerTailMarkedFree:
      // The request of `below` ends right at its tail tag.
      static_cast<unsigned char*>(bodyOf(h_, below))[64 - layoutOf(h_).overhead] = 0x81;
      ASSERT_EQ(sizeWord(b - 8), makeSizeWord(64, true));
      break;
    case Damage::LowerTailGarbage:
      static_cast<unsigned char*>(bodyOf(h_, below))[64 - layoutOf(h_).overhead] = 0x55;
      break;
    case Damage::UpperHeadMarkedFree:
      block::store<uint32_t>(above, makeSizeWord(64, true));
      break;
    case Damage::UpperPrevLinkStale:
      release(above);  // free, listed, neighbours in use
      aboveReleased = true;
      link = above + kPrevLinkOffset;
      linkWas = load<uint64_t>(link);
      setPrevMember(above, decoyBlock());
      break;
    case Damage::UpperNextLinkStale:
      release(above);
      aboveReleased = true;
      link = above + kLinkOffset;
      linkWas = load<uint64_t>(link);
      setNextMember(above, decoyLeadingTo(nextMember(above)));
      break;
    case Damage::LowerPrevLinkStale: {
      release(below);  // merges into the free rest below it, which keeps its place in the list
      belowReleased = true;
      Byte* lower = b - sizeOf(sizeWord(b - 8));
      link = lower + kPrevLinkOffset;
      linkWas = load<uint64_t>(link);
      setPrevMember(lower, decoyBlock());
      break;
    }
  }
  const std::vector<Byte> image(below, above + 64);
  const std::array<Byte, 64> decoyBefore = decoy_;

  expectRefused([&] { release(b); }, code("FSRLS", "03"));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), below)) << "no tag or link of the three blocks changed";
  EXPECT_EQ(decoy_, decoyBefore) << "nothing written where the damaged link points";

  // Undo the damage: the owner's storage is sound and the release works.
  if (!belowReleased) block::store<uint64_t>(b - 8, belowTail);
  if (link != nullptr) {
    block::store<uint64_t>(link, linkWas);
  } else {
    block::store<uint32_t>(above, aboveHead);
  }
  expectConsistent();
  release(b);
  if (!aboveReleased) release(above);
  if (!belowReleased) release(below);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedNeighbourTest,
                         ::testing::Combine(::testing::Values(Damage::LowerTailMarkedFree, Damage::LowerTailGarbage,
                                                              Damage::UpperHeadMarkedFree, Damage::UpperPrevLinkStale,
                                                              Damage::UpperNextLinkStale, Damage::LowerPrevLinkStale),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kDamageNames[static_cast<int>(std::get<0>(info.param))]) +
                                  (std::get<1>(info.param) ? "Global" : "Workspace");
                         });

class OwnerDamageTest : public DamageTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Owners, OwnerDamageTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Global" : "Workspace"); });

// A block released and then written through a stale pointer: the search that
// would take it whole finds its links broken and hands out nothing.
TEST_P(OwnerDamageTest, SearchRefusesAMemberWhoseLinksDoNotPointBack) {
  useOwner(GetParam());
  Byte* above = get(64);
  Byte* b = get(96);
  Byte* below = get(64);
  release(b);
  const uint64_t prevWas = load<uint64_t>(b + kPrevLinkOffset);
  if (!global_) {
    // A workspace block's body starts at the free block's previous link.
    Byte* stale = linkField(decoyBlock());
    std::memcpy(bodyOf(h_, b), &stale, sizeof stale);
    ASSERT_EQ(prevMember(b), decoyBlock());
  } else {
    setPrevMember(b, decoyBlock());
  }
  const std::array<Byte, 64> decoyBefore = decoy_;

  expectRefused([&] { fs()->FSGET(h_, 96 - layoutOf(h_).overhead, 1, 3); }, code("FSGET", "05"));
  EXPECT_EQ(decoy_, decoyBefore) << "nothing written where the stale link points";

  block::store<uint64_t>(b + kPrevLinkOffset, prevWas);
  expectConsistent();
  EXPECT_EQ(get(96), b);
  release(b);
  release(above);
  release(below);
}

// A merge into the free block below neither follows nor rewrites that
// block's link to its successor, so a stale write over it does not stop the
// release. It is met by the first change that follows the link: taking the
// merged block whole is refused, and nothing is written where it points.
TEST_P(OwnerDamageTest, StaleNextLinkOfTheBlockBelowIsMetWhenTheLinkIsFollowed) {
  if (QDMM_CHECKING >= 2) GTEST_SKIP() << "the checker run after every operation stops at the planted link first";
  useOwner(GetParam());
  Byte* above = get(64);
  Byte* b = get(64);
  Byte* below = get(64);
  release(below);  // merges into the free rest below it
  Byte* lower = b - sizeOf(sizeWord(b - 8));
  const uint64_t was = load<uint64_t>(lower + kLinkOffset);
  setNextMember(lower, decoyLeadingTo(nextMember(lower)));
  const std::array<Byte, 64> decoyBefore = decoy_;

  release(b);
  EXPECT_EQ(lower + blockSize(lower), above) << "b merged into the block below";
  EXPECT_EQ(decoy_, decoyBefore) << "nothing written where the stale link points";
  EXPECT_NE(global_ ? check::all() : check::workspace(*memoryOf(h_)), "") << "the checker sees the stale link";

  const uint32_t whole = blockSize(lower);
  expectRefused([&] { fs()->FSGET(h_, whole - layoutOf(h_).overhead, 1, 3); }, code("FSGET", "05"));
  EXPECT_EQ(decoy_, decoyBefore);

  block::store<uint64_t>(lower + kLinkOffset, was);
  expectConsistent();
  release(above);
  expectConsistent();
}

// The insertion after the rover rewrites the rover's successor's previous
// link: a release refuses when that link does not point back.
TEST_P(OwnerDamageTest, ReleaseRefusesToInsertAfterARoverWhoseSuccessorIsDamaged) {
  useOwner(GetParam());
  Byte* above = get(64);
  Byte* b = get(64);
  Byte* below = get(64);
  Byte* rover = freelist::roverMember(store(), kTemp);
  Byte* successor = nextMember(rover);
  const uint64_t was = load<uint64_t>(successor + kPrevLinkOffset);
  setPrevMember(successor, decoyBlock());

  expectRefused([&] { release(b); }, code("FSRLS", "03"));

  block::store<uint64_t>(successor + kPrevLinkOffset, was);
  release(b);
  release(above);
  release(below);
  expectConsistent();
}

// The shrink inserts the spare end right before the rover and so rewrites
// the rover's predecessor's next link.
TEST_P(OwnerDamageTest, ShrinkRefusesWhenTheRoversPredecessorIsDamaged) {
  useOwner(GetParam());
  Byte* above = get(64);
  Byte* b = get(128);
  Byte* below = get(64);
  Byte* rover = freelist::roverMember(store(), kTemp);
  Byte* predecessor = prevMember(rover);
  const uint64_t was = load<uint64_t>(predecessor + kLinkOffset);
  setNextMember(predecessor, decoyLeadingTo(rover));
  const std::vector<Byte> image(b, b + 128);

  expectRefused([&] { fs()->FSRESIZE(h_, bodyOf(h_, b), 1); }, code("FSRESIZE", "04"));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), b)) << "the block and its body as they were";

  block::store<uint64_t>(predecessor + kLinkOffset, was);
  release(b);
  release(above);
  release(below);
  expectConsistent();
}

// A block handed out for one kind of owner, released through the other: the
// other header layout reads the block's zone as 0xFFFF.
TEST_F(DamageTest, ReleaseThroughTheOtherKindOfHandleIsRefusedAsABadZone) {
  QdHandle ws = newWorkspace();
  QdHandle global = host().globalHandle(host().addModule("Sql Engine"));
  void* wsBody = fs()->FSGET(ws, 40, 1, 3);
  void* globalBody = fs()->FSGET(global, 40, 1, 3);
  ASSERT_NE(wsBody, nullptr);
  ASSERT_NE(globalBody, nullptr);

  h_ = ws;
  global_ = false;
  expectRefused([&] { fs()->FSRLS(ws, globalBody); }, "FSRLS01");
  h_ = global;
  global_ = true;
  expectRefused([&] { fs()->FSRLS(global, wsBody); }, "GlobalFSRLS01");

  fs()->FSRLS(ws, wsBody);
  fs()->FSRLS(global, globalBody);
  expectConsistent();
}

// A big block of one workspace released through another's handle: the
// releasing workspace's chunk list holds no chunk of it.
TEST_F(DamageTest, BigBlockOfAnotherWorkspaceIsRefusedAsDamage) {
  QdHandle a = newWorkspace();
  QdHandle b = newWorkspace();
  void* big = fs()->FSGET(a, 300000, 1, 3);
  ASSERT_NE(big, nullptr);
  const uint64_t live = qdosLiveChunks();
  h_ = b;
  expectRefused([&] { fs()->FSRLS(b, big); }, "FSRLS03");
  EXPECT_EQ(qdosLiveChunks(), live) << "the big chunk stays with its owner";
  fs()->FSRLS(a, big);
  EXPECT_EQ(qdosLiveChunks(), live - 1);
  expectConsistent();
}

// A block of one workspace released through another's handle: only the
// owner's chunk list can tell, so only the checking build refuses it.
TEST_F(DamageTest, ReleaseThroughAnotherWorkspaceIsRefusedByTheCheckingBuild) {
#if QDMM_CHECKING < 1
  GTEST_SKIP() << "release builds do not walk the owner's chunk list";
#else
  QdHandle a = newWorkspace();
  QdHandle b = newWorkspace();
  void* body = fs()->FSGET(a, 40, 1, 3);
  ASSERT_NE(body, nullptr);
  h_ = b;
  expectRefused([&] { fs()->FSRLS(b, body); }, "FSRLS03");
  fs()->FSRLS(a, body);
  expectConsistent();
#endif
}

// A B-tree big chunk made while the class's chunk size was still a node
// count reads, once FSBTREESIZE has sized the class, as a block a regular
// chunk holds. It is still told as big by its descriptor: released back to
// the OS, and at tear-down not taken into a common pool as a regular chunk.
class UnsizedBigChunkTest : public ModuleFixture {
 protected:
  UnsizedBigChunkTest() { largeNode_ = 0; }  // start without FSBTREESIZE
};

// The fresh chunks of a workspace made before the sizing hold one block of
// the node count's bytes (off the 32-byte granule): each is still listed
// free, as the release of a fresh chunk's block lists every block.
TEST_F(UnsizedBigChunkTest, AWorkspaceMadeBeforeTheSizingListsItsBtreeChunks) {
  QdHandle ws = newWorkspace();
  for (int cls : {kLargeBtree, kSmallBtree}) {
    const std::vector<Byte*> listed = members(storeOf(ws), cls);
    ASSERT_EQ(listed.size(), 1u) << "class " << cls;
    EXPECT_TRUE(isFree(listed[0]));
    EXPECT_EQ(blockSize(listed[0]), cls == kLargeBtree ? 1000u - 16 : 100u - 16);
  }
  ASSERT_EQ(host().destroyWorkspace(host().workspaceIds().back()), 0);
}

TEST_F(UnsizedBigChunkTest, StaysBigAfterTheSizing) {
  QdHandle global = host().globalHandle(host().addModule("Sql Engine"));
  QdHandle ws = newWorkspace();
  // Before the sizing the LargeBtree chunk size is 1,000 (its node count).
  void* wsBig = fs()->FSGET(ws, 2000, 1, 5);
  void* globalBig = fs()->FSGET(global, 2000, 1, 5);
  ASSERT_NE(wsBig, nullptr);
  ASSERT_NE(globalBig, nullptr);
  ASSERT_EQ(fs()->FSBTREESIZE(100, 40), 0);
  ASSERT_GT(chunkSizeOf(kLargeBtree), 2048u) << "the big blocks now read as regular by size";
  const uint32_t pooled = freeChunksOf(kLargeBtree);
  const uint64_t live = qdosLiveChunks();

  fs()->FSRLS(global, globalBig);
  EXPECT_EQ(qdosLiveChunks(), live - 1) << "the big chunk went back to the OS";
  expectConsistent();

  // The workspace's one goes back to the OS at tear-down, not into the
  // common pool as a regular chunk.
  Byte* wsBigBlock = blockOf(ws, wsBig);
  ASSERT_NE(chunklist::findByBase(storeOf(ws).chunks, wsBigBlock), nullptr);
  ASSERT_EQ(host().destroyWorkspace(host().workspaceIds().back()), 0);
  EXPECT_EQ(chunklist::findByBase(g_pools.commonPool[kLargeBtree], wsBigBlock), nullptr);
  EXPECT_GE(freeChunksOf(kLargeBtree), pooled);
  expectConsistent();
}

}  // namespace
}  // namespace qdmm::test
