// The common pools: per chunk class, the unassigned chunks kept for quick
// hand-out, filled from the OS and trimmed back to it.
//
// Invariants (diag/check.cpp verifies them):
//  - freeChunks[c] is the length of the list commonPool[c];
//  - a pool that has received its first chunk is not empty again before
//    tear-down (hand-outs keep the head; trimming keeps more than
//    maxCommonPool - releaseCount chunks);
//  - a descriptor's owner is -1 exactly while it is in a common pool or in
//    the global pool.
// classLocks[c] guards every entry of class c and every move of a chunk into
// or out of pool c. freeChunks and lowMemory are atomics because the report
// and FSMEMORYLOW read them without the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/settings.h"
#include "pools/chunk_descriptor.h"

namespace qdmm {

struct CommonPools {
  std::atomic<uint32_t> freeChunks[kClassCount];
  ChunkDescriptor* commonPool[kClassCount];
  std::atomic<uint16_t> lowMemory[kClassCount];
  // Chunks the global pool's sub-pools keep (global/kept_chunks.h), per
  // class: a refill that finds its pool empty takes them back first.
  std::atomic<uint32_t> keptChunks[kClassCount];
};

extern CommonPools g_pools;

inline uint32_t freeChunksOf(int cls) { return g_pools.freeChunks[cls].load(std::memory_order_relaxed); }

// One chunk of size bytes from the OS and its descriptor (class cls,
// unowned, on no list); null, with the failure logged as caller's, when the
// OS refuses either or gives memory beyond what a 48-bit link can address.
ChunkDescriptor* ObtainChunk(uint32_t size, int16_t cls, const char* caller);

// Takes count chunks of size bytes from the OS into pool cls (no lock of its
// own: callers hold classLocks[cls] or run at set-up). 1 when all came, 0 at
// the first failure (chunks obtained before it stay in the pool).
uint16_t OSAlloc(uint32_t count, uint32_t size, int16_t cls);

// Takes count chunks of size bytes of class cls from the OS into the list
// staged, which belongs to no pool (no lock needed). 1 when all came, 0 at
// the first failure (chunks obtained before it stay on staged).
uint16_t OSAllocStaged(uint32_t count, uint32_t size, int16_t cls, ChunkDescriptor*& staged);

// Gives every chunk of a staged list back to the OS; the list ends empty.
void FreeStaged(ChunkDescriptor*& staged);

// Resizes pool cls under classLocks[cls]: its chunks (all of the old size)
// go back to the OS, the staged chunks of size bytes take their place, and
// the class's chunk size becomes size. Takes the staged list over.
void ReplacePoolChunks(int16_t cls, ChunkDescriptor*& staged, uint32_t size);

// Moves a wholly free regular chunk from its owner's chunk list back into its
// pool, under classLocks[class] (the global pool's caller already holds
// globalPoolLock; the owner's report section is left while the class lock is
// waited for), leaving the low state and trimming the pool above its maximum. A chunk
// whose size is no longer its class's (a B-tree chunk assigned before
// FSBTREESIZE) goes to the OS instead: it holds no block of the node size
// and must never be handed out again. Returns the descriptor that followed d
// in the owner's list (d itself when it was the last: callers stop when the
// owner's list is empty and never follow it).
ChunkDescriptor* ReturnChunk(ChunkDescriptor*& ownerChunks, std::atomic<uint32_t>* section, ChunkDescriptor* d);

// Gives pool chunk d back to the OS (callers hold the class lock or run at
// tear-down). Returns the descriptor that followed d, or null when the pool
// became empty.
ChunkDescriptor* ReleasePoolChunk(ChunkDescriptor* d, int16_t cls);

// Every chunk of every pool back to the OS, class by class. 1 done, 0 failed.
uint16_t FreeCommonPools();

// The low-memory texts of a class, entering and leaving the low state.
const char* lowMemoryText(int cls);
const char* noLongerLowText(int cls);

}  // namespace qdmm
