// What libqdmalloc.so (qdmalloc/) takes of the module beyond the C ABI and
// the FsInterface table it calls for every block: the format of a global
// block as its body pointer sees it, the resize the table does not offer,
// the limit that makes a block big, the fork locks and the configuration
// keys. qdmalloc/ includes no other file of src/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/block.h"
#include "config/settings.h"
#include "global/global_ops.h"
#include "module/entry.h"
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
