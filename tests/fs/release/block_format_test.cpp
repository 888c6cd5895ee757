// The block format as the allocators write it and the queries read it:
// FormatChunk, a fresh chunk's single free block between its sentinels, the
// block size a request needs, and the header queries with their signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_ops.h"
#include "pools/probe.h"

namespace qdmm::test {
namespace {

using namespace block;

// Pins down block headers at three points: as formatChunk writes them into a plain buffer, as a
// new owner's chunks hold them, and as FSGET hands them out. The parameterised fixtures supply
// owner, size, zone or type, so one test body covers both the workspace and the global header
// layout. Tests that allocate get a body from FSGET, step back to its block with blockOf where
// they need the raw header, and give the body back through the same handle. Two tests also change
// shared state, the workspace's error flags and the pools' low-memory flags, and put it back to 0
// themselves.
class BlockFormatTest : public ModuleFixture {
 protected:
};

// --- FormatChunk -------------------------------------------------------------

struct FormatCase {
  // Size of the whole region handed to formatChunk, sentinels included. It must stay within the
  // test's 96-byte buffer, because the check past the region subtracts it from the buffer size in
  // unsigned arithmetic.
  uint32_t size;
  bool sentinels;
  OwnerKind owner;
  bool formats;  // false: null and nothing written
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << ownerKindName(c.owner) << " " << c.size << (c.sentinels ? " with sentinels" : " bare");
}

class FormatChunkTest : public BlockFormatTest, public ::testing::WithParamInterface<FormatCase> {};

// Works on a local buffer, not on a chunk of the owner: the handle only selects the header layout,
// and so where the body begins.
TEST_P(FormatChunkTest, FormatsOneInUseBlockOrNothing) {
  const FormatCase& c = GetParam();
  QdHandle h = handleOf(c.owner);
  alignas(16) Byte region[96];
  // A non-zero fill makes stray writes visible, and lets the zero sentinels and the zero requested
  // size prove that they were really written.
  std::memset(region, 0xA5, sizeof region);
  const std::vector<Byte> untouched(region, region + sizeof region);

  Byte* formatted = formatChunk(region, c.size, 3, c.sentinels);
  // bodyOf only adds an offset, so a null result must be kept away from it or it would no longer
  // compare equal to null.
  void* body = formatted != nullptr ? bodyOf(formatted, layoutOf(h)) : nullptr;

  if (!c.formats) {
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(std::memcmp(region, untouched.data(), sizeof region), 0) << "nothing written";
    return;
  }
  // With sentinels the block starts 8 bytes in and loses 16 bytes in total: a region of 48 holds a
  // 32-byte block at offset 8 and its end sentinel at offset 40.
  Byte* b = c.sentinels ? region + 8 : region;
  const uint32_t blockBytes = c.sentinels ? c.size - 16 : c.size;
  EXPECT_EQ(body, b + layoutOf(h).bodyOffset);
  // A size word holds twice the size, with the lowest bit set for a free block. 32 bytes in use
  // therefore read 64, and the same block free would read 65.
  EXPECT_EQ(sizeWord(b), blockBytes * 2) << "one block, in use";
  EXPECT_EQ(std::memcmp(tailOf(b, blockBytes), b, 8), 0) << "the tail copies both head words";
  EXPECT_EQ(requestedSize(b), 0u);
  EXPECT_EQ(zone(b), 3);
  // The two bytes still show the fill pattern, so whoever hands the block out has to set the type.
  EXPECT_EQ(type(b), 0xA5A5) << "type is left as it was";
  if (c.sentinels) {
    EXPECT_EQ(load<uint32_t>(region), 0u);
    EXPECT_EQ(load<uint32_t>(region + c.size - 8), 0u);
  }
  // Even the largest case, 80 bytes, leaves 16 bytes of the buffer behind the region to catch an
  // overrun.
  EXPECT_EQ(std::memcmp(region + c.size, untouched.data(), sizeof region - c.size), 0) << "nothing past the region";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatChunkTest,
    ::testing::Values(FormatCase{31, false, OwnerKind::Workspace, false}, FormatCase{32, false, OwnerKind::Workspace, true},
                      FormatCase{31, true, OwnerKind::Workspace, false},
                      // With sentinels the 32-byte block needs a region of 48.
                      FormatCase{47, true, OwnerKind::Workspace, false}, FormatCase{48, true, OwnerKind::Workspace, true},
                      FormatCase{80, true, OwnerKind::Workspace, true}, FormatCase{48, true, OwnerKind::Global, true},
                      FormatCase{32, false, OwnerKind::Global, true}),
    [](const auto& info) {
      return ownerKindName(info.param.owner) + std::to_string(info.param.size) +
             (info.param.sentinels ? "WithSentinels" : "Bare");
    });

// --- a fresh chunk -------------------------------------------------------------

TEST_F(BlockFormatTest, AFreshChunkIsOneFreeBlockBetweenZeroSentinels) {
  QdHandle ws = newWorkspace();
  // Indexed by class, not by zone: class 0 expects zone 4 and class 1 zone 3. It has to agree with
  // the zone-to-class table in the low-memory test below.
  const uint16_t zoneOfClass[kClassCount] = {4, 3, 5, 6};  // the zones the first chunks were assigned for
  for (QdHandle h : {ws, moduleGlobalHandle()}) {
    FreeStore& s = storeOf(h);
    for (int cls = 0; cls < kClassCount; ++cls) {
      SCOPED_TRACE(testing::Message() << (h == ws ? "workspace" : "global") << " class " << cls);
      const std::vector<ChunkDescriptor*> chunks = regularChunks(s, cls);
      ASSERT_EQ(chunks.size(), 1u);
      const ChunkDescriptor* d = chunks[0];
      const uint32_t C = g_settings.chunkSize[cls];
      // Fatal on a mismatch, because the checks below use C as an offset into the chunk and would
      // read at the wrong place.
      ASSERT_EQ(d->size, C);
      EXPECT_EQ(load<uint32_t>(d->base), 0u) << "start sentinel";
      EXPECT_EQ(load<uint32_t>(d->base + C - 8), 0u) << "end sentinel";
      Byte* b = firstBlock(d->base);
      EXPECT_EQ(sizeWord(b), (C - 16) * 2 + 1) << "free, C - 16 bytes";
      EXPECT_EQ(std::memcmp(tailOf(b, C - 16), b, 8), 0);
      EXPECT_EQ(zone(b), zoneOfClass[cls]) << "the zone word stays in a free block";
      // The free list holds this block and nothing else, so the block is linked in as well as
      // tagged free.
      EXPECT_EQ(members(s, cls), std::vector<Byte*>{b});
      EXPECT_EQ(d->seenWholeFree, 1);
      // Chunks of the global owner carry -1 where a workspace's chunks carry its owner id.
      EXPECT_EQ(d->owner, h == ws ? static_cast<int32_t>(workspaceOf(ws)->header.ownerId) : -1);
    }
  }
  expectConsistent();
}

// --- required block sizes -------------------------------------------------------

struct SizeCase {
  OwnerKind owner;
  uint32_t n;
  uint16_t zone;
  // The whole block: header, body, tail and rounding. The workspace overhead is 24 bytes, so 8
  // bytes fit exactly in 32 while 9 need 33 and take 64. The global overhead is 32, so a single
  // byte already takes 64.
  uint32_t blockBytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << ownerKindName(c.owner) << " n=" << c.n << " zone " << c.zone;
}

class RequiredSizeTest : public BlockFormatTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RequiredSizeTest, ARequestOccupiesItsRoundedBlock) {
  const SizeCase& c = GetParam();
  QdHandle h = handleOf(c.owner);
  void* body = fs()->FSGET(h, c.n, 1, c.zone);
  ASSERT_NE(body, nullptr);
  // Both header words are read while the block is still in use, since a release may merge it with
  // a neighbour and rewrite its tags.
  EXPECT_EQ(blockSize(blockOf(h, body)), c.blockBytes);
  EXPECT_EQ(requestedSize(blockOf(h, body)), c.n);
  expectConsistent();
  fs()->FSRLS(h, body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredSizeTest,
    ::testing::Values(SizeCase{OwnerKind::Workspace, 0, 3, 32}, SizeCase{OwnerKind::Workspace, 1, 3, 32},
                      SizeCase{OwnerKind::Workspace, 8, 3, 32}, SizeCase{OwnerKind::Workspace, 9, 3, 64},  // 33 -> 64
                      SizeCase{OwnerKind::Global, 0, 3, 32}, SizeCase{OwnerKind::Global, 1, 3, 64},
                      SizeCase{OwnerKind::Global, 9, 3, 64},  // 41 -> 64
                      SizeCase{OwnerKind::Workspace, 1, 5, 160},  // the node block of FSBTREESIZE(100, 40)
                      SizeCase{OwnerKind::Global, 1, 6, 96}),
    [](const auto& info) {
      return ownerKindName(info.param.owner) + "N" + std::to_string(info.param.n) + "Zone" +
             std::to_string(info.param.zone);
    });

// Every request of 0..8192 bytes in zone 3, and every request a node block
// takes in zones 5 and 6, through FSGET: the block it occupies is the request
// plus 24 (workspace) or 32 (global), at least the zone's minimum (32, or the
// node blocks 160 and 96 of FSBTREESIZE(100, 40)), rounded up to 32.
TEST_F(BlockFormatTest, EveryRequestUpTo8192OccupiesItsRoundedBlock) {
  struct Zone {
    uint16_t zone;
    uint32_t minimum;
    uint32_t largest;  // the largest request the zone takes for this owner
  };
  for (OwnerKind o : {OwnerKind::Workspace, OwnerKind::Global}) {
    QdHandle h = handleOf(o);
    const uint32_t overhead = o == OwnerKind::Global ? 32 : 24;
    // In zones 5 and 6 the largest request is the one that just fills the node block: 136 and 72
    // bytes for a workspace, 128 and 64 for the global owner. The minimum therefore decides every
    // expected size there, and only zone 3 exercises the rounding.
    const Zone zones[] = {{3, 32, 8192}, {5, 160, 160 - overhead}, {6, 96, 96 - overhead}};
    for (const Zone& z : zones) {
      for (uint32_t n = 0; n <= z.largest; ++n) {
        const uint32_t need = std::max(n + overhead, z.minimum);
        // Integer division rounds up to the granule: a need of 32 gives 63 / 32 * 32 = 32, and a
        // need of 33 gives 64 / 32 * 32 = 64.
        const uint32_t expected = (need + 31) / 32 * 32;
        void* body = fs()->FSGET(h, n, 1, z.zone);
        ASSERT_NE(body, nullptr) << ownerKindName(o) << " n=" << n << " zone " << z.zone;
        // Read before the release and compared after it, so that a mismatch ends the test without
        // leaving the block allocated.
        const uint32_t got = blockSize(blockOf(h, body));
        fs()->FSRLS(h, body);
        ASSERT_EQ(got, expected) << ownerKindName(o) << " n=" << n << " zone " << z.zone;
      }
    }
  }
  expectConsistent();
}

// --- queries ----------------------------------------------------------------------

TEST_F(BlockFormatTest, QueriesAnswerTheHeaderWords) {
  QdHandle ws = newWorkspace();
  QdHandle global = handleOf(OwnerKind::Global);
  struct Case {
    QdHandle h;
    uint16_t zone;
  };
  // Zones 5 and 6 are absent because FSOZONE signals for them, as the signal table below expects.
  for (Case c : {Case{ws, 0}, Case{ws, 2}, Case{ws, 3}, Case{ws, 4}, Case{global, 2}, Case{global, 3},
                 Case{global, 4}}) {
    SCOPED_TRACE(testing::Message() << (c.h == ws ? "workspace" : "global") << " zone " << c.zone);
    // In zone 3, 37 bytes occupy a block of 64 in a workspace and 96 in the global owner, so a
    // query answering the block size would show. Type 261 lies in the upper range that FSOTYP
    // accepts.
    void* body = fs()->FSGET(c.h, 37, 261, c.zone);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(fs()->FSOSIZE(c.h, body), 37u) << "the size asked for, not the block's";
    EXPECT_EQ(fs()->FSOTYP(c.h, body), 261);
    EXPECT_EQ(fs()->FSOZONE(c.h, body), c.zone);
    EXPECT_EQ(fs()->FSSETTYP(c.h, body, 12), 12);
    EXPECT_EQ(fs()->FSOTYP(c.h, body), 12);
    fs()->FSRLS(c.h, body);
  }
  expectConsistent();
}

class TypeRangeTest : public BlockFormatTest, public ::testing::WithParamInterface<uint16_t> {};

// FSSETTYP and FSOTYP differ here: the setter stores whatever it is given, and a type out of range
// is only met when it is queried.
TEST_P(TypeRangeTest, FsotypAcceptsOneToSixtyFourAndTwoFiftyFiveToTwoSixtySix) {
  const uint16_t t = GetParam();
  const bool accepted = (t >= 1 && t <= 64) || (t >= 255 && t <= 266);
  QdHandle ws = newWorkspace();
  for (QdHandle h : {ws, handleOf(OwnerKind::Global)}) {
    void* body = fs()->FSGET(h, 10, 1, 3);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(fs()->FSSETTYP(h, body, t), t) << "stored without a check";
    // Read straight from the header, because FSOTYP would signal for the rejected types instead of
    // answering them.
    EXPECT_EQ(type(blockOf(h, body)), t);
    if (accepted) {
      EXPECT_EQ(fs()->FSOTYP(h, body), static_cast<int16_t>(t));
    } else {
      std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSOTYP(h, body); });
      ASSERT_TRUE(s);
      EXPECT_EQ(s->code(), "FSOTYP02");
      // The route is the workspace one for the global handle too, unlike the global owner's
      // refused releases, which go out directly.
      EXPECT_EQ(s->route(), qdhost::Route::Workspace);
      EXPECT_EQ(s->handle(), h);
    }
    // A signalled query leaves the block in use, so it is released the same way in both branches.
    fs()->FSRLS(h, body);
  }
  expectConsistent();
}

