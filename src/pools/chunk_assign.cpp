#include "pools/chunk_assign.h"

#include <algorithm>
#include <optional>

#include "diag/report.h"
#include "fs/fs_ops.h"
#include "fs/ws.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "services/event_log.h"
#include "pools/big_chunk.h"
#include "pools/common_pool.h"
#include "pools/locks.h"

namespace qdmm {

namespace {

// Moves one chunk from pool cls to the owner, formats it as one free block
// of the zone and releases that block into the owner's free lists (which
// marks the chunk seenWholeFree, so it stays with its owner).
void handOut(QdHandle h, ChunkDescriptor* d, int16_t cls, uint16_t zone, int32_t ownerValue) {
  // The move out of pool cls is the class lock's; the release into the
  // global pool's lists below relies on globalPoolLock being held already.
  assertHeld(g_locks.classLocks[cls]);
  if (checking::kLevel >= 1 && isGlobalHandle(h)) assertHeld(g_locks.globalPoolLock);
  chunklist::remove(g_pools.commonPool[cls], d);
  chunklist::append(ownerChunks(h), d);
  d->seenWholeFree = 0;
  d->owner = ownerValue;
  void* body = FormatChunk(h, d->base, d->size, zone, true);
  if (body != nullptr) {
    if (isGlobalHandle(h)) {
      GlobalFSRLS(ownerIdOf(h), body, 1);
    } else {
      fsRls(h, body);
    }
  }
  g_pools.freeChunks[cls].store(freeChunksOf(cls) - 1, std::memory_order_relaxed);
}

}  // namespace

uint16_t AssignChunks(QdHandle h, uint32_t count, uint16_t zone) {
  const bool global = isGlobalHandle(h);
  const int16_t cls = ownerStore(h).zones.zone[zone].chunkClass;
  const int32_t ownerValue = global ? kNoOwner : static_cast<int32_t>(workspaceOf(h)->header.ownerId);

  std::optional<GlobalPoolGuard> globalLock;
  if (global) globalLock.emplace();
  ParkedLock classLock(g_locks.classLocks[cls], ownerSection(h));

  const uint32_t chunkSize = chunkSizeOf(cls);
  const uint32_t available = freeChunksOf(cls);
  if (available <= count) {
    const uint32_t n = std::max(count - available + 1, g_settings.growCount[cls]);
    if (OSAlloc(n, chunkSize, cls) == 0) {
      // One notice and one full report per entry into the low state, written
      // while this class's lock (and for the global pool globalPoolLock) is held.
      if (g_pools.lowMemory[cls].load(std::memory_order_relaxed) == 0) {
        logEvent(lowMemoryText(cls));
        g_pools.lowMemory[cls].store(1, std::memory_order_relaxed);
        FSREPORT(h, QD_REPORT_FULL, 0);
      }
      // A refill that failed part way may still have left the count + 1
      // chunks a hand-out wants: only when the single-chunk retry fails too
      // and they are not there is nothing handed out.
      if (OSAlloc(1, chunkSize, cls) == 0 && freeChunksOf(cls) <= count) return 0;
    }
  }

  // The hand-out starts after the pool's head and keeps the head. Only when
  // a failed refill left the pool with exactly count chunks (or a pool that
  // was configured empty) does the head go too; with fewer than count
  // nothing is assigned.
  if (freeChunksOf(cls) < count) return 0;
  ChunkDescriptor* d = count > 0 ? g_pools.commonPool[cls]->next : nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    ChunkDescriptor* following = d->next;
    handOut(h, d, cls, zone, ownerValue);
    d = following;
  }
  return 1;
}

uint16_t RefillZone(QdHandle h, uint64_t /*size*/, uint16_t zone) {
  // A refill of no chunks cannot make room: answering success would send
  // the global pool's refill loop round forever.
  if (g_settings.sessionGrowCount == 0) return 0;
  return AssignChunks(h, g_settings.sessionGrowCount, zone) != 0 ? 1 : 0;
}

namespace {

void initLists(FreeStore& s) {
  for (int cls = 0; cls < kClassCount; ++cls) freelist::init(s, cls);
}

}  // namespace

uint16_t InitFreeStorage(QdHandle h) {
  FreeStore& s = workspaceOf(h)->store;
  initLists(s);
  const ZoneTable& global = g_global.store.zones;
  initZoneTable(s.zones, global.zone[5].minBlockSize, global.zone[6].minBlockSize);
  for (uint16_t zone : {4, 3, 5, 6})
    if (AssignChunks(h, g_settings.initialSessionPool, zone) == 0) return 0;
  return 1;
}

uint16_t InitGlobalFreeStorage(QdHandle h) {
  initLists(g_global.store);
  initZoneTable(g_global.store.zones, 0, 0);
  for (uint16_t zone : {4, 3})
    if (AssignChunks(h, g_settings.initialSessionPool, zone) == 0) return 0;
  return 1;
}

namespace {

uint16_t releaseOwnerChunks(QdHandle h) {
  ChunkDescriptor*& head = ownerChunks(h);
  ChunkDescriptor* d = head;
  while (head != nullptr) {
    if (d->size > chunkSizeOf(d->chunkClass)) {
      d = BigChunkFree(h, d->base);
    } else {
      d = ReturnChunk(h, d);
    }
    if (d == nullptr) return 0;
  }
  return 1;
}

}  // namespace

uint16_t ReleaseWorkspaceChunks(QdHandle h) { return releaseOwnerChunks(h); }

uint16_t ReleaseGlobalChunks(QdHandle h) {
  GlobalPoolGuard lock;
  return releaseOwnerChunks(h);
}

}  // namespace qdmm
