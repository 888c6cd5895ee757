// The release both pools share, with what the block core leaves to the
// layer above it: a big block goes back to the OS with its chunk, and one
// whose chunk the owner does not hold is refused as damage.
#pragma once

#include "block/block_poison.h"
#include "owner_chunks/big_chunk.h"
#include "store/carve.h"

namespace qdmm {

// Whether block b lies in a chunk the owner holds (a sub-pool of the global
// pool: any sub-pool's chunk). What the poisoning build asks before it
// poisons a block that the release or resize may yet refuse as another
// owner's: a refused call must leave the caller's block as it was.
inline bool poisonable(const Owner& owner, const block::Byte* b) {
  const ChunkDescriptor* d = chunkmap::find(b);
  if (d == nullptr) return false;
  return owner.isGlobal() ? subPoolHolding(d) >= 0 : heldBy(d, owner.chunkOwner, owner.chunkTag);
}

// poison::releasing and poison::resizing for the entries, on a block the
// owner holds only; nothing (no lookup) outside the poisoning build.
inline void poisonReleasing(const Owner& owner, block::Byte* b, void* body) {
  if constexpr (poison::kEnabled) {
    if (poisonable(owner, b)) poison::releasing(b, body);
  }
}
inline uint32_t poisonResizing(const Owner& owner, block::Byte* b, void* body, uint32_t n) {
  if constexpr (poison::kEnabled) {
    if (poisonable(owner, b)) return poison::resizing(b, body, n);
  }
  return 0;
}

// The big block's part of releaseOwned, out of the entries' fast path.
[[gnu::cold]] [[gnu::noinline]] inline carve::Released releaseBig(const Owner& owner, block::Byte* b) {
  return BigChunkFree(owner, b) != nullptr ? carve::Released::kDone : carve::Released::kDamaged;
}

// carve::release, with kBig turned into kDone (the big chunk freed). The
// caller holds what guards the owner's lists.
[[gnu::always_inline]] inline carve::Released releaseOwned(const Owner& owner, block::Byte* b) {
  const carve::Released r = carve::release(owner, b);
  if (r != carve::Released::kBig) [[likely]]
    return r;
  return releaseBig(owner, b);
}

}  // namespace qdmm
