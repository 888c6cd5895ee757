#include "global/kept_chunks.h"

#include "block/block.h"
#include "global/global_pool.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "store/carve.h"

namespace qdmm {

namespace {

// Under the sub-pool's lock: lets go of its kept chunk of class cls.
void letGo(uint32_t subPool, int cls) {
  GlobalPool& p = g_subPools[subPool];
  ChunkDescriptor* d = p.kept[cls];
  if (d == nullptr) return;
  carve::unkeep(p.kept, cls, d);
  if (!block::whollyFreeChunk(d->base, d->size)) return;  // in use again: held as any other chunk
  const Owner& o = g_subPoolOwners[subPool];
  // A list change that finds damage keeps the chunk; the checker sees it.
  (void)carve::giveBackChunk(p.store, o.index, o.section, cls, block::firstBlock(d->base), d);
}

}  // namespace

void returnKeptChunks(uint32_t subPool, int cls) {
  GlobalPoolGuard lock(subPool);
  if (cls >= 0) {
    letGo(subPool, cls);
    return;
  }
  for (int c = 0; c < kClassCount; ++c) letGo(subPool, c);
}

void returnKeptEverywhere(int cls, std::atomic<uint32_t>* ownSection) {
  if (g_pools.keptChunks[cls].load(std::memory_order_relaxed) == 0) [[likely]]
    return;
  if (ownSection != nullptr) Section(*ownSection).leave();
  for (uint32_t i = 0; i < subPoolCount(); ++i) returnKeptChunks(i, cls);
  if (ownSection != nullptr) Section(*ownSection).enter();
}

}  // namespace qdmm