// The first four values are the ends of the two accepted ranges. The next four lie one step
// outside those ends, and 300 is well beyond them.
INSTANTIATE_TEST_SUITE_P(Types, TypeRangeTest,
                         ::testing::Values<uint16_t>(1, 64, 255, 266, 0, 65, 254, 267, 300),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// The query signals take the WorkspaceErrors route whatever the workspace's
// flags say.
struct QuerySignalCase {
  const char* name;
  // Takes the interface, the handle and the body, which is null in the null-block cases.
  std::function<void(const QdFsInterface*, QdHandle, void*)> call;
  uint16_t zone;    // of the block queried; 0xFFFF: a null block
  // FSOTYP and FSSETTYP report a null block under the code of FSOSIZE, while FSOZONE has a code of
  // its own.
  const char* code;
};

const QuerySignalCase kQuerySignals[] = {
    {"FsosizeNull", [](auto fs, QdHandle h, void* b) { fs->FSOSIZE(h, b); }, 0xFFFF, "FSOSIZE04"},
    {"FsotypNull", [](auto fs, QdHandle h, void* b) { fs->FSOTYP(h, b); }, 0xFFFF, "FSOSIZE04"},
    {"FssettypNull", [](auto fs, QdHandle h, void* b) { fs->FSSETTYP(h, b, 1); }, 0xFFFF, "FSOSIZE04"},
    {"FsozoneNull", [](auto fs, QdHandle h, void* b) { fs->FSOZONE(h, b); }, 0xFFFF, "FSOZONE01"},
    {"FsozoneZone5", [](auto fs, QdHandle h, void* b) { fs->FSOZONE(h, b); }, 5, "FSZONE03"},
    {"FsozoneZone6", [](auto fs, QdHandle h, void* b) { fs->FSOZONE(h, b); }, 6, "FSZONE03"},
};

enum class Flags { None, Direct, Soft };
// Indexed by the value of Flags, so the two must keep the same order.
const char* const kFlagNames[] = {"", "Direct", "Soft"};
void PrintTo(const QuerySignalCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Flags f, std::ostream* os) { *os << (f == Flags::None ? "None" : kFlagNames[static_cast<int>(f)]); }

class QuerySignalTest : public BlockFormatTest,
                        public ::testing::WithParamInterface<std::tuple<QuerySignalCase, Flags>> {};

// Runs every query case under each flag setting and expects the same signal each time, since
// neither flag may change its route or kind.
TEST_P(QuerySignalTest, SignalsThroughWorkspaceErrors) {
  const auto& [c, flags] = GetParam();
  QdHandle h = newWorkspace();
  WorkspaceMemory* ws = workspaceOf(h);
  void* body = c.zone == 0xFFFF ? nullptr : fs()->FSGET(h, 10, 1, c.zone);
  if (c.zone != 0xFFFF) {
    ASSERT_NE(body, nullptr);
  }
  // Set only after the block was obtained, so the flags are in force for the query alone.
  ws->directErrors = flags == Flags::Direct ? 1 : 0;
  ws->softFailure = flags == Flags::Soft ? 1 : 0;
  const size_t lines = host().events().size();

  std::optional<qdhost::Signal> s = signalOf([&] { c.call(fs(), h, body); });
  // Cleared before the first assertion, which may leave the test early, and before the release and
  // the consistency check.
  ws->directErrors = 0;
  ws->softFailure = 0;

  ASSERT_TRUE(s);
  EXPECT_EQ(s->code(), c.code);
  EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
  EXPECT_EQ(s->route(), qdhost::Route::Workspace);
  EXPECT_EQ(s->handle(), h);
  EXPECT_EQ(host().events().size(), lines) << "nothing logged, whatever softFailure says";
  if (body != nullptr) fs()->FSRLS(h, body);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, QuerySignalTest,
                         ::testing::Combine(::testing::ValuesIn(kQuerySignals),
                                            ::testing::Values(Flags::None, Flags::Direct, Flags::Soft)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  kFlagNames[static_cast<int>(std::get<1>(info.param))];
                         });

// Raises one class's flag at a time and asks for every zone, so a zone that reads another class's
// flag fails. With only kPerm low, for example, zones 2 and 4 answer 1 and the others 0.
TEST_F(BlockFormatTest, FsmemorylowAnswersTheLowFlagOfTheZonesClass) {
  const int classOfZone[kZoneCount] = {kTemp, kTemp, kPerm, kTemp, kPerm, kLargeBtree, kSmallBtree};
  for (int low = 0; low < kClassCount; ++low) {
    g_pools.lowMemory[low].store(1);
    for (int16_t z = 0; z < kZoneCount; ++z)
      EXPECT_EQ(fs()->FSMEMORYLOW(z), classOfZone[z] == low ? 1 : 0) << "low class " << low << " zone " << z;
    // The pools are shared, so the flag is lowered before the next class's turn. The check above
    // is non-fatal, so this line is reached even after a mismatch.
    g_pools.lowMemory[low].store(0);
  }
}

}  // namespace
}  // namespace qdmm::test
