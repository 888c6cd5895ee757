// The invariant checker that every other test leans on: each fault it
// claims to find, planted by hand into a sound workspace or pool, is
// reported, and the state reads sound again once the fault is undone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "owner_chunks/big_chunk.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

// A workspace whose Temp chunk holds, from its start upwards:
//   F (free remainder) | X 64 | L 64 | M 32 | U 96 (free) | T 64 | end sentinel
// and which holds one big block in zone 4.
struct Scene {
  QdHandle h = nullptr;
  FreeStore* s = nullptr;
  ChunkDescriptor* temp = nullptr;  // the Temp chunk
  ChunkDescriptor* big = nullptr;
  Byte *F = nullptr, *X = nullptr, *L = nullptr, *M = nullptr, *U = nullptr, *T = nullptr;

  // Remembers bytes before a fault overwrites them, and other undo steps.
  std::vector<std::pair<Byte*, std::vector<Byte>>> kept;
  // Steps for state that keep() does not copy as raw bytes, such as the atomic chunk counter or
  // single fields of a pool descriptor.
  std::vector<std::function<void()>> undo;

  // Must run before the bytes are overwritten: it copies them as they are now, and restore()
  // writes that copy back to the same address.
  void keep(void* p, size_t n) {
    auto* b = static_cast<Byte*>(p);
    kept.emplace_back(b, std::vector<Byte>(b, b + n));
  }
  // Planting in a free list touches both places: the links of free blocks lie inside the chunk,
  // the list's own state in the store.
  void keepChunkAndStore() {
    keep(temp->base, temp->size);
    keep(s, sizeof *s);
  }
  // Both lists run newest first, so if a range was kept twice, its oldest copy is written last and
  // wins. Clearing them makes a second call do nothing.
  void restore() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) std::memcpy(it->first, it->second.data(), it->second.size());
    undo.clear();
    kept.clear();
  }
};

// The reported text is matched as a substring, so it need not repeat sizes or addresses from the
// full message.
struct FaultCase {
  const char* name;
  std::function<void(Scene&)> plant;
  const char* reported;  // a part of the checker's message
};

// Fake free block outside every chunk, for the "foreign member" fault.
alignas(16) Byte g_foreign[32];

