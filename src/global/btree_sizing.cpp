#include "global/btree_sizing.h"

#include "config/settings.h"
#include "global/global_pool.h"
#include "owners/chunk_assign.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "services/event_log.h"

namespace qdmm {

uint16_t FSBTREESIZE(uint32_t largeNodeSize, uint32_t smallNodeSize) {
  // The B-tree chunk sizes are fixed once: chunks of the first sizes may be
  // anywhere by now, and a changed chunkSize would make them look big.
  if (g_settings.btreeSized) {
    logEvent("FSBTREESIZE(): B-tree sizes are already set");
    return 1;
  }
  // Node block sizes: node size + 32 rounded up to 32. Computed at 64 bits so
  // that a huge node size is refused rather than wrapped into a small one.
  const uint64_t large = (uint64_t{largeNodeSize} + 63) & ~uint64_t{31};
  const uint64_t small = (uint64_t{smallNodeSize} + 63) & ~uint64_t{31};
  const uint64_t largeChunk = uint64_t{g_settings.largeBtreeNodes} * large + 16;
  const uint64_t smallChunk = uint64_t{g_settings.smallBtreeNodes} * small + 16;
  if (largeChunk > block::kMaxBlockSize || smallChunk > block::kMaxBlockSize) {
    logEvent("FSBTREESIZE(): B-tree chunk size too large");
    return 1;
  }
  g_settings.btreeSized = true;
  g_global.store.zones.zone[5].minBlockSize = static_cast<uint32_t>(large);
  g_global.store.zones.zone[6].minBlockSize = static_cast<uint32_t>(small);
  g_settings.chunkSize[kLargeBtree] = static_cast<uint32_t>(largeChunk);
  g_settings.chunkSize[kSmallBtree] = static_cast<uint32_t>(smallChunk);

  for (int16_t cls : {kLargeBtree, kSmallBtree}) {
    MutexGuard lock(g_locks.classLocks[cls]);
    if (OSAlloc(g_settings.initialCommonPool[cls], chunkSizeOf(cls), cls) == 0) return 1;
  }
  if (AssignChunks(g_globalOwner, g_settings.initialSessionPool, 5) == 0) return 1;
  return AssignChunks(g_globalOwner, g_settings.initialSessionPool, 6) != 0 ? 0 : 1;
}

}  // namespace qdmm
