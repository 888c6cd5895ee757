#include "owner_chunks/resize.h"

#include "owner_chunks/big_chunk.h"
#include "store/carve.h"

namespace qdmm {

using namespace block;

ResizeOutcome ResizeBlock(const Owner& o, Byte* b, uint16_t zone, uint32_t n) {
  const ZoneEntry& entry = o.store->zones.zone[zone];
  const int cls = entry.chunkClass;
  const uint32_t limit = blockLimitOfClass(cls);
  const uint32_t old = blockSize(b);
  const uint64_t need = requiredSize(n, o.layout, entry.minBlockSize);

  if (old > limit) {
    // A big block of another owner is refused before anything moves; one
    // that stays big is reallocated by the OS, one that would fit a regular
    // chunk moves there.
    if (heldBigChunk(o, b) == nullptr) return {ResizeStep::kNoBigChunk, nullptr};
    if (need <= limit) return {ResizeStep::kMove, nullptr};
    OwnerLock lock(o);
    ChunkDescriptor* d = heldBigChunk(o, b);
    if (d == nullptr) return {ResizeStep::kNoBigChunk, nullptr};
    return {ResizeStep::kDone, BigChunkReAlloc(o, d, need, n)};
  }
  // A block of another owner's chunk, or of none, is refused before any
  // move: the move would copy from it and hand its memory to this owner.
  if (carve::regularChunkHolding(o, b, old) == nullptr) return {ResizeStep::kNotHeld, nullptr};
  if (need > limit) return {ResizeStep::kMove, nullptr};

  if (!tagsAgree(b)) return {ResizeStep::kTagsDiffer, nullptr};
  if (isFree(b)) return {ResizeStep::kFree, nullptr};
  OwnerLock lock(o);
  switch (carve::resizeInPlace({*o.store, o.index}, cls, b, static_cast<uint32_t>(need), entry.minBlockSize)) {
    case carve::Resized::kInPlace:
      setRequestedSize(b, n);
      return {ResizeStep::kDone, bodyOf(b, o.layout)};
    case carve::Resized::kMove:
      return {ResizeStep::kMove, nullptr};
    case carve::Resized::kDamaged:
      break;
  }
  return {ResizeStep::kDamagedUpper, nullptr};
}

}  // namespace qdmm
