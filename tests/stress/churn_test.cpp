// Session churn: workspaces constructed and destroyed over and over, with a
// little work in each. Whatever chunks the pools settle on after the first
// cycles, the OS stand-in's live counts must come back to exactly that
// baseline at every checkpoint: nothing accumulates per session. The number
// of cycles comes from QDMM_CHURN_CYCLES (CI runs a reduced scale; the full
// 100,000 are in docs/reliability.md).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/check.h"
#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace {

uint64_t envOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(Churn, WorkspaceCyclesReturnToTheSameBaseline) {
  const uint64_t cycles = envOr("QDMM_CHURN_CYCLES", 20000);
  const uint64_t checkpoint = 10000 < cycles ? 10000 : cycles / 2;
  qdosSetSleepScale(0);
  {
    qdhost::Host host;
    ASSERT_TRUE(host.useModule(modMain, modverQuery));
    ASSERT_TRUE(host.start(100, 40));
    const QdFsInterface* fs = host.fs();
    const QdArInterface* ar = host.ar();
    uint64_t baseChunks = 0, baseHeap = 0, baseBytes = 0;
    for (uint64_t cycle = 1; cycle <= cycles; ++cycle) {
      const uint32_t id = host.createWorkspace();
      ASSERT_NE(id, qdhost::Host::kNoWorkspace) << "cycle " << cycle;
      QdHandle h = host.workspaceHandle(id);
      void* small = fs->FSGET(h, 40 + cycle % 200, 7, 3);
      void* node = fs->FSGET(h, 60, 257, 5);
      void* big = cycle % 97 == 0 ? fs->FSGET(h, 300000, 8, 4) : nullptr;
      void* zero = fs->FSGET(h, 100, 9, 0);
      small = fs->FSRESIZE(h, small, 3000);
      void* array = ar->ARCREATE(h, 4, 0, 8, 2);
      for (int i = 0; i < 20; ++i) *static_cast<int32_t*>(ar->ARGROW(h, &array, 1)) = i;
      ASSERT_EQ(ar->ARCOUNT(h, &array), 20);
      fs->FSRLS(h, node);
      if (cycle % 2 == 0) {  // half the sessions leave their blocks to wsDestruct
        fs->FSRLS(h, small);
        fs->FSRLS(h, big);
        fs->FSRLS(h, zero);
        ar->ARFREE(h, &array);
      }
      ASSERT_EQ(host.destroyWorkspace(id), 0) << "cycle " << cycle;
      if (cycle == 100) {
        baseChunks = qdosLiveChunks();
        baseHeap = qdosLiveHeapBlocks();
        baseBytes = qdosLiveChunkBytes();
      } else if (cycle % checkpoint == 0) {
        EXPECT_EQ(qdosLiveChunks(), baseChunks) << "cycle " << cycle;
        EXPECT_EQ(qdosLiveHeapBlocks(), baseHeap) << "cycle " << cycle;
        EXPECT_EQ(qdosLiveChunkBytes(), baseBytes) << "cycle " << cycle;
        EXPECT_EQ(qdmm::check::all(), "");
      }
    }
    std::printf("%llu cycles: %llu chunks (%llu bytes) held at every checkpoint\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(baseChunks),
                static_cast<unsigned long long>(baseBytes));
    ASSERT_TRUE(host.stop(0));
  }
  EXPECT_EQ(qdosLiveChunks(), 0u);
  EXPECT_EQ(qdosLiveHeapBlocks(), 0u);
}

}  // namespace
