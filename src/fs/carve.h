// The block algorithms that the workspace allocator and the global pool
// share: search and carve, release with merging, and resize in place. They
// work on block starts and report what they found; the callers turn that into
// their own codes, error routes and locking.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "fs/free_store.h"
#include "pools/big_chunk.h"
#include "qdmm/abi.h"

namespace qdmm::carve {

using block::Byte;

// The search, the release and their helpers are defined inline below: they
// are the allocators' fast path, and each entry compiles them into one
// function with its own checks.

namespace detail {

// A free block's size lies between 32 and its class's blockLimit. Anything
// else is damage; testing it first keeps a corrupted size from sending the
// tail check outside the chunk.
inline bool plausibleFreeSize(uint32_t size, uint32_t limit) {
  return size >= block::kMinBlock && size <= limit;
}

// Unlinks a member and hands it out whole; the rover goes to its predecessor.
inline Byte* takeWhole(FreeStore& s, int cls, Byte* member) {
  using namespace block;
  Byte* pred = prevMember(member);
  freelist::unlink(member);
  writeTags(member, blockSize(member), false);
  freelist::setRover(s, cls, pred);
  return member;
}

}  // namespace detail

enum class Found { kBlock, kNone, kDamaged, kTooLargeForNode };

struct FindResult {
  Found status;
  Byte* block;  // with kBlock: the block taken off the list, marked in use
};

// Searches the free list of the zone's class after its rover: exact fit
// first, else best fit (first met wins ties) in zones 2..4, first fit in the
// B-tree zones 5 and 6, where every block has the node block size: need is
// checked against nodeLimit (the global table's minimum) and replaced by the
// owner's own minimum. A found block larger than need is split: its high end
// is handed out, the low end stays free in place; a remainder below the
// zone's minimum goes out with the block. Moves the rover to the latest
// change. Changes nothing when it answers anything but kBlock.
inline FindResult findBlock(FreeStore& s, unsigned zone, uint32_t need, uint32_t nodeLimit) {
  using namespace block;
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
  const uint32_t limit = classBlockLimit(cls);

  // bestSize starts above every plausible size, so "smaller than the best"
  // needs no test for "no best yet".
  Byte* best = nullptr;
  uint32_t bestSize = UINT32_MAX;
  Byte* member = start;
  do {
    member = nextMember(member);
    const uint32_t word = sizeWord(member);
    const uint32_t size = sizeOf(word);
    if (!detail::plausibleFreeSize(size, limit) || sizeWord(tailOf(member, size)) != word) [[unlikely]] {
      // The listHead reads as size 0 and is passed over; anything else that
      // fails here is damage.
      if (member == listHead) continue;
      return {Found::kDamaged, nullptr};
    }
    if (size == need) return {Found::kBlock, detail::takeWhole(s, cls, member)};
    if (size > need && size < bestSize) {
      best = member;
      bestSize = size;
      if (btree) break;
    }
  } while (member != start);

  if (best == nullptr) return {Found::kNone, nullptr};
  const uint32_t rem = bestSize - need;
  if (rem < s.zones.zone[zone].minBlockSize) return {Found::kBlock, detail::takeWhole(s, cls, best)};

  // Split: best keeps its first rem bytes, free and in place; the high end
  // becomes the new block.
  writeTags(best, rem, true);
  Byte* carved = best + rem;
  writeTags(carved, need, false);
  freelist::setRover(s, cls, best);
  return {Found::kBlock, carved};
}

enum class Released { kDone, kBadZone, kAlreadyFree, kDamaged };

// Releases an in-use block whose zone and tags were checked: merges it with
// free neighbours and puts the result on the class's list. Returns the block
// that is on the list now (merged or not).
inline Byte* releaseBlock(FreeStore& s, int cls, Byte* b) {
  using namespace block;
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

// The part of returnChunkIfWhollyFree that runs when the chunk is wholly free.
void returnWhollyFreeChunk(QdHandle handle, FreeStore& s, int cls, Byte* listed, const void* body);

// After releaseBlock: when the listed block fills its whole chunk (its size is
// the class's blockLimit), finds the owner's descriptor of the chunk that
// holds body. The first time the chunk is seen wholly free it is kept and
// marked; after that the block leaves the list and the chunk goes back to its
// common pool through ReturnChunk.
inline void returnChunkIfWhollyFree(QdHandle handle, FreeStore& s, int cls, Byte* listed, uint32_t limit,
                                    const void* body) {
  using namespace block;
  if (blockSize(listed) != limit) [[likely]]
    return;
  returnWhollyFreeChunk(handle, s, cls, listed, body);
}

// The release both pools share, given the block start, its body pointer and
// the handle of its owner (a workspace, or the module's global handle): a
// zone-0 block is left alone; a zone outside 2..6 is refused; a big block goes
// back to the OS with its chunk; a free block or one whose tags differ is
// refused; anything else is merged, listed, and its chunk handed back when it
// is wholly free again. Changes nothing when it answers a refusal; the caller
// turns the refusal into its own code on its own route.
inline Released release(QdHandle owner, FreeStore& s, Byte* b, const void* body) {
  using namespace block;
  const uint16_t z = zone(b);
  if (z == 0) return Released::kDone;  // zone-zero storage belongs to ZoneZeroStorage
  if (z < 2 || z >= kZoneCount) return Released::kBadZone;
  const int cls = s.zones.zone[z].chunkClass;
  const uint32_t limit = classBlockLimit(cls);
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

enum class Resized { kInPlace, kMove, kDamagedUpper };

// Resizes an in-use regular block in place to need bytes (need <= limit):
// grows into a free upper neighbour or shrinks and gives the tail back. On
// kInPlace the tags are rewritten (requestedSize is the caller's); on kMove
// and kDamagedUpper nothing changed.
Resized resizeInPlace(FreeStore& s, int cls, Byte* b, uint32_t need, uint32_t minBlockSize);

}  // namespace qdmm::carve
