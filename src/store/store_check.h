// The invariant checker of one owner's free storage (a workspace's or the
// global pool's store): its chunks, its free lists and how the two agree.
// It walks and says what is wrong, in words; it changes nothing and takes no
// lock (callers make sure nothing runs beside it). Part of the block core, so
// the block algorithms can run it after each operation; the checks that need
// the common pools and the global pool are in diag/check.h.
#pragma once

#include <string>

#include "pools/chunk_descriptor.h"
#include "store/free_store.h"
#include "store/size_index.h"

namespace qdmm::check {

// One chunk's blocks: tags equal, sizes multiples of 32, at least 32 and
// inside the chunk, blocks tiling it up to the end sentinel, no two adjacent
// free blocks, both sentinels 0; a big chunk's one block fills it, is in use
// and has equal tags. Empty when the chunk is sound.
std::string chunk(const ChunkDescriptor& d);

// One free list: every member free, links consistent both ways, the rover
// on the list.
std::string freeList(FreeStore& s, int cls);

// An owner: its chunk list linked both ways, every chunk sound, every list
// sound, the free blocks of its regular chunks exactly the members of its
// free lists, each on the list of its chunk's class, and the size index of
// every class in step with its list (every member in it once, under its own
// size, in label order, and nothing else).
std::string owner(FreeStore& s, const sizeindex::SizeIndex* index);

}  // namespace qdmm::check
