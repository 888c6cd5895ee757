// Releasing a block of another thread's sub-pool when its header cannot be
// trusted. The release goes by the sub-pool the header names; a block whose
// reserved word names none (it is free, or the word was overwritten) is
// looked for in every sub-pool's chunks. Either way a first release puts the
// block back into the sub-pool whose chunk holds it, and a second one is
// refused as "GlobalFSRLS02", as in the single pool.
#include <algorithm>
#include <cstring>
#include <string>

#include "global/kept_chunks.h"
#include "global/sub_pool_fixture.h"

namespace qdmm::test {
namespace {

using namespace block;

// The target block and what happens to it before the releases under test.
enum class Target {
  kMiddle,  // 64 bytes in its worker's Temp chunk, between blocks in use
  kLone,    // the only block of its worker's Perm chunk
  kBig,     // a block of a big chunk of its own
};
enum class Before {
  kNothing,          // still in use
  kReleased,         // released by its own thread
  kReleasedMerged,   // its lower neighbour released first, then the block, which merges into it
};

constexpr int32_t kItsSubPool = -2;  // the header names the block's own sub-pool
constexpr uint32_t kKeepWord = 1;    // the reserved word is left as the module wrote it

struct FaultCase {
  const char* name;
  Target target;
  Before before;
  uint32_t word;          // written over the reserved word before the releases, or kKeepWord
  int32_t named;          // what the header then names: kItsSubPool, -1, or a number past the sub-pools
  int releasedFirst;      // releases from another thread that succeed
  const char* refusedAs;  // the code of one more release from that thread, or null
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SubPoolReleaseTest : public SubPoolFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  static constexpr uint32_t kOwner = 1;  // the worker whose sub-pool holds the target
};

TEST_P(SubPoolReleaseTest, ReleasesGoToTheHoldingSubPoolAndSecondOnesAreRefused) {
  const FaultCase& c = GetParam();
  startWorkers(2);
  if (HasFatalFailure()) return;
  WorkerThread& w = worker(kOwner);
  QdHandle h = global();

  // In the worker's fresh Temp chunk blocks are carved from the high end:
  // free rest | lower | target | upper | keeper. The keeper and the upper
  // block stay in use, so the chunk never goes back to its pool.
  void* target = nullptr;
  void* lower = nullptr;
  w.run([&] {
    fs()->FSGET(h, 32, 7, 3);
    void* upper = fs()->FSGET(h, 32, 7, 3);
    switch (c.target) {
      case Target::kMiddle:
        target = fs()->FSGET(h, 32, 7, 3);
        lower = fs()->FSGET(h, 32, 7, 3);
        break;
      case Target::kLone:
        target = fs()->FSGET(h, 100, 7, 4);
        break;
      case Target::kBig:
        target = fs()->FSGET(h, 300000, 7, 3);
        break;
    }
    if (c.target == Target::kMiddle) {
      EXPECT_EQ(globalBlock(upper), globalBlock(target) + 64);
      EXPECT_EQ(globalBlock(target), globalBlock(lower) + 64);
    }
  });
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(holdingSubPool(target), static_cast<int32_t>(kOwner));
  ASSERT_EQ(namedSubPool(target), static_cast<int32_t>(kOwner));
  Byte* b = globalBlock(target);

  w.run([&] {
    if (c.before == Before::kReleasedMerged) fs()->FSRLS(h, lower);
    if (c.before != Before::kNothing) fs()->FSRLS(h, target);
  });
  if (c.target == Target::kLone && c.before != Before::kNothing) {
    // The sub-pool keeps its last chunk of the class: let it go, as the end
    // of its last thread would.
    returnKeptChunks(kOwner, -1);
    ASSERT_EQ(holdingSubPool(target), -1) << "the wholly free chunk went back to the common pool";
  }
  if (c.word != kKeepWord) store<uint32_t>(b + kReservedOffset, c.word);
  EXPECT_EQ(subPoolOf(b), c.named == kItsSubPool ? static_cast<int32_t>(kOwner) : c.named)
      << "the path under test: the sub-pool named, or the chunk walk";

  // This thread is served by a sub-pool of its own, not the block's.
  ASSERT_NE(threadSubPool(), kOwner);
  FreeStore& holder = g_subPools[kOwner].store;
  for (int i = 0; i < c.releasedFirst; ++i) {
    SCOPED_TRACE("release " + std::to_string(i + 1));
    const uint64_t chunks = qdosLiveChunks();
    fs()->FSRLS(h, target);
    // A regular block of another thread's sub-pool is deferred to it, and
    // released when its lock is next taken; a big one never is.
    if (c.target != Target::kBig) {
      EXPECT_TRUE(deferred(b)) << "this thread is not the holder's";
      GlobalPoolGuard next(kOwner);
      EXPECT_FALSE(deferred(b));
    }
    if (c.target == Target::kBig) {
      EXPECT_EQ(qdosLiveChunks(), chunks - 1) << "the big chunk went back to the OS";
      EXPECT_EQ(holdingSubPool(target), -1);
    } else {
      EXPECT_TRUE(isFree(b));
      const std::vector<Byte*> listed = members(holder, holder.zones.zone[zone(b)].chunkClass);
      EXPECT_NE(std::find(listed.begin(), listed.end(), b), listed.end()) << "listed by the holding sub-pool";
    }
    expectConsistent();
  }

  if (c.refusedAs != nullptr) {
    std::vector<StoreSnapshot> before;
    for (uint32_t i = 0; i < subPoolCount(); ++i) before.push_back(StoreSnapshot::of(g_subPools[i].store));
    std::optional<qdhost::Signal> s = signalOf([&] { fs()->FSRLS(h, target); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), qdhost::SignalKind::Error);
    EXPECT_EQ(s->code(), c.refusedAs);
    EXPECT_EQ(s->route(), qdhost::Route::Direct);
    for (uint32_t i = 0; i < subPoolCount(); ++i)
      EXPECT_TRUE(StoreSnapshot::of(g_subPools[i].store) == before[i]) << "sub-pool " << i << " changed";
  }
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubPoolReleaseTest,
    ::testing::Values(
        FaultCase{"ReleasedByAnotherThread", Target::kMiddle, Before::kNothing, kKeepWord, kItsSubPool, 1, nullptr},
        FaultCase{"SecondReleaseOfAListedBlock", Target::kMiddle, Before::kReleased, kKeepWord, -1, 0,
                  "GlobalFSRLS02"},
        FaultCase{"SecondReleaseOfAMergedBlock", Target::kMiddle, Before::kReleasedMerged, kKeepWord, kItsSubPool, 0,
                  "GlobalFSRLS02"},
        // The chunk's free rest merged the block: its header still names its
        // old sub-pool, which no longer holds the chunk.
        FaultCase{"SecondReleaseAfterItsChunkWentBack", Target::kLone, Before::kReleased, kKeepWord, kItsSubPool, 0,
                  "GlobalFSRLS02"},
        // No sub-pool holds it: the block is read for what it is.
        FaultCase{"SecondReleaseAfterItsChunkWentBackWithItsWordOverwritten", Target::kLone, Before::kReleased, 0, -1,
                  0, "GlobalFSRLS02"},
        FaultCase{"WordOverwrittenWithZero", Target::kMiddle, Before::kNothing, 0, -1, 1, nullptr},
        FaultCase{"WordNamingASubPoolPastTheCount", Target::kMiddle, Before::kNothing, kForeignZoneWord | 40, 40, 1,
                  nullptr},
        FaultCase{"WordOverwrittenThenReleasedTwice", Target::kMiddle, Before::kNothing, 0x12345678, -1, 1,
                  "GlobalFSRLS02"},
        FaultCase{"SecondReleaseOfAMergedBlockWithItsWordOverwritten", Target::kMiddle, Before::kReleasedMerged,
                  0x12345678, -1, 0, "GlobalFSRLS02"},
        FaultCase{"BigBlockWithItsWordOverwritten", Target::kBig, Before::kNothing, 0, -1, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A resize from another thread of a block whose reserved word names no
// sub-pool works in the sub-pool whose chunk holds it: in place for a
// regular block that shrinks, by the OS for a big block that stays big.
struct ResizeCase {
  const char* name;
  uint32_t size;  // of the block, in its worker's sub-pool
  uint32_t to;
  bool samePlace;  // the block keeps its address
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class SubPoolResizeTest : public SubPoolFixture, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(SubPoolResizeTest, AResizeFindsTheHolderOfABlockWhoseWordNamesNone) {
  const ResizeCase& c = GetParam();
  startWorkers(2);
  if (HasFatalFailure()) return;
  QdHandle h = global();
  void* body = worker(1).run([&] {
    fs()->FSGET(h, 32, 7, 3);  // keeps the chunk from going back when the block moves
    return fs()->FSGET(h, c.size, 7, 3);
  });
  ASSERT_NE(body, nullptr);
  std::memset(body, 0x5A, c.size);
  store<uint32_t>(globalBlock(body) + kReservedOffset, 0);
  ASSERT_EQ(namedSubPool(body), -1);
  ASSERT_NE(threadSubPool(), 1u);

  void* resized = fs()->FSRESIZE(h, body, c.to);
  ASSERT_NE(resized, nullptr);
  if (c.samePlace) {
    EXPECT_EQ(resized, body);
  }
  EXPECT_EQ(holdingSubPool(resized), 1);
  const auto* p = static_cast<const uint8_t*>(resized);
  EXPECT_TRUE(std::all_of(p, p + std::min(c.size, c.to), [](uint8_t v) { return v == 0x5A; }));
  expectConsistent();
  fs()->FSRLS(h, resized);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Cases, SubPoolResizeTest,
                         ::testing::Values(ResizeCase{"ARegularBlockShrinks", 2000, 500, true},
                                           ResizeCase{"ABigBlockStaysBig", 300000, 400000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
