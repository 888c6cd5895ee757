// What libqdmalloc.so (qdmalloc/) takes of the module beyond the C ABI and
// the FsInterface table it calls for every block: the format of a global
// block as its body pointer sees it, the resize the table does not offer,
// the limit that makes a block big, whose chunk a pointer lies in, the fork
// locks and the configuration keys. qdmalloc/ includes no other file of
// src/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/block.h"
#include "config/settings.h"
#include "global/global_ops.h"
#include "module/entry.h"
#include "pools/chunk_descriptor.h"
#include "pools/chunk_map.h"
#include "pools/locks.h"
#include "store/zone_table.h"

namespace qdmm::malloc_seam {

// --- a global block in use, seen from its body ---------------------------------

// Bytes a block takes beyond its body: the header in front, the tail tag
// behind.
inline constexpr std::size_t kBlockOverhead = block::kGlobalLayout.overhead;
// Every block size is a whole number of granules.
inline constexpr std::size_t kGranule = block::kGranule;
// The block's type word lies this many bytes in front of its body.
inline constexpr std::size_t kTypeWordBack = block::kGlobalLayout.bodyOffset - block::kTypeOffset;
// In a regular chunk blocks follow the start sentinel in whole granules, so
// every body lies kRegularBodyPhase bytes past a granule boundary of the
// chunk's memory.
inline constexpr std::size_t kRegularBodyPhase =
    (block::kSentinelBytes + block::kGlobalLayout.bodyOffset) % block::kGranule;
// The largest body a block's size word can describe, in whole granules.
inline constexpr std::size_t kLargestBody =
    (block::kMaxBlockSize - block::kGlobalLayout.overhead) / block::kGranule * block::kGranule;

// The largest block a regular chunk of the zone's class holds now; a larger
// block takes a big chunk of its own. Read once the module has started.
inline uint32_t regularBlockLimit(uint16_t zone) { return blockLimitOfClass(kZoneClass[zone]); }

// --- whose chunk a pointer lies in -------------------------------------------------

enum class Holder : uint8_t {
  kNone,        // no chunk of the module: the stack, static data, another allocator's
                // memory, a chunk gone back to the OS
  kGlobalPool,  // a chunk one of the global pool's sub-pools holds
  kOther,       // a chunk of the module the global pool does not hold (in a common
                // pool, staged, a workspace's): no global block in use lies there
};

// Whose chunk holds the bytes a release reads before it knows the block:
// the header in front of body and the body's first byte. Only then may the
// header be read; a global block in use always lies in a chunk of the
// global pool. No lock: the chunk of a block the caller holds stays in the
// map with its descriptor unchanged while the block is in use
// (pools/chunk_map.h). Two loads (three in a slot crowded by small chunks)
// and the descriptor, on the hot path of every free.
[[gnu::always_inline]] inline Holder holderOfBody(const void* body) {
  // In integers: a pointer of the caller's may lie anywhere, 0 included.
  const auto at = reinterpret_cast<uintptr_t>(body);
  const uintptr_t header = at - block::kGlobalLayout.bodyOffset;
  const ChunkDescriptor* d = chunkmap::find(reinterpret_cast<const void*>(header));
  if (d == nullptr || at - reinterpret_cast<uintptr_t>(d->base) >= d->size) [[unlikely]]
    return Holder::kNone;
  return d->held && d->owner == kNoOwner ? Holder::kGlobalPool : Holder::kOther;
}

// --- calls -------------------------------------------------------------------------

// The entry point the library's host starts the module through.
using ::modMain;

// The global pool's resize with its soft flag set: without memory it
// answers null (and logs a fault it meets as a refusal). FsInterface's
// FSRESIZE on a global handle is this resize with the flag clear, which
// signals no memory instead, and realloc must answer null; so the library
// calls the pool's own, under the owner its global handle names.
[[gnu::always_inline]] inline void* resizeGlobalSoft(uint32_t owner, void* body, uint32_t size) {
  return GlobalFSRESIZE(owner, body, size, 1);
}

// fork() in a threaded program: every lock of the module's order, taken
// before and released after in parent and child (pools/locks.h).
using qdmm::lockAllForFork;
using qdmm::unlockAllAfterFork;

// The keys of section MemoryManagement that the module reads, so that the
// library hands on those of QDMALLOC_OPTIONS and warns of any other.
using qdmm::integerKey;
using qdmm::kIntegerKeyCount;
using qdmm::kLaterMemoryKeys;

}  // namespace qdmm::malloc_seam
