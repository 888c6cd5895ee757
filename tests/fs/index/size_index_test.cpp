// The size index against the linear walk: every search answers the block the
// walk takes (ties among 32-byte blocks by the index's own rule), and the
// lists, rovers and index agree after every operation, on randomised heaps
// in the real block format; the checker catches planted disagreements; the
// side storage is reserved with the chunk and fails cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "indexed_heap.h"
#include "qdos/qdos.h"
#include "store/order_label.h"
#include "store/size_index.h"

namespace qdmm::test {
namespace {

using namespace block;
namespace si = sizeindex;

// --- directed cases ------------------------------------------------------------

// A Perm heap whose one chunk is cut into blocks of the given sizes, each
// free one kept apart from the next by a 32-byte block in use. Each release
// goes in right after the rover, so releasing them last to first makes the
// search meet them in the order given, then the chunk's remainder.
struct Scene {
  IndexedHeap heap{shapeOf(16400, 16400, 64, 8, 64, 8)};
  std::vector<Byte*> blocks;

  explicit Scene(const std::vector<uint32_t>& freeSizes) {
    EXPECT_TRUE(heap.addChunk(2));
    for (uint32_t s : freeSizes) {
      blocks.push_back(heap.get(2, s).block);
      heap.get(2, 32);  // the separator
    }
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) heap.release(*b);
    EXPECT_EQ(heap.check(), "");
  }
  IndexedHeap::Search get(uint32_t need) { return heap.get(2, need); }
};

TEST(SizeIndexSearch, AnswersTheWalkOnTheSearchRules) {
  struct Case {
    const char* what;
    std::vector<uint32_t> freeSizes;  // in list order after the rover
    uint32_t need;
    int taken;                        // index in freeSizes of the block the search uses
    int roverAt = -1;                 // the block the rover is moved to first, if any
  };
  const Case cases[] = {
      {"exact fit beats an earlier larger block", {96, 64, 128}, 64, 1},
      {"best fit over first fit", {256, 128, 160}, 96, 1},
      {"ties go to the first met after the rover", {128, 96, 96, 192}, 64, 1},
      {"the rover passes the first tie", {96, 128, 96, 160}, 96, 2, 1},
      {"ties behind the rover wrap past the listHead", {96, 128, 96, 160}, 96, 0, 2},
      {"the smallest larger size when no size fits exactly", {512, 192, 160, 224}, 128, 2},
      {"nothing fits", {96, 64}, 16384 + 32, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene(c.freeSizes);
    if (c.roverAt >= 0) freelist::setRover(scene.heap.store(), kPerm, scene.blocks[static_cast<size_t>(c.roverAt)]);
    Byte* expected = c.taken < 0 ? nullptr : scene.blocks[static_cast<size_t>(c.taken)];
    IndexedHeap::Search r = scene.get(c.need);
    EXPECT_EQ(r.disagreement, "");
    EXPECT_EQ(r.walked, expected);
    EXPECT_EQ(r.indexed, expected);
    EXPECT_EQ(scene.heap.check(), "");
  }
}

TEST(SizeIndexSearch, FirstFitClassTakesTheFirstLargeEnoughAfterTheRover) {
  // Zone 5 with a node block of 32 lets one first-fit list hold mixed sizes,
  // so that the climb through the tree is what answers.
  HeapShape shape = shapeOf(16400, 16400, 32, 512, 32, 512);
  IndexedHeap heap(shape);
  ASSERT_TRUE(heap.addChunk(5));
  std::vector<Byte*> held;
  const uint32_t sizes[] = {64, 320, 96, 512, 128, 64};
  for (uint32_t s : sizes) {
    held.push_back(heap.get(5, s).block);
    heap.get(5, 32);
  }
  for (Byte* b : held) heap.release(b);
  for (uint32_t need : {32u, 64u, 100u / 32 * 32 + 32, 320u, 384u, 512u, 544u}) {
    SCOPED_TRACE(need);
    Byte* head = freelist::head(heap.store(), kLargeBtree);
    Byte* rover = freelist::roverMember(heap.store(), kLargeBtree);
    EXPECT_EQ(si::findFirst(heap.index(), kLargeBtree, head, rover, need, heap.limitOf(kLargeBtree)),
              walkSearch(heap.store(), 5, need, heap.limitOf(kLargeBtree)));
  }
}

// 32-byte blocks have no tree: the index finds the first one after the
// rover by a short walk, and past it by their labels in the chunks'
// bitmaps, the walk's answer either way.
TEST(SizeIndexSearch, ThirtyTwoByteBlocksAreTakenInTheWalksOrder) {
  {
    Scene scene({32, 64, 32, 32});
    // The member after the rover is a 32-byte block.
    IndexedHeap::Search r = scene.get(32);
    EXPECT_EQ(r.indexed, scene.blocks[0]);
    EXPECT_EQ(r.walked, scene.blocks[0]);
    // Now the 64-byte block follows the rover: both go on to the next 32-byte
    // block, not the lowest-addressed one (the blocks were carved from the
    // chunk's top down).
    r = scene.get(32);
    EXPECT_EQ(r.walked, scene.blocks[2]);
    EXPECT_EQ(r.indexed, scene.blocks[2]);
    EXPECT_EQ(scene.heap.check(), "");
  }
  {
    // More members of other sizes after the rover than the short walk
    // passes, then 32-byte blocks: the bitmaps' labels decide.
    std::vector<uint32_t> sizes(80, 64);
    sizes.insert(sizes.end(), {32, 96, 32, 32});
    Scene scene(sizes);
    for (int i = 0; i < 3; ++i) {
      IndexedHeap::Search r = scene.get(32);
      ASSERT_NE(r.indexed, nullptr);
      EXPECT_EQ(r.indexed, r.walked) << "search " << i;
      EXPECT_EQ(r.disagreement, "");
    }
    EXPECT_EQ(scene.heap.check(), "");
  }
}

// --- randomised heaps against the walk -----------------------------------------

struct HeapRun {
  const char* name;
  HeapShape shape;
  std::vector<unsigned> zones;
  bool global;
  bool mixedFirstFit;  // zone 5 requests of any size (node block 32)
  uint32_t steps;
};

// The steps of a run scale with QDMM_INDEX_STEPS (a factor; 1 in CTest).
uint32_t scaled(uint32_t steps) {
  const char* f = std::getenv("QDMM_INDEX_STEPS");
  return f == nullptr ? steps : static_cast<uint32_t>(steps * std::strtod(f, nullptr));
}

class RandomHeap : public ::testing::TestWithParam<HeapRun> {};

struct Live {
  Byte* block;
  unsigned zone;
};

TEST_P(RandomHeap, EverySearchAnswersTheWalkAndTheIndexFollowsTheList) {
  const HeapRun& run = GetParam();
  IndexedHeap heap(run.shape, run.global);
  ASSERT_TRUE(heap.ok());
  std::mt19937_64 rng(0x51DE1DE5ull ^ run.steps);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto needFor = [&](unsigned zone) -> uint32_t {
    const uint32_t limit = heap.limitOf(heap.classOf(zone));
    if (isBtreeZone(zone) && !(zone == 5 && run.mixedFirstFit)) return heap.minBlock(zone);
    const uint32_t granules = limit / 32;
    switch (pick(8)) {
      case 0: case 1: case 2: return 32;
      case 3: case 4: return 32 * (1 + pick(std::min<uint32_t>(granules, 4)));
      case 5: return 32 * (1 + pick(std::min<uint32_t>(granules, 32)));
      case 6: return 32 * (1 + pick(granules));
      default: return limit - 32 * pick(std::min<uint32_t>(granules, 3));
    }
  };

  std::vector<Live> live;
  uint64_t searches = 0;
  for (uint32_t step = 0; step < run.steps; ++step) {
    const uint32_t op = pick(100);
    if (op < 45 || live.empty()) {
      const unsigned zone = run.zones[pick(static_cast<uint32_t>(run.zones.size()))];
      const uint32_t need = needFor(zone);
      IndexedHeap::Search r = heap.get(zone, need);
      ++searches;
      if (r.block == nullptr && heap.addChunk(zone)) r = heap.get(zone, need);
      ASSERT_EQ(r.disagreement, "") << "step " << step << ", zone " << zone << ", need " << need;
      if (r.block != nullptr) live.push_back({r.block, zone});
    } else if (op < 80) {
      const uint32_t i = pick(static_cast<uint32_t>(live.size()));
      heap.release(live[i].block);
      live[i] = live.back();
      live.pop_back();
    } else {
      Live& l = live[pick(static_cast<uint32_t>(live.size()))];
      if (isBtreeZone(l.zone)) continue;
      const uint32_t limit = heap.limitOf(heap.classOf(l.zone));
      const uint32_t old = blockSize(l.block);
      const int64_t delta = 32 * (static_cast<int64_t>(pick(9)) - 4) * (pick(4) == 0 ? 16 : 1);
      const int64_t want = std::clamp<int64_t>(old + delta, 32, limit);
      heap.resize(l.block, static_cast<uint32_t>(want));
    }
    ASSERT_EQ(heap.check(), "") << "after step " << step << " (operation " << op << ")";
  }
  for (const Live& l : live) heap.release(l.block);
  EXPECT_EQ(heap.check(), "");
  for (int c = 0; c < kClassCount; ++c) {
    for (Byte* m = nextMember(freelist::head(heap.store(), c)); m != freelist::head(heap.store(), c); m = nextMember(m))
      EXPECT_EQ(blockSize(m), heap.limitOf(c)) << "everything released merges back into whole chunks";
  }
  RecordProperty("searches", std::to_string(searches));
  RecordProperty("relabelled", std::to_string(heap.index().relabelled));
}

INSTANTIATE_TEST_SUITE_P(
    Heaps, RandomHeap,
    ::testing::Values(
        HeapRun{"AllZonesSmallChunks", shapeOf(2064, 1040, 160, 12, 96, 10), {2, 3, 4, 5, 6}, false, false, scaled(6000)},
        HeapRun{"AllZonesGlobal", shapeOf(4112, 2064, 160, 12, 96, 10), {2, 3, 4, 5, 6}, true, false, scaled(6000)},
        HeapRun{"TinyChunks", shapeOf(48, 80, 64, 1, 64, 2), {2, 3, 5, 6}, false, false, scaled(4000)},
        HeapRun{"LargeChunks", shapeOf((1u << 20) + 16, 262160, 160, 1000, 96, 100), {2, 3, 4, 5, 6}, false, false, scaled(4000)},
        HeapRun{"MixedFirstFit", shapeOf(1040, 1040, 32, 64, 96, 10), {3, 5}, false, true, scaled(6000)},
        HeapRun{"ThirtyTwoHeavy", shapeOf(528, 528, 64, 8, 64, 8), {2, 3}, true, false, scaled(6000)}),
    [](const ::testing::TestParamInfo<HeapRun>& i) { return std::string(i.param.name); });

// --- labels ----------------------------------------------------------------------

TEST(SizeIndexLabels, RepeatedInsertionAtOnePlaceRelabelsAndKeepsTheOrder) {
  // Releases without merge all go in right after the same rover: the labels
  // between it and its successor halve each time until a range is spread.
  IndexedHeap heap(shapeOf((1u << 20) + 16, (1u << 20) + 16, 64, 8, 64, 8));
  ASSERT_TRUE(heap.addChunk(3));
  std::vector<Byte*> held;
  for (int i = 0; i < 8000; ++i) {
    held.push_back(heap.get(3, 64).block);
    heap.get(3, 32);
  }
  Byte* rover = freelist::roverMember(heap.store(), kTemp);
  for (Byte* b : held) {
    heap.release(b);
    ASSERT_EQ(freelist::roverMember(heap.store(), kTemp), rover);
  }
  EXPECT_GT(heap.index().relabelled, 0u);
  EXPECT_LT(heap.index().relabelled, 8000u * 64) << "relabelling stays amortised";
  EXPECT_EQ(heap.check(), "");
}

// --- the checker -------------------------------------------------------------------

TEST(SizeIndexVerify, CatchesPlantedDisagreements) {
  struct Plant {
    const char* what;
    void (*plant)(IndexedHeap&, Byte* large, Byte* small);
    const char* expected;  // a part of the answer
  };
  const Plant plants[] = {
      {"a member resized without re-entering it",
       [](IndexedHeap&, Byte* large, Byte*) { writeTags(large, blockSize(large) - 32, true); },
       "the list holds 1"},
      {"a member unlinked behind the index's back",
       [](IndexedHeap&, Byte* large, Byte*) { freelist::unlink(large); }, "the list holds 0"},
      {"a 32-byte member unlinked behind the index's back",
       [](IndexedHeap&, Byte*, Byte* small) { freelist::unlink(small); }, "counts 2 members of 32 bytes, the list holds 1"},
      {"a block attached that is not on the list",
       [](IndexedHeap& h, Byte* large, Byte*) {
         Byte* inUse = h.get(2, 128).block;
         si::detach(h.index(), kPerm, large);  // keeps the counts equal
         si::attach(h.index(), kPerm, inUse);
       },
       "a slot for a size without members"},
      {"a member detached but left on the list",
       [](IndexedHeap& h, Byte* large, Byte*) { si::detach(h.index(), kPerm, large); }, "more members"},
      {"labels out of order",
       [](IndexedHeap&, Byte* large, Byte*) { label::set(large, 0xFFFFFFFFu); }, "labels do not increase"},
      {"a tail spareWord apart from its head",
       [](IndexedHeap&, Byte* large, Byte*) { store<uint32_t>(tailOf(large, blockSize(large)) + 4, 7); },
       "tail spareWord"},
      {"a 32-byte member's bit cleared",
       [](IndexedHeap& h, Byte*, Byte* small) {
         si::detach(h.index(), kPerm, small);
         si::attach(h.index(), kPerm, small + 64);  // a bit where no free block is
       },
       "bit is clear"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    Scene scene({128, 32, 256, 32, 96});
    ASSERT_EQ(scene.heap.check(), "");
    p.plant(scene.heap, scene.blocks[2], scene.blocks[1]);
    const std::string found = si::verify(scene.heap.index(), scene.heap.store(), kPerm);
    EXPECT_NE(found.find(p.expected), std::string::npos) << found;
  }
}

// Only first-fit searches read the subtree maxima, so only first-fit classes
// keep them and only there is a stale one a disagreement.
TEST(SizeIndexVerify, CatchesAStaleSubtreeMaximumInAFirstFitClass) {
  IndexedHeap heap(shapeOf(16400, 16400, 32, 512, 32, 512));
  ASSERT_TRUE(heap.addChunk(5));
  std::vector<Byte*> held;
  for (uint32_t s : {64u, 320u, 96u, 512u}) {
    held.push_back(heap.get(5, s).block);
    heap.get(5, 32);
  }
  for (Byte* b : held) heap.release(b);
  ASSERT_EQ(heap.check(), "");
  store<uint16_t>(held[1] + 54, uint16_t{1} << 14);
  const std::string found = si::verify(heap.index(), heap.store(), kLargeBtree);
  EXPECT_NE(found.find("subtree maximum"), std::string::npos) << found;
}

// --- side storage -------------------------------------------------------------------

TEST(SizeIndexStorage, ReservingFailsCleanlyAndEverythingIsGivenBack) {
  const uint64_t before = qdosLiveHeapBlocks();
  qdosSetHeapBudget(0);
  EXPECT_EQ(si::create(), nullptr);
  qdosSetHeapBudget(-1);

  si::SizeIndex* x = si::create();
  ASSERT_NE(x, nullptr);
  std::vector<Byte> chunk(16 * 4112);
  // The record array's first growth, then the record itself, fail in turn.
  for (int64_t budget : {0, 1}) {
    qdosSetHeapBudget(budget);
    EXPECT_FALSE(si::reserveChunk(*x, kPerm, chunk.data(), 4112));
    qdosSetHeapBudget(-1);
    EXPECT_EQ(x->chunkCount, 0u);
    EXPECT_EQ(x->cls[kPerm].chunkBytes, 0u);
  }
  for (int i = 15; i >= 0; --i) ASSERT_TRUE(si::reserveChunk(*x, kPerm, chunk.data() + 4112 * i, 4112));
  for (uint32_t i = 1; i < x->chunkCount; ++i) EXPECT_LT(x->chunks[i - 1]->base, x->chunks[i]->base);
  // More than the labels can order.
  x->cls[kTemp].chunkBytes = (uint64_t{1} << 37) - 100;
  EXPECT_FALSE(si::reserveChunk(*x, kTemp, chunk.data() + 8 * 4112, 4112));
  si::dropChunk(*x, chunk.data() + 4112 * 3);
  EXPECT_EQ(x->chunkCount, 15u);
  si::destroy(x);
  EXPECT_EQ(qdosLiveHeapBlocks(), before);
}

TEST(SizeIndexStorage, SideBytesPerChunkAreBounded) {
  // One record and one bit per 32 bytes plus summary words; the smallest
  // chunk is the worst case.
  EXPECT_LE(si::chunkSideBytes(262160), 262160 * 0.0045);
  EXPECT_LE(si::chunkSideBytes(uint32_t{1} << 31), (uint64_t{1} << 31) / 250);
  EXPECT_LE(si::chunkSideBytes(48), 48u + 64u);
}

}  // namespace
}  // namespace qdmm::test
