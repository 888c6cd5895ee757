#include "fs/carve.h"

#include "pools/common_pool.h"

namespace qdmm::carve {

using namespace block;

// The chunk that holds body is wholly free in listed: keep it the first time,
// else take the block off the list and hand the chunk back.
void returnWhollyFreeChunk(FreeStore& s, std::atomic<uint32_t>* section, sltsmx* lock, int cls, Byte* listed,
                           const void* body) {
  // The global pool's lists and chunk list are globalPoolLock's.
  if (lock != nullptr) assertHeld(*lock);
  ChunkDescriptor* d =
      chunklist::find(s.chunks, [body](const ChunkDescriptor* c) { return chunklist::holds(c, body); });
  if (d == nullptr) return;
  if (d->seenWholeFree == 0) {
    d->seenWholeFree = 1;  // the release that formats a fresh chunk
    return;
  }
  // The block was listed by this release a moment ago: its links are sound.
  (void)freelist::drop(s, cls, listed);
  ReturnChunk(s.chunks, section, d);
}

bool inBigChunkOfUnsizedClass(const FreeStore& s, const Byte* b) {
  if (g_pools.unsizedBigChunks.load(std::memory_order_relaxed) == 0) [[likely]]
    return false;
  const ChunkDescriptor* d = chunklist::findByBase(s.chunks, b);
  return d != nullptr && d->big;
}

Resized resizeInPlace(FreeStore& s, int cls, Byte* b, uint32_t need, uint32_t minBlockSize) {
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
      if (!freelist::take(s, cls, upper)) return Resized::kDamaged;
      newSize = combined;
    } else {
      // The free remainder starts need bytes into the block and takes the
      // upper block's place in the list.
      Byte* rest = b + need;
      if (!freelist::substitute(s, cls, upper, rest)) return Resized::kDamaged;
      setZone(rest, zoneWord);
      freelist::resize(s, cls, rest, rem, freelist::RoverTo::kMember);
      newSize = need;
    }
  } else {
    if (old < need) return Resized::kMove;
    const uint32_t rem = old - need;
    if (rem < minBlockSize) return Resized::kInPlace;
    // The insertion is the first write: it checks the rover's neighbour
    // before the remainder's links, zone and tags go into the block.
    Byte* rest = b + need;
    if (!freelist::insertBeforeRover(s, cls, rest)) return Resized::kDamaged;
    setZone(rest, zoneWord);
    writeTags(rest, rem, true);
    newSize = need;
  }
  writeTags(b, newSize, false);
  QDMM_EXPENSIVE_CHECK(check::owner(s));
  return Resized::kInPlace;
}

}  // namespace qdmm::carve
