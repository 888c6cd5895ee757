// Which chunk a refill of one chunk takes from the common pool. A sub-pool
// of a split global pool takes back the chunk it returned when that chunk is
// among the pool's 8 newest (its threads may still have it in their caches);
// otherwise, and always for a workspace and for a global pool of one
// sub-pool, the refill takes the pool's oldest chunk after its head.
//
// Every chunk here holds one block that fills it, so a release hands the
// chunk back to the pool's tail and the next allocation needs a refill.
#include <algorithm>
#include <string>
#include <vector>

#include "global/kept_chunks.h"
#include "global/sub_pool_fixture.h"

namespace qdmm::test {
namespace {

constexpr uint32_t kWholeGlobal = 262144 - 32;     // the global block that fills a Temp chunk
constexpr uint32_t kWholeWorkspace = 262144 - 24;  // the workspace block that does

enum class Taker { kGlobal, kWorkspace };

struct AffinityCase {
  const char* name;
  const char* setting;  // "GlobalSubPools"
  Taker taker;
  uint32_t newer;       // chunks returned to the pool after the taker's
  bool getsItsOwn;      // the refill takes the taker's chunk back; else the pool's oldest after its head
  uint16_t tag;         // the lastHolder the taker's chunks carry
};

void PrintTo(const AffinityCase& c, std::ostream* os) { *os << c.name; }

class ChunkAffinityTest : public SubPoolCases<AffinityCase> {
 protected:
  void configure(qdhost::Host& host) override {
    // A pool with room for all the chunks these cases move about, and a
    // ceiling high enough that no returned chunk goes on to the OS.
    memorySettings_["InitialTempCommonPoolSize"] = "16";
    SubPoolCases::configure(host);
  }

  // The taker's whole-chunk block and the descriptor of its chunk.
  struct Taken {
    void* body;
    ChunkDescriptor* chunk;
  };
  Taken take() {
    if (GetParam().taker == Taker::kWorkspace) {
      void* body = fs()->FSGET(ws_, kWholeWorkspace, 7, 3);
      for (ChunkDescriptor* d : descriptors(memoryOf(ws_)->store.chunks))
        if (chunklist::holds(d, body)) return {body, d};
      return {body, nullptr};
    }
    return worker(0).run([&] {
      void* body = fs()->FSGET(global(), kWholeGlobal, 7, 3);
      return Taken{body, chunkHolding(body)};
    });
  }
  void give(void* body) {
    if (GetParam().taker == Taker::kWorkspace) {
      fs()->FSRLS(ws_, body);
    } else {
      worker(0).run([&] { fs()->FSRLS(global(), body); });
    }
  }

  // The pool's descriptors from its newest back.
  static std::vector<ChunkDescriptor*> newestFirst() {
    std::vector<ChunkDescriptor*> out = descriptors(g_pools.commonPool[kTemp]);
    std::reverse(out.begin() + 1, out.end());  // the head stays first, then its prev side
    out.erase(out.begin());
    return out;
  }

  QdHandle ws_ = nullptr;
};

TEST_P(ChunkAffinityTest, ARefillTakesBackItsOwnChunkOnlyWhenItIsAmongTheNewest) {
  const AffinityCase& c = GetParam();
  startWorkers(1);
  if (HasFatalFailure()) return;
  if (c.taker == Taker::kWorkspace) ws_ = newWorkspace();

  // Another workspace holds the chunks that go back after the taker's.
  QdHandle other = newWorkspace();
  std::vector<void*> others;
  for (uint32_t i = 0; i < c.newer; ++i) {
    others.push_back(fs()->FSGET(other, kWholeWorkspace, 7, 3));
    ASSERT_NE(others.back(), nullptr);
  }

  // The taker's first block fills the Temp chunk it holds from its set-up.
  const Taken first = take();
  ASSERT_NE(first.body, nullptr);
  ASSERT_NE(first.chunk, nullptr);
  EXPECT_EQ(first.chunk->lastHolder, c.tag);
  std::byte* const base = first.chunk->base;
  give(first.body);
  // A sub-pool keeps its last chunk of a class: let it go, as the end of its
  // last thread would.
  if (c.taker != Taker::kWorkspace) returnKeptChunks(uint32_t{first.chunk->lastHolder} - 1u, -1);
  ASSERT_EQ(newestFirst().at(0), first.chunk) << "a wholly free chunk goes back to the pool's tail";
  EXPECT_EQ(first.chunk->owner, kNoOwner);
  EXPECT_EQ(first.chunk->lastHolder, c.tag) << "the pool keeps the last holder";
  for (void* b : others) fs()->FSRLS(other, b);
  ASSERT_EQ(newestFirst().at(c.newer), first.chunk);

  ChunkDescriptor* const oldest = g_pools.commonPool[kTemp]->next;
  ASSERT_NE(oldest, first.chunk) << "the two answers differ";
  const uint32_t pooled = freeChunksOf(kTemp);

  const Taken again = take();
  ASSERT_NE(again.body, nullptr);
  ASSERT_NE(again.chunk, nullptr);
  EXPECT_EQ(freeChunksOf(kTemp), pooled - 1) << "a single chunk handed out, none asked of the OS";
  if (c.getsItsOwn) {
    EXPECT_EQ(again.chunk, first.chunk);
    EXPECT_EQ(again.chunk->base, base);
  } else {
    EXPECT_EQ(again.chunk, oldest);
    EXPECT_NE(again.chunk->base, base);
  }
  EXPECT_EQ(again.chunk->lastHolder, c.tag);
  give(again.body);
  expectConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkAffinityTest,
    ::testing::Values(AffinityCase{"SplitPoolTakesItsNewestChunkBack", "4", Taker::kGlobal, 0, true, 1},
                      AffinityCase{"SplitPoolTakesItsChunkBackAsEighthNewest", "4", Taker::kGlobal, 7, true, 1},
                      AffinityCase{"SplitPoolTakesTheOldestPastTheEighthNewest", "4", Taker::kGlobal, 8, false, 1},
                      AffinityCase{"SinglePoolTakesTheOldest", "1", Taker::kGlobal, 0, false, 1},
                      AffinityCase{"WorkspaceTakesTheOldest", "4", Taker::kWorkspace, 0, false, 0},
                      AffinityCase{"WorkspaceTakesTheOldestAmongItsNewest", "4", Taker::kWorkspace, 3, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qdmm::test
