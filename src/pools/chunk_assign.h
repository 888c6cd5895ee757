// Moving chunks between the common pools and their owners: hand-out with
// the refill rule and the low-memory entry, the first chunks of a workspace
// and of the global pool, and giving an owner's chunks back.
#pragma once

#include <cstdint>

#include "qdmm/abi.h"

namespace qdmm {

// Hands count chunks of the zone's class to the owner of handle, formatted
// and released into its free lists. 1 done, 0 no chunk could be had.
uint16_t AssignChunks(QdHandle handle, uint32_t count, uint16_t zone);
// AssignChunks(handle, sessionGrowCount, zone); the size plays no part.
uint16_t RefillZone(QdHandle handle, uint64_t size, uint16_t zone);

uint16_t InitFreeStorage(QdHandle workspace);      // 1 ready, 0 failure
uint16_t InitGlobalFreeStorage(QdHandle global);   // 1 ready, 0 failure
uint16_t ReleaseWorkspaceChunks(QdHandle workspace);  // 1 done, 0 a step failed
uint16_t ReleaseGlobalChunks(QdHandle global);        // 1 done, 0 a step failed

}  // namespace qdmm
