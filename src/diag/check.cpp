#include "diag/check.h"

#include <cstdio>

#include "config/settings.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "pools/common_pool.h"

namespace qdmm::check {

namespace {

std::string describe(const char* what, const void* where) {
  char text[128];
  std::snprintf(text, sizeof text, "%s at %p", what, where);
  return text;
}

}  // namespace

std::string commonPools() {
  for (int cls = 0; cls < kClassCount; ++cls) {
    uint32_t length = 0;
    std::string problem;
    const chunklist::ListWalk walk = chunklist::forEach(g_pools.commonPool[cls], [&](ChunkDescriptor* d) {
      ++length;
      if (d->owner != kNoOwner) {
        problem = describe("pool chunk has an owner", d->base);
      } else if (d->chunkClass != cls) {
        problem = describe("pool chunk of another class", d->base);
      }
      return problem.empty();
    });
    // Tested before the walk's result and the count: a walk cut short at a bad chunk leaves length
    // partial, and comparing it would blame the counter instead of the chunk.
    if (!problem.empty()) return problem;
    if (walk == chunklist::ListWalk::broken) {
      char text[64];
      std::snprintf(text, sizeof text, "common pool %d links broken", cls);
      return text;
    }
    if (length != freeChunksOf(cls)) {
      char text[96];
      std::snprintf(text, sizeof text, "freeChunks[%d] is %u but the pool holds %u", cls, freeChunksOf(cls), length);
      return text;
    }
  }
  return {};
}

std::string workspace(WorkspaceMemory& ws) { return owner(ws.store, ws.index); }

std::string all() {
  if (std::string e = commonPools(); !e.empty()) return "common pools: " + e;
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    // The index appears only when there are several sub-pools: with four, a fault in the third
    // reads "global sub-pool 2: ...".
    if (std::string e = owner(g_subPools[i].store, &g_subPools[i].index); !e.empty())
      return subPoolCount() == 1 ? "global pool: " + e : "global sub-pool " + std::to_string(i) + ": " + e;
  }
  return {};
}

}  // namespace qdmm::check
