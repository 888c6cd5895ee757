#include "fs/carve.h"

#include "config/settings.h"
#include "pools/big_chunk.h"
#include "pools/chunk_descriptor.h"
#include "pools/common_pool.h"

namespace qdmm::carve {

using namespace block;

namespace {

// A free block's size lies between 32 and its class's blockLimit. Anything
// else is damage; testing it first keeps a corrupted size from sending the
// tail check outside the chunk.
bool plausibleFreeSize(uint32_t size, uint32_t limit) { return size >= kMinBlock && size <= limit; }

// Unlinks a member and hands it out whole; the rover goes to its predecessor.
Byte* takeWhole(FreeStore& s, int cls, Byte* member) {
  Byte* pred = prevMember(member);
  freelist::unlink(member);
  writeTags(member, blockSize(member), false);
  freelist::setRover(s, cls, pred);
  return member;
}

}  // namespace

FindResult findBlock(FreeStore& s, unsigned zone, uint32_t need, uint32_t nodeLimit) {
  const bool btree = isBtreeZone(zone);
  if (btree) {
    // An owner set up before the B-tree classes were sized kept a node block
    // size of 0: it has no node size to serve, and carving "need = 0" would
    // hand out a block of 0 bytes at the end of a free block.
    if (need > nodeLimit || s.zones.zone[zone].minBlockSize == 0) return {Found::kTooLargeForNode, nullptr};
    need = s.zones.zone[zone].minBlockSize;
  }
  const int cls = s.zones.zone[zone].chunkClass;
  Byte* const listHead = freelist::head(s, cls);
  Byte* const start = freelist::roverMember(s, cls);
  const uint32_t limit = blockLimitOf(g_settings.chunkSize[cls]);

  Byte* best = nullptr;
  uint32_t bestSize = 0;
  Byte* member = start;
  do {
    member = nextMember(member);
    if (member == listHead) continue;  // size 0, in use: never qualifies
    const uint32_t word = sizeWord(member);
    const uint32_t size = sizeOf(word);
    if (!plausibleFreeSize(size, limit) || sizeWord(tailOf(member, size)) != word)
      return {Found::kDamaged, nullptr};
    if (size == need) return {Found::kBlock, takeWhole(s, cls, member)};
    if (size > need && (bestSize == 0 || size < bestSize)) {
      best = member;
      bestSize = size;
      if (btree) break;
    }
  } while (member != start);

  if (best == nullptr) return {Found::kNone, nullptr};
  const uint32_t rem = bestSize - need;
  if (rem < s.zones.zone[zone].minBlockSize) return {Found::kBlock, takeWhole(s, cls, best)};

  // Split: best keeps its first rem bytes, free and in place; the high end
  // becomes the new block.
  writeTags(best, rem, true);
  Byte* carved = best + rem;
  writeTags(carved, need, false);
  freelist::setRover(s, cls, best);
  return {Found::kBlock, carved};
}

Byte* releaseBlock(FreeStore& s, int cls, Byte* b) {
  const uint32_t size = blockSize(b);
  const bool lowerFree = freeMark(lowerTailWord(b));
  Byte* upper = b + size;
  const bool upperFree = isFree(upper);

  if (!lowerFree && !upperFree) {
    writeTags(b, size, true);
    freelist::insertAfter(freelist::roverMember(s, cls), b);
    return b;
  }

  // The released block's own head is marked free even where it ends up
  // inside a merged block, so that releasing it again is refused as already
  // free rather than read as a live block.
  store<uint32_t>(b, makeSizeWord(size, true));
  Byte* merged;
  uint32_t mergedSize = size;
  if (lowerFree) {
    merged = lowerBlock(b);
    mergedSize += blockSize(merged);
    if (upperFree) {
      mergedSize += blockSize(upper);
      freelist::unlink(upper);
    }
  } else {
    merged = b;
    mergedSize += blockSize(upper);
    freelist::replace(upper, b);
  }
  writeTags(merged, mergedSize, true);
  freelist::setRover(s, cls, prevMember(merged));
  return merged;
}

void returnChunkIfWhollyFree(QdHandle handle, FreeStore& s, int cls, Byte* listed, uint32_t limit,
                             const void* body) {
  if (blockSize(listed) != limit) return;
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

Released release(QdHandle owner, FreeStore& s, Byte* b, const void* body) {
  const uint16_t z = zone(b);
  if (z == 0) return Released::kDone;  // zone-zero storage belongs to ZoneZeroStorage
  if (z < 2 || z >= kZoneCount) return Released::kBadZone;
  const int cls = s.zones.zone[z].chunkClass;
  const uint32_t limit = blockLimitOf(g_settings.chunkSize[cls]);
  const uint32_t word = sizeWord(b);
  if (sizeOf(word) > limit) {
    BigChunkFree(owner, b);  // a start no descriptor holds frees nothing
    return Released::kDone;
  }
  if (freeMark(word)) return Released::kAlreadyFree;
  if (!tagsAgree(b)) return Released::kDamaged;
  Byte* listed = releaseBlock(s, cls, b);
  returnChunkIfWhollyFree(owner, s, cls, listed, limit, body);
  return Released::kDone;
}

Resized resizeInPlace(FreeStore& s, int cls, Byte* b, uint32_t need, uint32_t minBlockSize) {
  const uint32_t old = blockSize(b);
  const uint16_t zoneWord = zone(b);
  Byte* upper = b + old;
  uint32_t newSize;

  if (isFree(upper)) {
    const uint32_t upperWord = sizeWord(upper);
    const uint32_t upperSize = sizeOf(upperWord);
    if (!plausibleFreeSize(upperSize, blockLimitOf(g_settings.chunkSize[cls])))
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
