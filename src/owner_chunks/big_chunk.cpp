#include "owner_chunks/big_chunk.h"

#include "config/settings.h"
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
  // Until FSBTREESIZE has published the node blocks, a B-tree class's chunk
  // size may still be its node count: once sized, this block may read as
  // one a regular chunk holds. The caller chose a big chunk from a limit it
  // read earlier; once the node blocks are out the chunk sizes are final
  // (they are published first), so a block no larger than the final limit
  // was chosen under the old one.
  if ((cls == kLargeBtree || cls == kSmallBtree) &&
      (btreeNodeBlocks().large == 0 || d->size <= blockLimitOfClass(cls))) {
    d->madeUnsized = true;
    g_pools.unsizedBigChunks.fetch_add(1, std::memory_order_relaxed);
  }

  OwnerLock lock(o);
  chunklist::append(o.store->chunks, d);
  d->owner = o.chunkOwner;
  formatChunk(memory, d->size, zone, false);
  writeHeader(memory, header, o.layout);
  return memory;
}

ChunkDescriptor* BigChunkFree(const Owner& o, std::byte* memory) {
  ChunkDescriptor*& head = o.store->chunks;
  ChunkDescriptor* d = chunklist::findByBase(head, memory);
  if (d == nullptr || !d->big) return nullptr;
  ChunkDescriptor* following = d->next;
  chunklist::remove(head, d);
  if (d->madeUnsized) g_pools.unsizedBigChunks.fetch_sub(1, std::memory_order_relaxed);
  qdosChunkFree(d->base);
  qdosHeapFree(d);
  return following;
}

void* BigChunkReAlloc(const Owner& o, ChunkDescriptor* d, uint64_t need, uint32_t requestedSize) {
  if (need > kMaxBlockSize) return nullptr;
  auto* memory = static_cast<std::byte*>(qdosChunkRealloc(d->base, need));
  if (memory == nullptr) return nullptr;
  d->base = memory;
  d->size = static_cast<uint32_t>(need);
  writeTags(memory, d->size, false);
  setRequestedSize(memory, requestedSize);
  return bodyOf(memory, o.layout);
}

}  // namespace qdmm
