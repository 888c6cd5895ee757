#include "owner_chunks/chunk_assign.h"

#include <algorithm>
#include <optional>

#include "owner_chunks/big_chunk.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "services/event_log.h"
#include "store/carve.h"
#include "store/size_index.h"

namespace qdmm {

ShortageReport g_shortageReport = nullptr;

namespace {

// Moves one chunk from pool cls to the owner, formats it as one free block
// of the zone and releases that block into the owner's free lists (which
// marks the chunk seenWholeFree, so it stays with its owner). When the class
// keeps its size index, the chunk's side storage there is reserved first, so
// that no later release or resize needs memory; false, with nothing of the
// chunk changed, when it cannot be had.
bool handOut(const Owner& o, ChunkDescriptor* d, int16_t cls, uint16_t zone) {
  // The move out of pool cls is the class lock's; the release into the
  // global pool's lists below relies on globalPoolLock being held already.
  assertHeld(g_locks.classLocks[cls]);
  if (o.isGlobal()) assertHeld(*o.lock);
  if (freelist::kept({*o.store, o.index}, cls) && !sizeindex::reserveChunk(**o.index, cls, d->base, d->size))
    return false;
  // A census that cannot grow for the chunk is dropped: its class walks.
  if (*o.index != nullptr) sizeindex::chunkArrives(**o.index, cls, d->size);
  // The chunk a sub-pool keeps of a class is its only one of that class:
  // with another beside it, it goes back when it is wholly free again.
  if (o.kept != nullptr) carve::unkeep(o.kept, cls, o.kept[cls]);
  chunklist::remove(g_pools.commonPool[cls], d);
  chunklist::append(o.store->chunks, d);
  d->seenWholeFree = 0;
  d->held = true;
  d->owner = o.chunkOwner;
  d->lastHolder = o.chunkTag;
  if (block::Byte* b = block::formatChunk(d->base, d->size, zone, true)) {
    // A fresh block between two sentinels has no neighbour to merge with
    // and nothing to refuse.
    (void)carve::release(o, b);
  }
  g_pools.freeChunks[cls].store(freeChunksOf(cls) - 1, std::memory_order_relaxed);
  return true;
}

// The chunk a single hand-out gives: for an owner with a chunk tag, the
// one it was last handed among the chunks most recently returned (the
// pool's tail, never its head), whose memory its threads' caches may still
// hold, and which no other sub-pool's threads have touched since; else
// fallback, the pool's order.
ChunkDescriptor* ownChunkOr(const Owner& o, int16_t cls, ChunkDescriptor* fallback) {
  constexpr int kLooked = 8;
  if (o.chunkTag == 0 || g_settings.globalSubPools == 1) return fallback;
  ChunkDescriptor* const head = g_pools.commonPool[cls];
  ChunkDescriptor* d = head->prev;
  for (int i = 0; i < kLooked && d != head; ++i, d = d->prev)
    if (d->lastHolder == o.chunkTag) return d;
  return fallback;
}

}  // namespace

uint16_t AssignChunks(const Owner& o, uint32_t count, uint16_t zone) {
  const int16_t cls = o.store->zones.zone[zone].chunkClass;

  OwnerLock ownerLock(o);
  ParkedLock classLock(g_locks.classLocks[cls], o.section);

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
        if (g_shortageReport != nullptr) g_shortageReport(o.handle, o.section);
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
  if (count == 1) d = ownChunkOr(o, cls, d);
  for (uint32_t i = 0; i < count; ++i) {
    ChunkDescriptor* following = d->next;
    // Chunks handed out before a failed reservation stay with the owner, as
    // after a refill that failed part way.
    if (!handOut(o, d, cls, zone)) return 0;
    d = following;
  }
  return 1;
}

uint16_t RefillZone(const Owner& o, uint64_t /*size*/, uint16_t zone) {
  // A refill of no chunks cannot make room: answering success would send
  // the global pool's refill loop round forever.
  if (g_settings.sessionGrowCount == 0) return 0;
  return AssignChunks(o, g_settings.sessionGrowCount, zone) != 0 ? 1 : 0;
}

namespace {

void initLists(FreeStore& s) {
  for (int cls = 0; cls < kClassCount; ++cls) freelist::init(s, cls);
}

}  // namespace

uint16_t InitFreeStorage(const Owner& o, uint32_t largeNodeBlock, uint32_t smallNodeBlock) {
  initLists(*o.store);
  initZoneTable(o.store->zones, largeNodeBlock, smallNodeBlock);
  for (uint16_t zone : {4, 3, 5, 6})
    if (AssignChunks(o, g_settings.initialSessionPool, zone) == 0) return 0;
  return 1;
}

namespace {

bool isBtreeClass(int cls) { return cls == kLargeBtree || cls == kSmallBtree; }

// A regular B-tree chunk assigned while its class's chunk size was a node
// count (no sized chunk has that size: a node block is at least 32 bytes),
// with nothing of it in use: either too small to have held a block, or
// its one block free and filling it.
bool unsizedAndWhollyFree(ChunkDescriptor* d) {
  if (d->big || !isBtreeClass(d->chunkClass) || d->size == chunkSizeOf(d->chunkClass)) return false;
  return !block::chunkHoldsBlock(d->size) || block::whollyFreeChunk(d->base, d->size);  // no block: formatChunk made none
}

// Gives d back with its one block, if it has room for one; a chunk of a
// size no longer its class's goes to the OS.
bool giveBackUnsized(const Owner& o, ChunkDescriptor* d) {
  block::Byte* listed = block::chunkHoldsBlock(d->size) ? block::firstBlock(d->base) : nullptr;
  carve::unkeep(o.kept, d->chunkClass, d);
  return carve::giveBackChunk(*o.store, o.index, o.section, d->chunkClass, listed, d);
}

}  // namespace

bool TakeNodeBlocks(const Owner& o) {
  // Published after the chunk sizes: a reader that sees the node blocks
  // sees the sized chunks too, and tells the unsized ones by their size.
  const NodeBlocks nodes = btreeNodeBlocks();
  if (nodes.large == 0) return false;
  while (ChunkDescriptor* d = chunklist::find(o.store->chunks, unsizedAndWhollyFree))
    if (!giveBackUnsized(o, d)) break;
  ZoneTable& t = o.store->zones;
  if (t.zone[5].minBlockSize == 0) t.zone[5].minBlockSize = nodes.large;
  if (t.zone[6].minBlockSize == 0) t.zone[6].minBlockSize = nodes.small;
  return true;
}

uint16_t InitGlobalFreeStorage(const Owner& o, bool firstChunks) {
  initLists(*o.store);
  initZoneTable(o.store->zones, 0, 0);
  if (!firstChunks) return 1;
  for (uint16_t zone : {4, 3})
    if (AssignChunks(o, g_settings.initialSessionPool, zone) == 0) return 0;
  return 1;
}

uint16_t ReleaseOwnerChunks(const Owner& o) {
  OwnerLock lock(o);
  // Every chunk goes back, the kept ones too.
  if (o.kept != nullptr)
    for (int cls = 0; cls < kClassCount; ++cls) carve::unkeep(o.kept, cls, o.kept[cls]);
  ChunkDescriptor*& head = o.store->chunks;
  ChunkDescriptor* d = head;
  while (head != nullptr) {
    d = d->big ? BigChunkFree(o, d->base) : ReturnChunk(head, o.section, d);
    if (d == nullptr) return 0;
  }
  return 1;
}

}  // namespace qdmm
