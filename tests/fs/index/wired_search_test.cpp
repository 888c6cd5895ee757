// The size index wired into the module: on randomised heaps of both pools
// (zones 2-6, releases with every merge, resizes both ways, chunk returns
// and refills), every FSGET answers the block today's walk of the list
// picks (the member itself when taken whole, its high end when split), and
// the checker, index and size census included, is content after every
// operation: with the tree, with the census alone, and with neither.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block/block.h"
#include "global/global_ops.h"
#include "indexed_heap.h"
#include "support/index_policy.h"
#include "support/module_fixture.h"

namespace qdmm::test {
namespace {

using namespace block;

constexpr uint32_t kGlobalOwnerId = 7;

struct Live {
  void* body;
  uint16_t zone;
};

struct Case {
  const char* name;
  bool global;
  sizeindex::Policy policy;
};

class WiredSearchTest : public ModuleFixture, public ::testing::WithParamInterface<Case> {
 protected:
  bool global() const { return GetParam().global; }
  IndexPolicyScope policy_{GetParam().policy};
  FreeStore& store() { return global() ? g_subPools[0].store : memoryOf(h_)->store; }
  Layout layout() const { return global() ? kGlobalLayout : kWorkspaceLayout; }

  // The block FSGET must answer for n bytes of zone, from the walk over the
  // list as it is now; null when the walk finds nothing (a refill follows).
  Byte* expected(uint32_t n, uint16_t zone) {
    FreeStore& s = store();
    const ZoneEntry& z = s.zones.zone[zone];
    uint32_t need = static_cast<uint32_t>(requiredSize(n, layout(), z.minBlockSize));
    if (isBtreeZone(zone)) need = z.minBlockSize;
    Byte* walked = walkSearch(s, zone, need, blockLimitOfClass(z.chunkClass));
    if (walked == nullptr) return nullptr;
    const uint32_t size = blockSize(walked);
    return size - need < z.minBlockSize ? walked : walked + (size - need);
  }

  void* get(uint32_t n, uint16_t zone) {
    return global() ? GlobalFSGET(kGlobalOwnerId, n, 1, zone, 0) : fs()->FSGET(h_, n, 1, zone);
  }
  void release(void* body) { global() ? GlobalFSRLS(kGlobalOwnerId, body, 0) : fs()->FSRLS(h_, body); }
  void* resize(void* body, uint32_t n) {
    return global() ? GlobalFSRESIZE(kGlobalOwnerId, body, n, 0) : fs()->FSRESIZE(h_, body, n);
  }

  QdHandle h_ = nullptr;
};

TEST_P(WiredSearchTest, EveryGetAnswersTheWalksBlockAndTheIndexFollowsEveryChange) {
  h_ = newWorkspace();
  std::mt19937 rng(global() ? 20261 : 20262);
  std::vector<Live> live;
  const uint16_t zones[] = {2, 3, 4, 5, 6};
  const int ops = 4000;
  int compared = 0, merges = 0, resized = 0, switches = 0, counted = 0;
  uint32_t lastIndexed = 0;
  for (int op = 0; op < ops && !HasFailure(); ++op) {
    const unsigned what = rng() % 10;
    if (what < 5 || live.empty()) {
      const uint16_t zone = zones[rng() % 5];
      // Mostly small requests so that lists grow long; some large enough to
      // need most of a chunk, which drives refills and chunk returns.
      // B-tree zones take nodes of at most their node size (40 bytes fits both).
      uint32_t n = rng() % 8 == 0 ? 2000 + rng() % 60000 : rng() % 600;
      if (isBtreeZone(zone)) n = rng() % 40;
      Byte* want = expected(n, zone);
      {
        const sizeindex::SizeIndex* x = global() ? &g_subPools[0].index : memoryOf(h_)->index;
        const int cls = store().zones.zone[zone].chunkClass;
        counted += x != nullptr && sizeindex::counted(*x, cls) && !sizeindex::kept(*x, cls) ? 1 : 0;
      }
      void* body = get(n, zone);
      ASSERT_NE(body, nullptr);
      Byte* got = blockOfBody(body, layout());
      if (want != nullptr) {
        ++compared;
        EXPECT_EQ(got, want) << "op " << op << ": zone " << zone << ", " << n << " bytes";
      }
      live.push_back({body, zone});
    } else if (what < 8) {
      const size_t i = rng() % live.size();
      Byte* b = blockOfBody(live[i].body, layout());
      merges += (freeMark(lowerTailWord(b)) || isFree(upperBlock(b))) ? 1 : 0;
      release(live[i].body);
      live[i] = live.back();
      live.pop_back();
    } else {
      const size_t i = rng() % live.size();
      if (isBtreeZone(live[i].zone)) continue;
      const uint32_t n = rng() % 4 == 0 ? rng() % 6000 : rng() % 700;
      void* moved = resize(live[i].body, n);
      ASSERT_NE(moved, nullptr);
      live[i].body = moved;
      ++resized;
    }
    const sizeindex::SizeIndex* index = global() ? &g_subPools[0].index : memoryOf(h_)->index;
    const uint32_t indexed = index != nullptr ? index->indexedClasses : 0;
    if (indexed != lastIndexed) ++switches;
    lastIndexed = indexed;
    ASSERT_EQ(check::all(), "") << "after op " << op;
    ASSERT_EQ(check::workspace(*memoryOf(h_)), "") << "after op " << op;
  }
  for (const Live& l : live) release(l.body);
  expectConsistent();
  std::printf(
      "%d searches compared (%d guided by the census), %d merging releases, %d resizes, %d index switches\n",
      compared, counted, merges, resized, switches);
  EXPECT_GT(compared, ops / 4);
  EXPECT_GT(merges, 0);
  // The policy under test decides how often classes build and drop their
  // index; the shipped one may never build one on lists this short.
  if (GetParam().policy.dropBelow == kChurningIndex.dropBelow) {
    EXPECT_GT(switches, 10);
  } else if (GetParam().policy.rent == kAlwaysIndexed.rent) {
    EXPECT_GT(switches, 0);
  }
  // A census from the first walk on guides most searches of a policy that
  // never builds the tree; without one, none is guided.
  if (GetParam().policy.rent == kCountedOnly.rent) {
    if (GetParam().policy.censusFrom == 0) {
      EXPECT_GT(counted, compared / 2);
    } else {
      EXPECT_EQ(counted, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, WiredSearchTest,
                         ::testing::Values(Case{"WorkspaceAlwaysIndexed", false, kAlwaysIndexed},
                                           Case{"GlobalAlwaysIndexed", true, kAlwaysIndexed},
                                           Case{"WorkspaceChurning", false, kChurningIndex},
                                           Case{"GlobalChurning", true, kChurningIndex},
                                           Case{"WorkspaceCountedOnly", false, kCountedOnly},
                                           Case{"GlobalCountedOnly", true, kCountedOnly},
                                           Case{"WorkspaceWalkOnly", false, kWalkOnly},
                                           Case{"GlobalWalkOnly", true, kWalkOnly},
                                           Case{"WorkspaceAsShipped", false, sizeindex::kDefaultPolicy},
                                           Case{"GlobalAsShipped", true, sizeindex::kDefaultPolicy}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qdmm::test
