// The one walk over the blocks of a chunk, shared by the invariant checker,
// the report and the tests.
//
// The walk trusts nothing it reads: before it hands a block to its visitor it
// has made sure the block lies wholly inside the chunk, so a visitor may read
// anything from the head tag to the tail tag. A damaged size word ends the
// walk at that block, and the result says where and why; the block is not
// visited. The walk never reads outside [chunkBase, chunkBase + chunkBytes).
//
// The visitor is called as visit(Byte* block, uint32_t size, bool free) and
// returns either nothing or a bool: false ends the walk there (byVisitor).
// It must not change the size words of the chunk it is walking.
#pragma once

#include <cstdint>
#include <type_traits>

#include "block/block.h"

namespace qdmm::block {

enum class WalkEnd : uint8_t {
  complete,    // regular chunk: the blocks tile it up to the end sentinel;
               // big chunk: its block fills it
  byVisitor,   // the visitor asked to stop at `at`
  tooSmall,    // the block at `at` is smaller than 32 bytes (a size word of 0
               // or 1 reads as the end sentinel met early)
  offGranule,  // the block at `at` is not a multiple of 32 bytes
  pastChunk,   // the block at `at` runs past the end sentinel
  notFilling,  // big chunk: its block's size is not the chunk's size
};

struct WalkResult {
  WalkEnd end;
  Byte* at;       // the block the walk ended on; the end sentinel when complete
  uint32_t size;  // the size `at`'s size word gives (0 at the end sentinel)
};

namespace detail {
// Calls visit and says whether the walk goes on.
template <class Visit>
inline bool visitBlock(Visit& visit, Byte* b, uint32_t size, bool free) {
  if constexpr (std::is_same_v<std::invoke_result_t<Visit&, Byte*, uint32_t, bool>, bool>) {
    return visit(b, size, free);
  } else {
    visit(b, size, free);
    return true;
  }
}
}  // namespace detail

// The blocks of a regular chunk, from the first one after the start sentinel
// up to the end sentinel, in address order. chunkBytes is the chunk's whole
// size, sentinels included. Every block visited is at least 32 bytes, ends
// at or before the end sentinel and is a multiple of 32 (but for a chunk's
// single block, below), so the walk only lands on 8-aligned words inside the
// chunk.
template <class Visit>
inline WalkResult forEachBlock(Byte* chunkBase, uint32_t chunkBytes, Visit visit) {
  // A chunk too small for its two sentinels holds no block at all.
  if (chunkBytes < 2 * kSentinelBytes) return {WalkEnd::pastChunk, chunkBase, 0};
  Byte* const end = chunkBase + chunkBytes - kSentinelBytes;
  for (Byte* b = firstBlock(chunkBase); b != end;) {
    const uint32_t word = sizeWord(b);
    const uint32_t size = sizeOf(word);
    if (size < kMinBlock) return {WalkEnd::tooSmall, b, size};
    if (size > static_cast<uint64_t>(end - b)) return {WalkEnd::pastChunk, b, size};
    // A B-tree chunk made before FSBTREESIZE holds its node count in bytes:
    // its one block, which fills it and is never served, may be off the
    // granule. Any other block must not be.
    const bool fillsChunk = b == firstBlock(chunkBase) && size == static_cast<uint64_t>(end - b);
    if (size % kGranule != 0 && !fillsChunk) return {WalkEnd::offGranule, b, size};
    if (!detail::visitBlock(visit, b, size, freeMark(word))) return {WalkEnd::byVisitor, b, size};
    b += size;
  }
  return {WalkEnd::complete, end, 0};
}

// The one block of a big chunk: it starts at the chunk's base and, when
// sound, fills the chunk exactly (a big block's size is its allocation's, not
// a multiple of 32). Visited only when its size is the chunk's size.
template <class Visit>
inline WalkResult forBigBlock(Byte* chunkBase, uint32_t chunkBytes, Visit visit) {
  if (chunkBytes < kMinBlock) return {WalkEnd::tooSmall, chunkBase, chunkBytes};
  const uint32_t word = sizeWord(chunkBase);
  const uint32_t size = sizeOf(word);
  if (size != chunkBytes) return {WalkEnd::notFilling, chunkBase, size};
  if (!detail::visitBlock(visit, chunkBase, size, freeMark(word))) return {WalkEnd::byVisitor, chunkBase, size};
  return {WalkEnd::complete, chunkBase + chunkBytes, 0};
}

}  // namespace qdmm::block
