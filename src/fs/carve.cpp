#include "fs/carve.h"

#include "config/settings.h"
#include "pools/big_chunk.h"
#include "pools/chunk_descriptor.h"
#include "pools/common_pool.h"

namespace qdmm::carve {

using namespace block;

// The chunk that holds body is wholly free in listed: keep it the first time,
// else take the block off the list and hand the chunk back.
void returnWhollyFreeChunk(QdHandle handle, FreeStore& s, int cls, Byte* listed, const void* body) {
  ChunkDescriptor* d =
      chunklist::find(s.chunks, [body](const ChunkDescriptor* c) { return chunklist::holds(c, body); });
  if (d == nullptr) return;
  if (d->seenWholeFree == 0) {
    d->seenWholeFree = 1;  // the release that formats a fresh chunk
    return;
  }
  Byte* pred = prevMember(listed);
  freelist::unlink(listed);
  if (freelist::roverMember(s, cls) == listed) freelist::setRover(s, cls, pred);
  ReturnChunk(handle, d);
}

Resized resizeInPlace(FreeStore& s, int cls, Byte* b, uint32_t need, uint32_t minBlockSize) {
  const uint32_t old = blockSize(b);
  const uint16_t zoneWord = zone(b);
  Byte* upper = b + old;
  uint32_t newSize;

  if (isFree(upper)) {
    const uint32_t upperWord = sizeWord(upper);
    const uint32_t upperSize = sizeOf(upperWord);
    if (!detail::plausibleFreeSize(upperSize, classBlockLimit(cls)))
      return Resized::kDamagedUpper;
    const uint32_t combined = old + upperSize;
    if (combined < need) return Resized::kMove;
    if (sizeWord(tailOf(upper, upperSize)) != upperWord) return Resized::kDamagedUpper;
    const uint32_t rem = combined - need;
    if (rem < minBlockSize) {
      Byte* pred = prevMember(upper);
      freelist::unlink(upper);
      freelist::setRover(s, cls, pred);
      newSize = combined;
    } else {
      // The free remainder starts need bytes into the block and takes the
      // upper block's place in the list.
      Byte* rest = b + need;
      freelist::replace(upper, rest);
      setZone(rest, zoneWord);
      writeTags(rest, rem, true);
      freelist::setRover(s, cls, rest);
      newSize = need;
    }
  } else {
    if (old < need) return Resized::kMove;
    const uint32_t rem = old - need;
    if (rem < minBlockSize) return Resized::kInPlace;
    Byte* rest = b + need;
    writeTags(rest, rem, true);
    setZone(rest, zoneWord);
    freelist::insertBefore(freelist::roverMember(s, cls), rest);
    newSize = need;
  }
  writeTags(b, newSize, false);
  return Resized::kInPlace;
}

}  // namespace qdmm::carve
