// The global pool's module-wide state. The pool is split into sub-pools
// (g_settings.globalSubPools of them, 1 to kMostSubPools): each has its own
// free lists, rovers, zone table, chunk list, size index, globalPoolLock and
// report section word, and serves the threads given to it. A thread takes
// its blocks from its own sub-pool; a block goes back to the sub-pool whose
// chunk holds it, whichever thread releases it, as its header names it.
// With one sub-pool this is the single pool of one lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "config/settings.h"
#include "qdmm/qdmm.h"
#include "store/free_list.h"
#include "store/owner.h"

namespace qdmm {

struct alignas(64) GlobalPool {
  FreeStore store;
  std::atomic<uint32_t> walkBusy;    // set while a thread holds this sub-pool's lock and changes it
  sizeindex::SizeIndex index;        // the size index of the free lists (init at set-up, clear at tear-down)
  sizeindex::SizeIndex* indexSlot;   // always &index: the lists take their index through a slot
  std::atomic<uint32_t> threads;     // threads given this sub-pool that have not ended
  // Per class, the chunk the sub-pool keeps while the pool is split: its
  // last chunk of the class, kept when wholly free instead of traded with
  // the common pool on every call (global/kept_chunks.h); null when none.
  // Under the sub-pool's lock.
  ChunkDescriptor* kept[kClassCount];
  // Releases that found the lock taken (global/deferred_release.h): their
  // blocks, and the threads pushing one now, on a line of their own, which
  // the releasing threads write and the lock holder reads.
  alignas(64) std::atomic<block::Byte*> deferred;
  std::atomic<uint32_t> deferredCount;  // blocks pushed since the last release of the list
  std::atomic<uint32_t> deferring;   // pushes running now: a report waits for 0
  std::atomic<uint32_t> walked;      // set while a report walks the sub-pool under its lock: no push starts
};

extern GlobalPool g_subPools[kMostSubPools];

// Each sub-pool as an owner: its store, its globalPoolLock, its report
// section, the global header layout and the chunk-owner value -1.
extern const std::array<Owner, kMostSubPools> g_subPoolOwners;

inline uint32_t subPoolCount() { return g_settings.globalSubPools; }
inline FreeLists subPoolLists(uint32_t i) { return {g_subPools[i].store, &g_subPools[i].indexSlot}; }

// The sub-pool that serves the calling thread's allocations. A thread is
// given one the first time it asks in a module's life (givenSubPool): the
// one that serves the fewest live threads, so that up to subPoolCount()
// threads at a time do not share one.
uint32_t givenSubPool();
inline uint32_t threadSubPool() { return subPoolCount() == 1 ? 0 : givenSubPool(); }
// Whether the calling thread has been given sub-pool s (without giving it
// one: a thread that only releases needs none).
bool servedBy(uint32_t s);

// The sub-pool a global block belongs to: the one its header names when
// that is a sub-pool, else (a free block, or damage) the one whose chunk
// holds it, a regular chunk or the big chunk it starts (holderOf: the chunk
// map, no lock); -1 when none does. With one sub-pool always 0.
int32_t holderOf(const block::Byte* b);
inline int32_t subPoolOfBlock(const block::Byte* b) {
  const uint32_t count = subPoolCount();
  if (count == 1) return 0;
  const int32_t named = block::subPoolOf(b);
  if (named >= 0 && static_cast<uint32_t>(named) < count) [[likely]]
    return named;
  return holderOf(b);
}

// The module's own global handle (a one-entry slot array whose entry points
// at a kind-2 header owned by the module handle), used for every internal
// operation on the global pool.
extern void* g_moduleGlobalHandle[1];
extern QdHandleHeader g_moduleGlobalHeader;
inline QdHandle moduleGlobalHandle() { return g_moduleGlobalHandle; }

// Under a sub-pool's lock: releases every block on its deferred list
// (global/deferred_release.cpp).
void releaseDeferred(uint32_t subPool);
// Releases the sub-pool's deferred blocks now if its lock is free; else its
// holder does before it lets go, or after: a holder looks at the list again
// once it has let go (seq_cst, as the pusher's push and its try of the
// lock), so that either it sees the block or the pusher finds the lock
// free.
void settleDeferred(uint32_t subPool);

// A sub-pool's globalPoolLock held for a scope, with its report section
// entered once the lock is held. Whoever holds it releases the blocks
// deferred to the sub-pool, when it takes the lock and before it lets go.
class GlobalPoolGuard {
 public:
  explicit GlobalPoolGuard(uint32_t subPool) : subPool_(subPool), lock_(g_subPoolOwners[subPool]) { taken(); }
  GlobalPoolGuard(uint32_t subPool, TryOnly) : subPool_(subPool), lock_(g_subPoolOwners[subPool], TryOnly{}) {
    if (lock_.held()) taken();
  }
  ~GlobalPoolGuard() { release(); }
  bool held() const { return lock_.held(); }
  void acquire() {
    lock_.acquire(g_subPoolOwners[subPool_]);
    taken();
  }
  void release() {
    if (!lock_.held()) return;
    taken();
    lock_.release();
    // A push that found the lock taken after the list was released above
    // left its block to this holder: settle it now.
    if (g_subPools[subPool_].deferred.load(std::memory_order_seq_cst) != nullptr) [[unlikely]]
      settleDeferred(subPool_);
  }
  GlobalPoolGuard(const GlobalPoolGuard&) = delete;
  GlobalPoolGuard& operator=(const GlobalPoolGuard&) = delete;

 private:
  void taken() {
    if (g_subPools[subPool_].deferred.load(std::memory_order_relaxed) != nullptr) [[unlikely]]
      releaseDeferred(subPool_);
  }
  uint32_t subPool_;
  OwnerLock lock_;
};

// Set-up and tear-down of the sub-pools' records and of the thread key
// (their chunks are AssignChunks' and ReleaseOwnerChunks' business).
void initSubPools();
void clearSubPools();

}  // namespace qdmm
