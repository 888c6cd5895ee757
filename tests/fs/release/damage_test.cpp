// Damage that a release or a search meets in the blocks it is about to
// change, and blocks of another owner handed to a release, a resize or an
// array entry: each is refused with the operation's code, nothing of the
// owners' storage changes, and no write lands where a damaged link or tag
// points.
//
// Layout in a fresh owner's Temp chunk (each allocation carved from the high
// end of the chunk's free block): F (free rest) | below | b | above | end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "global/btree_sizing.h"
#include "pools/chunk_map.h"
#include "pools/probe.h"
#include "qdmm/ar.h"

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
  LowerTailNearTheLimit, // four bytes past the request of the block below: its tail reads free, of nearly the
                         // class's block limit, a lower neighbour that would start far below the chunk
};
const char* const kDamageNames[] = {"LowerTailMarkedFree", "LowerTailGarbage",   "UpperHeadMarkedFree",
                                    "UpperPrevLinkStale",  "UpperNextLinkStale", "LowerPrevLinkStale",
                                    "LowerTailNearTheLimit"};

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
    case Damage::LowerTailNearTheLimit: {
      const uint32_t nearLimit = blockLimitOfClass(kTemp) / kGranule * kGranule;
      ASSERT_GT(nearLimit, static_cast<uint32_t>(b - chunkmap::find(b)->base)) << "it would start below the chunk";
      block::store<uint32_t>(static_cast<Byte*>(bodyOf(h_, below)) + 64 - layoutOf(h_).overhead,
                             makeSizeWord(nearLimit, true));
      ASSERT_EQ(sizeWord(b - 8), makeSizeWord(nearLimit, true));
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
                                                              Damage::UpperNextLinkStale, Damage::LowerPrevLinkStale,
                                                              Damage::LowerTailNearTheLimit),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kDamageNames[static_cast<int>(std::get<0>(info.param))]) +
                                  (std::get<1>(info.param) ? "Global" : "Workspace");
                         });

// A released block written through its stale pointer: zeros (or a wild
// value) over its previous link, the first 8 bytes of a workspace block's
// body. The release of the block right above it would merge into it and
// follow that link to move the rover: it is refused before the link is read
// through.
struct StaleLink {
  const char* name;
  uint64_t value;
};
class StaleLinkBelowTest : public DamageTest,
                           public ::testing::WithParamInterface<std::tuple<OwnerKind, StaleLink>> {};

