// The invariant checker: walks chunks, free lists and pools and says what is
// wrong, in words. Tests call it after every operation; it changes nothing
// and takes no lock (callers make sure nothing runs beside it).
#pragma once

#include <string>

#include "fs/free_store.h"
#include "pools/chunk_descriptor.h"

namespace qdmm::check {

// One chunk's blocks: tags equal, sizes multiples of 32, at least 32 and
// inside the chunk, blocks tiling it up to the end sentinel, no two adjacent
// free blocks, both sentinels 0. Empty when the chunk is sound.
std::string chunk(const ChunkDescriptor& d);

// One free list: every member free, links consistent both ways, the rover
// on the list.
std::string freeList(FreeStore& s, int cls);

// An owner (a workspace's or the global pool's store): every chunk sound,
// every list sound, and the free blocks of its regular chunks exactly the
// members of its free lists, each on the list of its chunk's class.
std::string owner(FreeStore& s);

// The common pools: freeChunks equals each pool's length, every pool chunk
// unowned.
std::string commonPools();

// The global pool and the common pools together.
std::string all();

}  // namespace qdmm::check
