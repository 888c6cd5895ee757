#include "pools/common_pool.h"

#include "block/block.h"
#include "pools/chunk_map.h"
#include "pools/locks.h"
#include "qdos/qdos.h"
#include "services/event_log.h"

namespace qdmm {

// Constant-initialised: no load-time initialiser runs for the pools, so a
// program whose allocator is this module (libqdmalloc) may start it from any
// other library's initialiser without the pools' state being zeroed after.
constinit CommonPools g_pools{};

namespace {

// Indexed by chunk class, so the order here and in the table below must follow the class numbers.
const char* const kLowText[kClassCount] = {
    "Permanent memory is low", "Temporary memory is low",
    "Large BTREE memory is low", "Small BTREE memory is low"};
const char* const kNoLongerLowText[kClassCount] = {
    "Permanent memory is no longer low", "Temporary memory is no longer low",
    "Large BTREE memory is no longer low", "Small BTREE memory is no longer low"};

// A separate load and store suffice because the class lock keeps writers apart; readers without
// the lock still see a whole value. A negative delta wraps as unsigned: 5 plus -1 gives 4.
void addFreeChunks(int cls, int32_t delta) {
  auto& n = g_pools.freeChunks[cls];
  n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

}  // namespace

const char* lowMemoryText(int cls) { return kLowText[cls]; }
const char* noLongerLowText(int cls) { return kNoLongerLowText[cls]; }

// The failure lines give the byte count asked of the OS unsigned, as asked.
ChunkDescriptor* ObtainChunk(uint32_t size, int16_t cls, const char* caller) {
  auto* memory = static_cast<std::byte*>(qdosChunkAlloc(size));
  if (memory != nullptr && !block::linkable(memory, size)) {
    qdosChunkFree(memory);  // free-list links hold 48-bit addresses only
    memory = nullptr;
  }
  if (memory == nullptr) {
    logEventf("OS memory allocation of %u bytes failed in %s()", size, caller);
    return nullptr;
  }
  auto* d = static_cast<ChunkDescriptor*>(qdosHeapAlloc(sizeof(ChunkDescriptor)));
  if (d == nullptr) {
    qdosChunkFree(memory);
    logEventf("OS memory allocation of %zu bytes failed in %s()", sizeof(ChunkDescriptor), caller);
    return nullptr;
  }
  *d = ChunkDescriptor{};
  d->base = memory;
  d->size = size;
  d->chunkClass = cls;
  d->owner = kNoOwner;
  d->seenWholeFree = 0;
  if (!chunkmap::add(d)) {
    qdosHeapFree(d);
    qdosChunkFree(memory);
    logEventf("OS memory allocation for the chunk map failed in %s()", caller);
    return nullptr;
  }
  return d;
}

namespace {

void giveBackToOs(ChunkDescriptor* d) {
  chunkmap::remove(d);
  qdosChunkFree(d->base);
  qdosHeapFree(d);
}

}  // namespace

uint16_t OSAlloc(uint32_t count, uint32_t size, int16_t cls) {
  assertHeld(g_locks.classLocks[cls]);
  for (uint32_t i = 0; i < count; ++i) {
    ChunkDescriptor* d = ObtainChunk(size, cls, "OSAlloc");
    if (d == nullptr) return 0;
    chunklist::append(g_pools.commonPool[cls], d);
    // Counted per chunk, so a failure halfway leaves the count equal to the list.
    addFreeChunks(cls, 1);
  }
  return 1;
}

uint16_t OSAllocStaged(uint32_t count, uint32_t size, int16_t cls, ChunkDescriptor*& staged) {
  for (uint32_t i = 0; i < count; ++i) {
    ChunkDescriptor* d = ObtainChunk(size, cls, "OSAlloc");
    if (d == nullptr) return 0;
    chunklist::append(staged, d);
  }
  return 1;
}

void FreeStaged(ChunkDescriptor*& staged) {
  while (staged != nullptr) {
    ChunkDescriptor* d = staged;
    // Unlinked first, since giveBackToOs frees the descriptor that holds the links.
    chunklist::remove(staged, d);
    giveBackToOs(d);
  }
}

void ReplacePoolChunks(int16_t cls, ChunkDescriptor*& staged, uint32_t size) {
  MutexGuard lock(g_locks.classLocks[cls]);
  while (g_pools.commonPool[cls] != nullptr) ReleasePoolChunk(g_pools.commonPool[cls], cls);
  uint32_t count = 0;
  while (staged != nullptr) {
    ChunkDescriptor* d = staged;
    chunklist::remove(staged, d);
    chunklist::append(g_pools.commonPool[cls], d);
    ++count;
  }
  // The lock is held from the first release to the new size, so ReturnChunk never compares a chunk
  // with a size that does not match the pool.
  g_pools.freeChunks[cls].store(count, std::memory_order_relaxed);
  publishChunkSize(cls, size);
}

ChunkDescriptor* ReleasePoolChunk(ChunkDescriptor* d, int16_t cls) {
  assertHeld(g_locks.classLocks[cls]);
  ChunkDescriptor* next = d->next;
  chunkmap::remove(d);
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

ChunkDescriptor* ReturnChunk(ChunkDescriptor*& ownerChunks, std::atomic<uint32_t>* section, ChunkDescriptor* d) {
  const int16_t cls = d->chunkClass;
  // Waiting for the class lock happens outside the owner's report section.
  ParkedLock lock(g_locks.classLocks[cls], section);

  ChunkDescriptor* following = d->next;
  chunklist::remove(ownerChunks, d);
  if (d->size != chunkSizeOf(cls)) {
    // Adds nothing to the pool, so a low class stays low.
    giveBackToOs(d);
    return following;
  }

  chunklist::append(g_pools.commonPool[cls], d);
  d->owner = kNoOwner;
  d->held = false;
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

// Driven by the count, which each release lowers by one. On a 0 result, the classes before the
// failing one are already emptied.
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
