#include "global/global_pool.h"

#include <utility>

#include "global/kept_chunks.h"
#include "pools/chunk_descriptor.h"
#include "pools/chunk_map.h"
#include "pools/locks.h"
#include "store/carve.h"

namespace qdmm {

// Constant-initialised, like the common pools (pools/common_pool.cpp): no
// load-time initialiser can zero a sub-pool the module already uses.
constinit GlobalPool g_subPools[kMostSubPools]{};
QdHandleHeader g_moduleGlobalHeader;
void* g_moduleGlobalHandle[1] = {&g_moduleGlobalHeader};

namespace {

template <std::size_t... I>
constexpr std::array<Owner, sizeof...(I)> ownersOf(std::index_sequence<I...>) {
  return {Owner{&g_subPools[I].store, &g_subPools[I].walkBusy, &g_locks.globalPoolLocks[I].mutex,
                block::kGlobalLayout, kNoOwner, g_moduleGlobalHandle, &g_subPools[I].indexSlot,
                static_cast<uint16_t>(I + 1), g_subPools[I].kept}...};
}

// Where the next search for the least used sub-pool starts, so that ties
// go round the sub-pools.
std::atomic<uint32_t> g_nextSubPool{0};

// A thread new to the module gets the sub-pool that serves the fewest
// threads now. Two threads that arrive together may both get the same one:
// the count is a guide, not a lock.
uint32_t leastUsedSubPool(uint32_t count) {
  const uint32_t start = g_nextSubPool.fetch_add(1, std::memory_order_relaxed);
  uint32_t best = start % count;
  uint32_t fewest = UINT32_MAX;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = (start + k) % count;
    const uint32_t n = g_subPools[i].threads.load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      best = i;
    }
  }
  g_subPools[best].threads.fetch_add(1, std::memory_order_relaxed);
  return best;
}

// The thread key's destructor: a thread that ends no longer counts for its
// sub-pool, and releases what other threads deferred to it, which its
// sub-pool might otherwise keep until another thread is given it. Its
// blocks stay where they are, for any thread to release.
void threadEnded(void* value) {
  const auto given = reinterpret_cast<uintptr_t>(value) - 1;
  if (given >= subPoolCount()) return;
  const uint32_t left = g_subPools[given].threads.fetch_sub(1, std::memory_order_seq_cst) - 1;
  settleDeferred(static_cast<uint32_t>(given));
  // With no thread left to serve, the sub-pool keeps no chunk.
  if (left == 0) returnKeptChunks(static_cast<uint32_t>(given), -1);
}

}  // namespace

constinit const std::array<Owner, kMostSubPools> g_subPoolOwners = ownersOf(std::make_index_sequence<kMostSubPools>{});

namespace {

constexpr int32_t kNoneGiven = -1;

// The sub-pool the calling thread was given, kNoneGiven before its first
// allocation. A thread whose value cannot be read counts as served by
// sub-pool 0, rather than being given a new sub-pool at every call.
int32_t keptSubPool() {
  void* value = nullptr;
  if (sltskyg(g_locks.threadContext, &g_locks.subPoolKey, &value) < 0) return 0;
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(value)) - 1;
}

}  // namespace

uint32_t givenSubPool() {
  if (const int32_t kept = keptSubPool(); kept != kNoneGiven) return static_cast<uint32_t>(kept);
  const uint32_t given = leastUsedSubPool(subPoolCount());
  sltskys(g_locks.threadContext, &g_locks.subPoolKey, reinterpret_cast<void*>(uintptr_t{given} + 1));
  return given;
}

bool servedBy(uint32_t s) { return subPoolCount() == 1 ? s == 0 : keptSubPool() == static_cast<int32_t>(s); }

int32_t holderOf(const block::Byte* b) {
  // Big chunks too: a big block whose header names no sub-pool is released
  // and resized like a regular one, as it is in a pool of one sub-pool.
  const ChunkDescriptor* d = chunkmap::find(b);
  if (d == nullptr || !chunklist::holdsBlockAt(d, b)) return -1;
  const int32_t holder = subPoolHolding(d);
  return holder >= 0 && static_cast<uint32_t>(holder) < subPoolCount() ? holder : -1;
}

void initSubPools() {
  sltskyc(g_locks.threadContext, &g_locks.subPoolKey, threadEnded);
  g_nextSubPool.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    GlobalPool& p = g_subPools[i];
    sltsmxi(g_locks.threadContext, &g_locks.globalPoolLocks[i].mutex);
    sizeindex::init(p.index);
    p.indexSlot = &p.index;
    p.store.chunks = nullptr;
    for (auto& kept : p.kept) kept = nullptr;
    p.walkBusy.store(0);
    p.threads.store(0);
    p.deferred.store(nullptr);
    p.deferredCount.store(0);
    p.deferring.store(0);
    p.walked.store(0);
  }
}

void clearSubPools() {
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    // The chunks went back without their records: the index frees them all.
    sizeindex::clear(g_subPools[i].index);
    sltsmxd(g_locks.threadContext, &g_locks.globalPoolLocks[i].mutex);
  }
  sltskyd(g_locks.threadContext, &g_locks.subPoolKey);
}

}  // namespace qdmm