TEST_P(StaleLinkBelowTest, ReleaseThatWouldMergeIntoTheBlockIsRefused) {
  useOwner(std::get<0>(GetParam()) == OwnerKind::Global);
  Byte* above = get(64);
  Byte* b = get(64);
  Byte* below = get(64);
  Byte* separator = get(64);  // keeps below from merging into the free rest
  ASSERT_EQ(separator + 64, below);
  release(below);
  ASSERT_TRUE(isFree(below));
  ASSERT_EQ(blockSize(below), 64u);
  Byte* const link = below + kPrevLinkOffset;
  static_assert(kWorkspaceLayout.bodyOffset == kPrevLinkOffset, "a workspace body starts over the previous link");
  const uint64_t was = load<uint64_t>(link);
  block::store<uint64_t>(link, std::get<1>(GetParam()).value);
  const std::vector<Byte> image(below, above + 64);

  expectRefused([&] { release(b); }, code("FSRLS", "03"));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), below)) << "no tag or link of the three blocks changed";

  block::store<uint64_t>(link, was);
  expectConsistent();
  release(b);
  release(above);
  release(separator);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleLinkBelowTest,
                         ::testing::Combine(::testing::Values(OwnerKind::Workspace, OwnerKind::Global),
                                            ::testing::Values(StaleLink{"Zeros", 0}, StaleLink{"Wild", 0x10})),
                         [](const auto& info) {
                           return ownerKindName(std::get<0>(info.param)) + std::get<1>(info.param).name;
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

// --- a block of another owner ------------------------------------------------

// The entry a case hands the other owner's block to.
enum class Call {
  kRelease,       // FSRLS
  kResizeGrow,    // FSRESIZE to twice the request (a big block stays big)
  kResizeShrink,  // FSRESIZE to 40 bytes (a big block would move to a regular one)
  kArFree,
  kArGrow,  // ARGROW ... ARSETCOUNT: a growth by one element past the full capacity
  kArGrowFill,
  kArExtend,
  kArAppend,
  kArInsert,
  kArSetCount,
  kArShrink,  // by one element (keeps the capacity); a big array to 10 elements (a regular block)
};
bool isArrayCall(Call c) { return c >= Call::kArFree; }

struct ForeignCase {
  const char* name;
  OwnerKind holder;  // whose block it is
  OwnerKind caller;  // whose handle it is handed to: another workspace, or the other kind of owner
  bool big;          // the block of a big chunk
  Call call;
  const char* code;
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

// The owners' blocks sit in chunks the map knows, so a block handed to
// another owner is refused in every build. A block read through the other
// kind of handle meets the other header layout first, which reads its zone
// as 0xFFFF: FSRLS and FSRESIZE refuse it as a bad zone; the array entries
// ask the map before they read the header, and refuse it as damage.
constexpr OwnerKind kWs = OwnerKind::Workspace;
constexpr OwnerKind kGlobal = OwnerKind::Global;
const ForeignCase kForeignCases[] = {
    {"ReleaseThroughAnotherWorkspace", kWs, kWs, false, Call::kRelease, "FSRLS03"},
    {"BigReleaseThroughAnotherWorkspace", kWs, kWs, true, Call::kRelease, "FSRLS03"},
    {"GrowthThroughAnotherWorkspace", kWs, kWs, false, Call::kResizeGrow, "FSRESIZE02"},
    {"ShrinkThroughAnotherWorkspace", kWs, kWs, false, Call::kResizeShrink, "FSRESIZE02"},
    {"BigGrowthThroughAnotherWorkspace", kWs, kWs, true, Call::kResizeGrow, "FSRESIZE05"},
    {"BigShrinkThroughAnotherWorkspace", kWs, kWs, true, Call::kResizeShrink, "FSRESIZE05"},
    {"ReleaseThroughTheGlobalHandle", kWs, kGlobal, false, Call::kRelease, "GlobalFSRLS01"},
    {"BigReleaseThroughTheGlobalHandle", kWs, kGlobal, true, Call::kRelease, "GlobalFSRLS01"},
    {"GlobalReleaseThroughAWorkspace", kGlobal, kWs, false, Call::kRelease, "FSRLS01"},
    {"GlobalBigReleaseThroughAWorkspace", kGlobal, kWs, true, Call::kRelease, "FSRLS01"},
    {"GrowthThroughTheGlobalHandle", kWs, kGlobal, false, Call::kResizeGrow, "GlobalFSRESIZE01"},
    {"GlobalGrowthThroughAWorkspace", kGlobal, kWs, false, Call::kResizeGrow, "FSRESIZE01"},
    {"ArFreeThroughAnotherWorkspace", kWs, kWs, false, Call::kArFree, "FSRLS03"},
    {"BigArFreeThroughAnotherWorkspace", kWs, kWs, true, Call::kArFree, "FSRLS03"},
    {"ArGrowThroughAnotherWorkspace", kWs, kWs, false, Call::kArGrow, "FSRESIZE02"},
    {"BigArGrowThroughAnotherWorkspace", kWs, kWs, true, Call::kArGrow, "FSRESIZE05"},
    {"ArGrowFillThroughAnotherWorkspace", kWs, kWs, false, Call::kArGrowFill, "FSRESIZE02"},
    {"ArExtendThroughAnotherWorkspace", kWs, kWs, false, Call::kArExtend, "FSRESIZE02"},
    {"ArAppendThroughAnotherWorkspace", kWs, kWs, false, Call::kArAppend, "FSRESIZE02"},
    {"ArInsertThroughAnotherWorkspace", kWs, kWs, false, Call::kArInsert, "FSRESIZE02"},
    {"ArSetCountThroughAnotherWorkspace", kWs, kWs, false, Call::kArSetCount, "FSRESIZE02"},
    {"ArShrinkThroughAnotherWorkspace", kWs, kWs, false, Call::kArShrink, "FSRESIZE02"},
    {"BigArShrinkThroughAnotherWorkspace", kWs, kWs, true, Call::kArShrink, "FSRESIZE05"},
    {"ArFreeThroughTheGlobalHandle", kWs, kGlobal, false, Call::kArFree, "GlobalFSRLS03"},
    {"GlobalArFreeThroughAWorkspace", kGlobal, kWs, false, Call::kArFree, "FSRLS03"},
    {"ArGrowThroughTheGlobalHandle", kWs, kGlobal, false, Call::kArGrow, "GlobalFSRESIZE02"},
    {"GlobalArGrowThroughAWorkspace", kGlobal, kWs, false, Call::kArGrow, "FSRESIZE02"},
    {"BigArGrowThroughTheGlobalHandle", kWs, kGlobal, true, Call::kArGrow, "GlobalFSRESIZE02"},
    {"GlobalBigArGrowThroughAWorkspace", kGlobal, kWs, true, Call::kArGrow, "FSRESIZE02"},
    {"ArShrinkThroughTheGlobalHandle", kWs, kGlobal, false, Call::kArShrink, "GlobalFSRESIZE02"},
    {"GlobalArShrinkThroughAWorkspace", kGlobal, kWs, false, Call::kArShrink, "FSRESIZE02"},
};

class AnotherOwnersBlockTest : public ModuleFixture, public ::testing::WithParamInterface<ForeignCase> {
 protected:
  void configure(qdhost::Host& h) override { h.config().set("MemoryManagement", "LeakReport", "1"); }

  // The block under test: a plain block of the holder, or the block of an
  // array whose capacity its count fills. Answers the body FSGET handed out.
  void* make(QdHandle holder, const ForeignCase& c) {
    if (!isArrayCall(c.call)) return fs()->FSGET(holder, c.big ? 300000 : 200, 1, 3);
    count_ = c.big ? 100000 : 8;
    // Growth 0 keeps the capacity on a shrink; the big array's step of 10
    // lets a shrink to 10 elements move it to a regular block.
    data_ = ar()->ARCREATE(holder, 4, count_, c.big ? 10 : 0, 3);
    if (data_ == nullptr) return nullptr;
    void* arrayBody = static_cast<Byte*>(data_) - sizeof(QdArrayHeader);
    EXPECT_EQ(static_cast<QdArrayHeader*>(arrayBody)->capacity, count_);
    return arrayBody;
  }

  void call(QdHandle caller, const ForeignCase& c, void* body) {
    const int32_t element = 7;
    switch (c.call) {
      case Call::kRelease: fs()->FSRLS(caller, body); break;
      case Call::kResizeGrow: fs()->FSRESIZE(caller, body, c.big ? 600000 : 400); break;
      case Call::kResizeShrink: fs()->FSRESIZE(caller, body, 40); break;
      case Call::kArFree: ar()->ARFREE(caller, &data_); break;
      case Call::kArGrow: ar()->ARGROW(caller, &data_, 1); break;
      case Call::kArGrowFill: ar()->ARGROWFILL(caller, &data_, 1, 0xAB); break;
      case Call::kArExtend: ar()->AREXTEND(caller, &data_, 1); break;
      case Call::kArAppend: ar()->ARAPPEND(caller, &data_, &element, 1, 0); break;
      case Call::kArInsert: ar()->ARINSERT(caller, &data_, 0); break;
      case Call::kArSetCount: ar()->ARSETCOUNT(caller, &data_, count_ + 1); break;
      case Call::kArShrink: ar()->ARSHRINK(caller, &data_, c.big ? count_ - 10 : 1); break;
    }
  }

  bool leakReported() {
    for (const std::string& e : host().events())
      if (e.rfind("Leak report for ", 0) == 0) return true;
    return false;
  }

  void* data_ = nullptr;  // the array's data pointer: the caller's variable
  int32_t count_ = 0;
};

TEST_P(AnotherOwnersBlockTest, IsRefusedInEveryBuildAndChangesNothing) {
  const ForeignCase& c = GetParam();
  QdHandle holder = handleOf(c.holder);
  QdHandle caller = handleOf(c.caller);
  // A block of each owner's own beside the one under test.
  void* holderOwn = fs()->FSGET(holder, 40, 1, 3);
  void* callerOwn = fs()->FSGET(caller, 40, 1, 3);
  void* body = make(holder, c);
  ASSERT_NE(body, nullptr);
  Byte* b = blockOf(holder, body);
  const ChunkDescriptor* d = chunkmap::find(b);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->big, c.big);
  const std::vector<Byte> image(b, c.big ? d->base + d->size : b + blockSize(b));
  const StoreSnapshot holderBefore = StoreSnapshot::of(storeOf(holder));
  const StoreSnapshot callerBefore = StoreSnapshot::of(storeOf(caller));
  void* const dataBefore = data_;

  std::optional<qdhost::Signal> s = signalOf([&] { call(caller, c, body); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code(), c.code);
  EXPECT_EQ(s->route(), c.caller == OwnerKind::Global ? qdhost::Route::Direct : qdhost::Route::Workspace);
  EXPECT_TRUE(StoreSnapshot::of(storeOf(caller)) == callerBefore) << "nothing of the caller's changed";
  EXPECT_TRUE(StoreSnapshot::of(storeOf(holder)) == holderBefore) << "nothing of the holder's changed";
  EXPECT_TRUE(std::equal(image.begin(), image.end(), b)) << "the block's tags, header and body as they were";
  EXPECT_EQ(data_, dataBefore) << "the caller's array variable as it was";
  expectConsistent();

  // Still the holder's block in use: its own handle releases it.
  if (isArrayCall(c.call)) {
    ar()->ARFREE(holder, &data_);
    EXPECT_EQ(data_, nullptr);
  } else {
    fs()->FSRLS(holder, body);
  }
  fs()->FSRLS(holder, holderOwn);
  fs()->FSRLS(caller, callerOwn);
  expectConsistent();
  ASSERT_TRUE(host().stop(0));
  started_ = false;
  EXPECT_FALSE(leakReported()) << "every block went back through its own owner";
}

INSTANTIATE_TEST_SUITE_P(Cases, AnotherOwnersBlockTest, ::testing::ValuesIn(kForeignCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
