// Big chunks: a chunk of its own for a block too large for a regular chunk
// of its zone's class. It sits in its owner's chunk list with an ordinary
// descriptor (size > chunkSize of its class, seenWholeFree 1) and goes
// straight back to the OS when its block is released.
#pragma once

#include <cstdint>

#include "pools/chunk_descriptor.h"
#include "qdmm/abi.h"

namespace qdmm {

// The header words of a new block, written while the owner's list is locked
// so that a report never sees a block without them.
struct NewBlockHeader {
  uint32_t requestedSize;
  uint16_t type;
  uint16_t zone;
  uint32_t owner;  // global blocks only
};

// A big chunk of need + 16 (global) or need + 8 (workspace) bytes holding one
// in-use block with the given header. Returns the block start, or null
// (logged) when the OS refuses or the size cannot be represented.
std::byte* BigChunkAlloc(QdHandle handle, uint64_t need, uint16_t zone, const NewBlockHeader& header);

// Frees the big chunk whose memory starts at memory: the descriptor that
// followed it in the owner's list, or null (nothing freed) when no
// descriptor of that list has that memory. Callers hold what guards the list.
ChunkDescriptor* BigChunkFree(QdHandle handle, std::byte* memory);

// Reallocates big chunk d to exactly need bytes (may move), rewrites its tags
// and requestedSize. Returns the new body pointer, or null with the old block
// intact when the OS refused.
void* BigChunkReAlloc(QdHandle handle, ChunkDescriptor* d, uint64_t need, uint32_t requestedSize);

// The descriptor of the owner's list whose base is memory, or null.
ChunkDescriptor* findChunkByBase(ChunkDescriptor* head, const std::byte* memory);

}  // namespace qdmm