const FaultCase kFaults[] = {
    {"TailSizeWordDiffers",
     [](Scene& c) {
       c.keepChunkAndStore();
       // Only the tail changes: M's head still says 32 while its tail now says 64.
       store<uint32_t>(tailOf(c.M, 32), makeSizeWord(64, false));
     },
     "head and tail tags differ"},
    {"TailSpareWordDiffers",
     [](Scene& c) {
       c.keepChunkAndStore();
       // XOR with a nonzero value differs from the head's spare word whatever that holds, and the
       // size words still agree.
       store<uint32_t>(tailOf(c.M, 32) + 4, spareWord(c.M) ^ 0x5A5Au);
     },
     "tail is not a copy of the head"},
    {"TwoAdjacentFreeBlocksLinked",
     [](Scene& c) {
       c.keepChunkAndStore();
       writeTags(c.L, 64, true);
       writeTags(c.M, 32, true);
       // Both blocks are linked as well as marked free, so neither counts as a free block missing
       // from its list.
       freelist::insertAfter(freelist::head(*c.s, kTemp), c.L);
       freelist::insertAfter(freelist::head(*c.s, kTemp), c.M);
     },
     "two adjacent free blocks"},
    {"PreviousLinkBroken",
     [](Scene& c) {
       c.keepChunkAndStore();
       setPrevMember(c.U, c.U);
     },
     "previous link broken"},
    {"NextLinkSkipsAMember",
     [](Scene& c) {
       c.keepChunkAndStore();
       // The list must run from F straight to U. With U skipped, the member after it still names U
       // as its predecessor. A failed assertion leaves only this lambda, not the test body.
       ASSERT_EQ(nextMember(c.F), c.U);
       setNextMember(c.F, nextMember(c.U));
     },
     "previous link broken"},
    {"FreeBlockOffItsList",
     [](Scene& c) {
       c.keepChunkAndStore();
       writeTags(c.L, 64, true);
     },
     "free block missing from its list"},
    {"BlockInUseOnAList",
     [](Scene& c) {
       c.keepChunkAndStore();
       writeTags(c.U, 96, false);
     },
     "list member not free"},
    {"MemberOfAnotherClass",
     [](Scene& c) {
       // U moved from the Temp list to the Perm list.
       c.keepChunkAndStore();
       ChunkDescriptor* perm = regularChunks(*c.s, kPerm).at(0);
       // Linking U in at the head of the Perm list can rewrite a link inside a Perm block, so that
       // chunk is saved too.
       c.keep(perm->base, perm->size);
       freelist::unlink(c.U);
       // The rover is put on F so that it cannot still name U, which has left this list.
       freelist::setRover(*c.s, kTemp, c.F);
       freelist::insertAfter(freelist::head(*c.s, kPerm), c.U);
     },
     "another class"},
    {"RoverOffItsList",
     [](Scene& c) {
       c.keepChunkAndStore();
       freelist::setRover(*c.s, kTemp, c.M);
     },
     "rover not on its list"},
    {"StartSentinelNotZero",
     [](Scene& c) {
       c.keepChunkAndStore();
       store<uint32_t>(c.temp->base, 64);
     },
     "start sentinel not 0"},
    {"EndSentinelNotZero",
     [](Scene& c) {
       c.keepChunkAndStore();
       store<uint32_t>(c.temp->base + c.temp->size - 8, 1);
     },
     "end sentinel not 0"},
    {"BlockRunsPastItsChunk",
     [](Scene& c) {
       c.keepChunkAndStore();
       // T is the last block and 64 bytes long. Claiming 128 puts its end 64 bytes beyond the
       // start of the 8-byte end sentinel, 56 past the chunk.
       store<uint32_t>(c.T, makeSizeWord(128, false));
     },
     "block runs past its chunk"},
    {"BlockSmallerThan32",
     [](Scene& c) {
       c.keepChunkAndStore();
       writeTags(c.X, 16, false);
     },
     "smaller than 32"},
    {"BlockSizeNotAMultipleOf32",
     [](Scene& c) {
       // X and L re-cut as 48 + 80 bytes: tags agree and the chunk still tiles.
       c.keepChunkAndStore();
       writeTags(c.X, 48, false);
       // L's head bytes move to the new block start at X + 48; 48 + 80 covers the same 128 bytes
       // as 64 + 64.
       std::memcpy(c.X + 48, c.L, 8);
       writeTags(c.X + 48, 80, false);
     },
     "multiple of 32"},
    {"ForeignBlockOnAList",
     [](Scene& c) {
       c.keepChunkAndStore();
       c.keep(g_foreign, sizeof g_foreign);
       std::memset(g_foreign, 0, sizeof g_foreign);
       // The block is well formed, free and of zone 3 like the Temp blocks, so its address is what
       // gives it away.
       writeTags(g_foreign, 32, true);
       setZone(g_foreign, 3);
       freelist::insertAfter(freelist::head(*c.s, kTemp), g_foreign);
     },
     "a link names memory outside the module's chunks"},
    {"BigBlockTailDiffers",
     [](Scene& c) {
       c.keep(c.big->base + c.big->size - 8, 8);
       store<uint32_t>(c.big->base + c.big->size - 8, makeSizeWord(c.big->size - 32, false));
     },
     "big block tags differ"},
    {"BigBlockSizeDiffersFromItsChunk",
     [](Scene& c) {
       c.keep(c.big->base, c.big->size);
       // Head and tail agree on the smaller size, so only the comparison with the descriptor can
       // fail. The new tail lands 32 bytes lower, hence the whole chunk is kept.
       writeTags(c.big->base, c.big->size - 32, false);
     },
     "big block size differs"},
    {"FreeChunksOffByOne",
     [](Scene& c) {
       const uint32_t n = freeChunksOf(kTemp);
       // The pool list stays as it is, so the counter claims one chunk more than the list holds.
       g_pools.freeChunks[kTemp].store(n + 1);
       c.undo.push_back([n] { g_pools.freeChunks[kTemp].store(n); });
     },
     "freeChunks[1]"},
    {"PoolChunkWithAnOwner",
     [](Scene& c) {
       ChunkDescriptor* d = g_pools.commonPool[kPerm];
       // A pooled chunk carries owner -1, which the undo step puts back. The Perm pool must hold
       // at least one chunk here.
       d->owner = 7;
       c.undo.push_back([d] { d->owner = -1; });
     },
     "pool chunk has an owner"},
    {"PoolChunkOfAnotherClass",
     [](Scene& c) {
       ChunkDescriptor* d = g_pools.commonPool[kPerm];
       d->chunkClass = kTemp;
       c.undo.push_back([d] { d->chunkClass = kPerm; });
     },
     "pool chunk of another class"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// parameter's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CheckerTest : public ModuleFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Takes the whole block size: 24 bytes of it are overhead, so 64 asks for a body of 40. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Byte* get(QdHandle h, uint32_t size, uint16_t zone) {
    void* body = fs()->FSGET(h, size - 24, 1, zone);
    EXPECT_NE(body, nullptr);
    Byte* b = blockOf(h, body);
    EXPECT_EQ(blockSize(b), size);
    return b;
  }
  // What the checker says about everything: pools, global pool, workspaces.
  std::string verdict() {
    // The first complaint wins, so workspaces are looked at only when the shared state reads
    // sound.
    if (std::string e = check::all(); !e.empty()) return e;
    for (uint32_t id : host().workspaceIds()) {
      auto* ws = static_cast<WorkspaceMemory*>(host().moduleRecord(id));
      if (std::string e = check::workspace(*ws); !e.empty()) return e;
    }
    return {};
  }
};

