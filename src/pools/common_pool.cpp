#include "pools/common_pool.h"

#include "fs/ws.h"
#include "global/global_pool.h"
#include "services/event_log.h"
#include "pools/locks.h"
#include "qdos/qdos.h"

namespace qdmm {

CommonPools g_pools;

namespace {

const char* const kLowText[kClassCount] = {
    "Permanent memory is low", "Temporary memory is low",
    "Large BTREE memory is low", "Small BTREE memory is low"};
const char* const kNoLongerLowText[kClassCount] = {
    "Permanent memory is no longer low", "Temporary memory is no longer low",
    "Large BTREE memory is no longer low", "Small BTREE memory is no longer low"};

void addFreeChunks(int cls, int32_t delta) {
  auto& n = g_pools.freeChunks[cls];
  n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

}  // namespace

const char* lowMemoryText(int cls) { return kLowText[cls]; }
const char* noLongerLowText(int cls) { return kNoLongerLowText[cls]; }

FreeStore& ownerStore(QdHandle handle) {
  return isGlobalHandle(handle) ? g_global.store : workspaceOf(handle)->store;
}

std::atomic<uint32_t>* ownerSection(QdHandle handle) {
  return isGlobalHandle(handle) ? &g_global.walkBusy : &workspaceOf(handle)->walkBusy;
}

uint16_t OSAlloc(uint32_t count, uint32_t size, int16_t cls) {
  assertHeld(g_locks.classLocks[cls]);
  for (uint32_t i = 0; i < count; ++i) {
    auto* memory = static_cast<std::byte*>(qdosChunkAlloc(size));
    if (memory != nullptr && !block::linkable(memory, size)) {
      qdosChunkFree(memory);  // free-list links hold 48-bit addresses only
      memory = nullptr;
    }
    if (memory == nullptr) {
      logEventf("OS memory allocation of %d bytes failed in OSAlloc()", static_cast<int>(size));
      return 0;
    }
    auto* d = static_cast<ChunkDescriptor*>(qdosHeapAlloc(sizeof(ChunkDescriptor)));
    if (d == nullptr) {
      qdosChunkFree(memory);
      logEventf("OS memory allocation of %d bytes failed in OSAlloc()",
                static_cast<int>(sizeof(ChunkDescriptor)));
      return 0;
    }
    *d = ChunkDescriptor{};
    d->base = memory;
    d->size = size;
    d->chunkClass = cls;
    d->owner = kNoOwner;
    d->seenWholeFree = 0;
    chunklist::append(g_pools.commonPool[cls], d);
    addFreeChunks(cls, 1);
  }
  return 1;
}

ChunkDescriptor* ReleasePoolChunk(ChunkDescriptor* d, int16_t cls) {
  assertHeld(g_locks.classLocks[cls]);
  ChunkDescriptor* next = d->next;
  qdosChunkFree(d->base);
  if (freeChunksOf(cls) <= 1) {
    g_pools.commonPool[cls] = nullptr;
    next = nullptr;
  } else {
    chunklist::remove(g_pools.commonPool[cls], d);
  }
  qdosHeapFree(d);
  addFreeChunks(cls, -1);
  return next;
}

ChunkDescriptor* ReturnChunk(QdHandle handle, ChunkDescriptor* d) {
  const int16_t cls = d->chunkClass;
  // globalChunks is the global pool's: its caller holds globalPoolLock.
  if (checking::kLevel >= 1 && isGlobalHandle(handle)) assertHeld(g_locks.globalPoolLock);
  // Waiting for the class lock happens outside the owner's report section.
  ParkedLock lock(g_locks.classLocks[cls], ownerSection(handle));

  ChunkDescriptor* following = d->next;
  ChunkDescriptor*& owner = ownerChunks(handle);
  chunklist::remove(owner, d);

  chunklist::append(g_pools.commonPool[cls], d);
  d->owner = kNoOwner;
  addFreeChunks(cls, 1);

  if (g_pools.lowMemory[cls].load(std::memory_order_relaxed) != 0) {
    logEvent(kNoLongerLowText[cls]);
    g_pools.lowMemory[cls].store(0, std::memory_order_relaxed);
  }

  if (freeChunksOf(cls) > g_settings.maxCommonPool[cls]) {
    // The chunk just returned goes first, then the pool's head, then the
    // chunks after it; the pool never empties (it holds more than
    // releaseCount chunks here).
    ChunkDescriptor* victim = d;
    for (uint32_t i = 0; i < g_settings.releaseCount[cls] && victim != nullptr && freeChunksOf(cls) > 1; ++i)
      victim = ReleasePoolChunk(victim, cls);
  }
  return following;
}

uint16_t FreeCommonPools() {
  for (int16_t cls = 0; cls < kClassCount; ++cls) {
    while (freeChunksOf(cls) > 0) {
      if (g_pools.commonPool[cls] == nullptr) return 0;  // count and list disagree
      ReleasePoolChunk(g_pools.commonPool[cls], cls);
    }
  }
  return 1;
}

}  // namespace qdmm
