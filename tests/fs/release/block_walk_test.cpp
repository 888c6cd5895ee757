// The shared walkers: the blocks of a chunk and the descriptors of a list.
// Chunks are built by hand in heap buffers of exactly the chunk's size, so
// that a read outside the chunk is caught by the address sanitizer; damage
// is planted into a sound chunk and the walk must stop at it, say why, and
// have visited exactly the sound blocks below it. The owner checks that rest
// on the list walk are run on a live workspace and the common pools.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "block/block_walk.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

struct Seen {
  size_t offset;  // from the chunk's base
  uint32_t size;
  bool free;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.offset << ", " << s.size << (s.free ? ", free}" : "}"); }

// A chunk of exactly `bytes` bytes on the heap, all zero.
struct Chunk {
  explicit Chunk(uint32_t n) : bytes(n), memory(new Byte[n]()) {}
  Byte* base() { return memory.get(); }
  uint32_t bytes;
  std::unique_ptr<Byte[]> memory;
};

// 16 + 256 bytes:  sentinel | 64 | 32 free | 96 | 64 free | sentinel
constexpr uint32_t kRegularBytes = 272;
const std::vector<Seen> kSoundBlocks = {{8, 64, false}, {72, 32, true}, {104, 96, false}, {200, 64, true}};

Chunk soundRegularChunk() {
  Chunk c(kRegularBytes);
  for (const Seen& s : kSoundBlocks) writeTags(c.base() + s.offset, s.size, s.free);
  return c;
}

enum class Shape { Regular, Big };

// Walks c as a regular or a big chunk; the blocks visited, and the result.
std::vector<Seen> walkAll(Chunk& c, Shape shape, WalkResult* result) {
  std::vector<Seen> seen;
  auto visit = [&](Byte* b, uint32_t size, bool free) { seen.push_back({static_cast<size_t>(b - c.base()), size, free}); };
  *result = shape == Shape::Regular ? forEachBlock(c.base(), c.bytes, visit) : forBigBlock(c.base(), c.bytes, visit);
  return seen;
}

TEST(BlockWalkTest, VisitsEveryBlockOfASoundChunkInAddressOrder) {
  Chunk c = soundRegularChunk();
  WalkResult r;
  EXPECT_EQ(walkAll(c, Shape::Regular, &r), kSoundBlocks);
  EXPECT_EQ(r.end, WalkEnd::complete);
  EXPECT_EQ(r.at, c.base() + kRegularBytes - 8) << "a complete walk ends on the end sentinel";

  Chunk fresh(16 + 2048);  // a fresh chunk: one free block filling it
  writeTags(fresh.base() + 8, 2048, true);
  EXPECT_EQ(walkAll(fresh, Shape::Regular, &r), (std::vector<Seen>{{8, 2048, true}}));
  EXPECT_EQ(r.end, WalkEnd::complete);
}

TEST(BlockWalkTest, AChunkWithoutRoomForBlocksHoldsNone) {
  for (uint32_t bytes : {16u, 8u}) {
    SCOPED_TRACE(bytes);
    Chunk c(bytes);
    WalkResult r;
    EXPECT_TRUE(walkAll(c, Shape::Regular, &r).empty());
    EXPECT_EQ(r.end, bytes == 16 ? WalkEnd::complete : WalkEnd::pastChunk);
  }
}

