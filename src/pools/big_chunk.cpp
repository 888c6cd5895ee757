/*
 * Gives an oversized block its own OS allocation, tracked by a heap descriptor linked into the
 * owner's chunk list. The block starts at the chunk's base, so that address finds the descriptor
 * again. Allocation takes the global pool's guard itself, while freeing and reallocating take no
 * lock.
 */
#include "pools/big_chunk.h"

#include <optional>

#include "fs/block.h"
#include "fs/fs_ops.h"
#include "fs/ws.h"
#include "global/global_pool.h"
#include "services/event_log.h"
#include "pools/common_pool.h"
#include "qdos/qdos.h"

namespace qdmm {

using namespace block;

ChunkDescriptor* findChunkByBase(ChunkDescriptor* head, const std::byte* memory) {
  return chunklist::find(head, [memory](const ChunkDescriptor* d) { return d->base == memory; });
}

std::byte* BigChunkAlloc(QdHandle handle, uint64_t need, uint16_t zone, const NewBlockHeader& header) {
  const bool global = isGlobalHandle(handle);
  const int16_t cls = ownerStore(handle).zones.zone[zone].chunkClass;
  // The sum is 64-bit, so a huge need cannot wrap to a small size; a need of 100000 gives 100016
  // or 100008.
  const uint64_t bytes = need + (global ? 16 : 8);

  // A sizeWord holds sizes up to 0x7FFFFFFF: anything larger is refused as
  // the OS would refuse it.
  auto* memory = bytes <= kMaxBlockSize ? static_cast<std::byte*>(qdosChunkAlloc(bytes)) : nullptr;
  if (memory == nullptr) {
    logEventf("OS memory allocation of %d bytes failed in BigChunkAlloc()", static_cast<int>(bytes));
    return nullptr;
  }
  auto* d = static_cast<ChunkDescriptor*>(qdosHeapAlloc(sizeof(ChunkDescriptor)));
  if (d == nullptr) {
    // No list holds the memory yet, so returning without this would leak it.
    qdosChunkFree(memory);
    logEventf("OS memory allocation of %d bytes failed in BigChunkAlloc()",
              static_cast<int>(sizeof(ChunkDescriptor)));
    return nullptr;
  }
  *d = ChunkDescriptor{};
  d->base = memory;
  d->size = static_cast<uint32_t>(bytes);
  d->chunkClass = cls;
  d->seenWholeFree = 1;

  // Taken only after both allocations, and held until return so that the block is complete before
  // the guard is released.
  std::optional<GlobalPoolGuard> lock;
  if (global) lock.emplace();
  chunklist::append(ownerChunks(handle), d);
  d->owner = global ? kNoOwner : static_cast<int32_t>(workspaceOf(handle)->header.ownerId);
  FormatChunk(handle, memory, d->size, zone, false);
  setRequestedSize(memory, header.requestedSize);
  setType(memory, header.type);
  setZone(memory, header.zone);
  if (global) setOwner(memory, header.owner);
  return memory;
}

ChunkDescriptor* BigChunkFree(QdHandle handle, std::byte* memory) {
  ChunkDescriptor*& head = ownerChunks(handle);
  ChunkDescriptor* d = findChunkByBase(head, memory);
  if (d == nullptr) return nullptr;
  // Read first, because remove clears d's links. When d was the only element this is d itself,
  // freed below: the result then only signals success and must not be dereferenced.
  ChunkDescriptor* following = d->next;
  chunklist::remove(head, d);
  qdosChunkFree(d->base);
  qdosHeapFree(d);
  return following;
}

void* BigChunkReAlloc(QdHandle handle, ChunkDescriptor* d, uint64_t need, uint32_t requestedSize) {
  if (need > kMaxBlockSize) return nullptr;
  auto* memory = static_cast<std::byte*>(qdosChunkRealloc(d->base, need));
  if (memory == nullptr) return nullptr;
  // The descriptor keeps its place in the list; only its base and size follow the memory.
  d->base = memory;
  d->size = static_cast<uint32_t>(need);
  writeTags(memory, d->size, false);
  setRequestedSize(memory, requestedSize);
  return bodyOf(memory, isGlobalHandle(handle) ? kGlobalLayout : kWorkspaceLayout);
}

}  // namespace qdmm
