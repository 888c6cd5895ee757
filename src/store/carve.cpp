#include "store/carve.h"

#include "pools/common_pool.h"

namespace qdmm::carve {

using namespace block;

namespace {

// Whether regular chunk d is the only regular chunk of its class the owner
// holds (a walk of the owner's chunk list, made only when a chunk is wholly
// free).
bool onlyChunkOfItsClass(const FreeStore& s, const ChunkDescriptor* d) {
  return chunklist::find(s.chunks, [d](const ChunkDescriptor* c) {
           return c != d && !c->big && c->chunkClass == d->chunkClass;
         }) == nullptr;
}

}  // namespace

// The chunk that holds body is wholly free in listed: keep it the first time,
// else take the block off the list and hand the chunk back.
void returnWhollyFreeChunk(FreeStore& s, sizeindex::SizeIndex** index, std::atomic<uint32_t>* section, sltsmx* lock,
                           ChunkDescriptor** kept, int cls, Byte* listed, ChunkDescriptor* d) {
  // The global pool's lists and chunk list are globalPoolLock's.
  if (lock != nullptr) assertHeld(*lock);
  if (d->seenWholeFree == 0) {
    d->seenWholeFree = 1;  // the release that formats a fresh chunk
    return;
  }
  // A sub-pool of a split global pool keeps its last chunk of each class: a
  // thread that takes and gives back one block at a time would otherwise
  // trade the sub-pool's only chunk with the common pool, under the class
  // lock, on every call. The chunk goes back when the sub-pool's last thread
  // ends, when a refill finds its common pool empty, and at tear-down; none
  // is kept while its class is low on memory, and a chunk with others of
  // its class beside it goes back as before. The one kept already does not
  // come here while its class is not low (returnChunkIfWhollyFree).
  if (kept != nullptr && kept[cls] == nullptr && g_settings.globalSubPools > 1 &&
      g_pools.lowMemory[cls].load(std::memory_order_relaxed) == 0 && onlyChunkOfItsClass(s, d)) {
    kept[cls] = d;
    g_pools.keptChunks[cls].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  unkeep(kept, cls, d);
  // The block was listed by this release a moment ago; a change that still
  // finds damage keeps the chunk, and the damage is for the checker to see.
  (void)giveBackChunk(s, index, section, cls, listed, d);
}

void unkeep(ChunkDescriptor** kept, int cls, const ChunkDescriptor* d) {
  if (kept == nullptr || d == nullptr || kept[cls] != d) return;
  kept[cls] = nullptr;
  g_pools.keptChunks[cls].fetch_sub(1, std::memory_order_relaxed);
}

bool giveBackChunk(FreeStore& s, sizeindex::SizeIndex** index, std::atomic<uint32_t>* section, int cls, Byte* listed,
                   ChunkDescriptor* d) {
  if (listed != nullptr && !freelist::drop({s, index}, cls, listed)) [[unlikely]]
    return false;
  // None of the chunk's blocks is on a list now: its side storage, if its
  // class kept an index while the chunk was here, goes.
  if (*index != nullptr) {
    sizeindex::dropChunk(**index, d->base);
    sizeindex::chunkLeaves(**index, cls, d->size);
  }
  ReturnChunk(s.chunks, section, d);
  return true;
}

namespace detail {

Candidate askIndex(FreeLists l, int cls, Byte* rover, uint32_t need, uint32_t limit, bool firstFit) {
  Byte* const listHead = freelist::head(l.store, cls);
  bool damaged = false;
  Byte* best = firstFit ? sizeindex::findFirst(l.index(), cls, listHead, rover, need, limit, &damaged)
                        : sizeindex::findBest(l.index(), cls, listHead, rover, need, limit, &damaged);
  if (damaged) [[unlikely]]
    return {nullptr, true};
  if (best == nullptr) return {nullptr, false};
  // The index met no member on its way but the tree nodes it checked: the
  // candidate's tags are checked here.
  if (!soundFreeBlock(best, limit) || blockSize(best) < need) [[unlikely]]
    return {nullptr, true};
  return {best, false};
}

void startCensus(FreeLists l, int cls, uint32_t limit) {
  // A workspace's index is made with its first census; memory that cannot
  // be had leaves the class walking, as before.
  if (*l.slot == nullptr) *l.slot = sizeindex::create();
  if (*l.slot != nullptr) (void)sizeindex::countSizes(**l.slot, l.store, cls, limit);
}

void noteLongWalk(FreeLists l, int cls, uint64_t steps, uint32_t limit) {
  if (*l.slot == nullptr) {
    *l.slot = sizeindex::create();
    // The walk that made the index goes on its debt as any other would.
    if (*l.slot == nullptr || !sizeindex::owesIndex(**l.slot, cls, steps)) return;
  }
  sizeindex::keep(**l.slot, l.store, cls, limit);
}

}  // namespace detail

Resized resizeInPlace(FreeLists l, int cls, Byte* b, uint32_t need, uint32_t minBlockSize) {
  const uint32_t old = blockSize(b);
  const uint16_t zoneWord = zone(b);
  Byte* upper = b + old;
  uint32_t newSize;

  if (isFree(upper)) {
    const uint32_t upperWord = sizeWord(upper);
    const uint32_t upperSize = sizeOf(upperWord);
    if (!detail::plausibleFreeSize(upperSize, blockLimitOfClass(cls))) return Resized::kDamaged;
    const uint32_t combined = old + upperSize;
    if (combined < need) return Resized::kMove;
    if (!detail::soundFreeTags(upper, upperWord, blockLimitOfClass(cls))) return Resized::kDamaged;
    const uint32_t rem = combined - need;
    // The list change is the first write: it checks the upper block's links.
    if (rem < minBlockSize) {
      if (!freelist::take(l, cls, upper)) return Resized::kDamaged;
      newSize = combined;
    } else {
      // The free remainder starts need bytes into the block and takes the
      // upper block's place in the list.
      if (!freelist::substitute(l, cls, upper, b + need, rem, zoneWord, freelist::RoverTo::kMember))
        return Resized::kDamaged;
      newSize = need;
    }
  } else {
    if (old < need) return Resized::kMove;
    const uint32_t rem = old - need;
    if (rem < minBlockSize) return Resized::kInPlace;
    if (!freelist::insertBeforeRover(l, cls, b + need, rem, zoneWord)) return Resized::kDamaged;
    newSize = need;
  }
  writeTags(b, newSize, false);
  QDMM_EXPENSIVE_CHECK(check::owner(l.store, *l.slot));
  return Resized::kInPlace;
}

}  // namespace qdmm::carve