struct Damage {
  const char* name;
  size_t offset;     // of the block whose head size word is overwritten
  uint32_t word;     // the size word planted there
  WalkEnd expected;  // why the walk must stop, at that block
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamage[] = {
    {"SizeWordZero", 104, 0, WalkEnd::tooSmall},
    {"SizeWordOneReadsAsAnEarlySentinel", 104, 1, WalkEnd::tooSmall},
    {"SixteenBytes", 104, makeSizeWord(16, false), WalkEnd::tooSmall},
    {"FortyEightBytes", 104, makeSizeWord(48, false), WalkEnd::offGranule},
    {"OddSize", 104, makeSizeWord(33, true), WalkEnd::offGranule},
    {"OneGranulePastTheEndSentinel", 104, makeSizeWord(192, false), WalkEnd::pastChunk},
    {"LastBlockIntoTheEndSentinel", 200, makeSizeWord(96, true), WalkEnd::pastChunk},
    {"LargestSizeWord", 104, makeSizeWord(0x7FFFFFE0u, false), WalkEnd::pastChunk},
};

class BlockWalkDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(BlockWalkDamageTest, StopsAtTheDamagedBlockAfterTheSoundOnesBelowIt) {
  const Damage& d = GetParam();
  Chunk c = soundRegularChunk();
  store<uint32_t>(c.base() + d.offset, d.word);
  WalkResult r;
  const std::vector<Seen> seen = walkAll(c, Shape::Regular, &r);
  std::vector<Seen> below;
  for (const Seen& s : kSoundBlocks)
    if (s.offset < d.offset) below.push_back(s);
  EXPECT_EQ(seen, below);
  EXPECT_EQ(r.end, d.expected);
  EXPECT_EQ(r.at, c.base() + d.offset);
  EXPECT_EQ(r.size, sizeOf(d.word));
}

INSTANTIATE_TEST_SUITE_P(Damage, BlockWalkDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockWalkTest, AVisitorAnsweringFalseEndsTheWalkAtItsBlock) {
  Chunk c = soundRegularChunk();
  std::vector<size_t> offsets;
  const WalkResult r = forEachBlock(c.base(), c.bytes, [&](Byte* b, uint32_t, bool free) {
    offsets.push_back(static_cast<size_t>(b - c.base()));
    return !free;
  });
  EXPECT_EQ(offsets, (std::vector<size_t>{8, 72}));
  EXPECT_EQ(r.end, WalkEnd::byVisitor);
  EXPECT_EQ(r.at, c.base() + 72);
}

// A big chunk's block fills its allocation, whose size is not a multiple of
// 32 (the block size plus 8 or 16); any other size word is damage.
TEST(BlockWalkTest, ABigChunkHasOneBlockThatFillsIt) {
  constexpr uint32_t kBigBytes = 32 * 10 + 8;
  for (uint32_t planted : {kBigBytes, kBigBytes - 8, kBigBytes + 32, 0u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(planted);
    Chunk c(kBigBytes);
    writeTags(c.base(), kBigBytes, false);
    store<uint32_t>(c.base(), makeSizeWord(planted, false));
    WalkResult r;
    const std::vector<Seen> seen = walkAll(c, Shape::Big, &r);
    if (planted == kBigBytes) {
      EXPECT_EQ(seen, (std::vector<Seen>{{0, kBigBytes, false}}));
      EXPECT_EQ(r.end, WalkEnd::complete);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(r.end, WalkEnd::notFilling);
      EXPECT_EQ(r.at, c.base());
    }
  }
}

// --- descriptor lists -------------------------------------------------------

struct List {
  ChunkDescriptor d[4]{};
  ChunkDescriptor* head = nullptr;
  List() {
    for (ChunkDescriptor& x : d) chunklist::append(head, &x);
  }
  // The descriptors a walk visits, as indexes; a descriptor met twice ends
  // the walk, so a walk that would loop shows up as a repeat.
  std::vector<int> walk(chunklist::ListWalk* result, int stopAt = -1) {
    std::vector<int> seen;
    std::set<ChunkDescriptor*> met;
    *result = chunklist::forEach(head, [&](ChunkDescriptor* x) {
      seen.push_back(static_cast<int>(x - d));
      return met.insert(x).second && seen.back() != stopAt;
    });
    return seen;
  }
};

TEST(ChunkListWalkTest, VisitsEachDescriptorOnceFromTheHead) {
  List l;
  chunklist::ListWalk r;
  EXPECT_EQ(l.walk(&r), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(r, chunklist::ListWalk::complete);

  chunklist::remove(l.head, &l.d[0]);  // the head moves to its prev, d[3]
  EXPECT_EQ(l.walk(&r), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(r, chunklist::ListWalk::complete);

  EXPECT_EQ(l.walk(&r, 1), (std::vector<int>{3, 1}));
  EXPECT_EQ(r, chunklist::ListWalk::byVisitor);

  List empty;
  empty.head = nullptr;
  EXPECT_TRUE(empty.walk(&r).empty());
  EXPECT_EQ(r, chunklist::ListWalk::complete);
}

TEST(ChunkListWalkTest, ADamagedListEndsTheWalkInsteadOfLooping) {
  struct Case {
    const char* name;
    void (*plant)(List&);
    std::vector<int> seen;
  };
  const Case cases[] = {
      {"NextLoopsBackPastTheHead", [](List& l) { l.d[3].next = &l.d[1]; }, {0, 1, 2, 3}},
      {"NextPointsAtItself", [](List& l) { l.d[1].next = &l.d[1]; }, {0, 1}},
      {"NextIsNull", [](List& l) { l.d[2].next = nullptr; }, {0, 1, 2}},
      {"HeadsPrevIsNotTheTail", [](List& l) { l.d[0].prev = &l.d[2]; }, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    List l;
    c.plant(l);
    chunklist::ListWalk r;
    EXPECT_EQ(l.walk(&r), c.seen);
    EXPECT_EQ(r, chunklist::ListWalk::broken);
  }
}

// The owner and pool checks report a list whose links disagree, and are
// content again once it is mended.
class ListCheckTest : public ModuleFixture {};

TEST_F(ListCheckTest, BrokenChunkListsAreReported) {
  QdHandle h = newWorkspace();
  FreeStore& s = storeOf(h);
  struct Case {
    const char* name;
    ChunkDescriptor* head;
    std::function<std::string()> verdict;
    const char* reported;
  };
  const Case cases[] = {
      {"WorkspaceChunks", s.chunks, [&] { return check::workspace(*workspaceOf(h)); }, "chunk list links broken"},
      {"PermPool", g_pools.commonPool[kPerm], [] { return check::all(); }, "common pool 0 links broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(descriptors(c.head).size(), 2u);
    ASSERT_EQ(c.verdict(), "");
    ChunkDescriptor* const tail = c.head->prev;
    ChunkDescriptor* const second = c.head->next;
    tail->next = second;  // the tail leads back past the head
    EXPECT_NE(c.verdict().find(c.reported), std::string::npos) << c.verdict();
    tail->next = c.head;
    EXPECT_EQ(c.verdict(), "");
  }
}

}  // namespace
}  // namespace qdmm::test