TEST_P(CheckerTest, ReportsThePlantedFault) {
  Scene c;
  c.h = newWorkspace();
  c.s = &storeOf(c.h);
  ASSERT_EQ(regularChunks(*c.s, kTemp).size(), 1u);
  c.temp = regularChunks(*c.s, kTemp)[0];
  // Requests are cut from the upper end of the free remainder, so the blocks are taken in reverse
  // of their address order: T first ends up highest, X last sits right above F.
  c.T = get(c.h, 64, 3);
  c.U = get(c.h, 96, 3);
  c.M = get(c.h, 32, 3);
  c.L = get(c.h, 64, 3);
  c.X = get(c.h, 64, 3);
  c.F = firstBlock(c.temp->base);
  ASSERT_EQ(c.F + blockSize(c.F), c.X);
  // M and T on either side are in use, so U stays a separate free block of 96 bytes.
  fs()->FSRLS(c.h, bodyOf(c.h, c.U));
  ASSERT_TRUE(isFree(c.U));
  void* bigBody = fs()->FSGET(c.h, 300000, 1, 4);
  ASSERT_NE(bigBody, nullptr);
  // A big block starts at the base of its own chunk, so its address finds the descriptor.
  c.big = chunklist::findByBase(c.s->chunks, blockOf(c.h, bigBody));
  ASSERT_NE(c.big, nullptr);
  ASSERT_EQ(verdict(), "") << "the scene is sound before the fault";

  GetParam().plant(c);
  EXPECT_NE(verdict().find(GetParam().reported), std::string::npos)
      << "expected \"" << GetParam().reported << "\", the checker said \"" << verdict() << "\"";

  // Reached even when the expectation above failed, so the planted damage does not outlive the
  // check.
  c.restore();
  EXPECT_EQ(verdict(), "");
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Faults, CheckerTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
