// Big chunks: a chunk of its own for a block too large for a regular chunk
// of its zone's class. It sits in its owner's chunk list with an ordinary
// descriptor (seenWholeFree 1, big set) and goes straight back to the OS when
// its block is released.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "pools/chunk_descriptor.h"
#include "pools/chunk_map.h"
#include "store/owner.h"

namespace qdmm {

// A big chunk of bigChunkBytes(need) bytes holding one in-use block with the
// given header. Returns the block start, or null (logged) when the OS refuses
// or the size cannot be represented.
std::byte* BigChunkAlloc(const Owner& owner, uint64_t need, uint16_t zone, const block::Header& header);

// The owner's big chunk whose block starts at b, or null (no chunk of the
// module starts there, or it is not a big chunk, or another owner holds it).
inline ChunkDescriptor* heldBigChunk(const Owner& o, const void* b) {
  ChunkDescriptor* d = chunkmap::find(b);
  return d != nullptr && d->big && d->base == b && heldBy(d, o.chunkOwner, o.chunkTag) ? d : nullptr;
}

// Frees the big chunk whose memory starts at memory: the descriptor that
// followed it in the owner's list, or null (nothing freed) when no
// descriptor of that list has that memory. Callers hold what guards the list.
ChunkDescriptor* BigChunkFree(const Owner& owner, std::byte* memory);

// Reallocates big chunk d to exactly need bytes (may move), rewrites its tags
// and requestedSize. Returns the new body pointer, or null with the old block
// intact when the OS refused.
void* BigChunkReAlloc(const Owner& owner, ChunkDescriptor* d, uint64_t need, uint32_t requestedSize);

}  // namespace qdmm
