#include "owner_chunks/big_chunk.h"

#include "config/settings.h"
#include "pools/chunk_map.h"
#include "pools/common_pool.h"
#include "qdos/qdos.h"
#include "services/event_log.h"

namespace qdmm {

using namespace block;

std::byte* BigChunkAlloc(const Owner& o, uint64_t need, uint16_t zone, const Header& header) {
  const int16_t cls = o.store->zones.zone[zone].chunkClass;
  const uint64_t bytes = bigChunkBytes(need, o.layout);

  // A sizeWord holds sizes up to 0x7FFFFFFF: anything larger is refused as
  // the OS would refuse it, and logged with the unsigned count (2^31 and
  // more here, which a signed format would show negative).
  if (bytes > kMaxBlockSize) {
    logEventf("OS memory allocation of %llu bytes failed in BigChunkAlloc()", static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  ChunkDescriptor* d = ObtainChunk(static_cast<uint32_t>(bytes), cls, "BigChunkAlloc");
  if (d == nullptr) return nullptr;
  std::byte* const memory = d->base;
  d->seenWholeFree = 1;
  d->big = true;
  OwnerLock lock(o);
  chunklist::append(o.store->chunks, d);
  d->held = true;
  d->owner = o.chunkOwner;
  d->lastHolder = o.chunkTag;
  formatChunk(memory, d->size, zone, false);
  writeHeader(memory, header, o.layout);
  return memory;
}

ChunkDescriptor* BigChunkFree(const Owner& o, std::byte* memory) {
  ChunkDescriptor*& head = o.store->chunks;
  ChunkDescriptor* d = heldBigChunk(o, memory);
  if (d == nullptr) return nullptr;
  ChunkDescriptor* following = d->next;
  chunklist::remove(head, d);
  chunkmap::remove(d);
  qdosChunkFree(d->base);
  qdosHeapFree(d);
  return following;
}

void* BigChunkReAlloc(const Owner& o, ChunkDescriptor* d, uint64_t need, uint32_t requestedSize) {
  if (need > kMaxBlockSize) return nullptr;
  // The map's entries follow the memory, or nothing changes.
  std::byte* const memory = chunkmap::resize(d, static_cast<uint32_t>(need));
  if (memory == nullptr) return nullptr;
  writeTags(memory, d->size, false);
  setRequestedSize(memory, requestedSize);
  return bodyOf(memory, o.layout);
}

}  // namespace qdmm
