// Moving chunks between the common pools and their owners: hand-out with
// the refill rule and the low-memory entry, the first chunks of a workspace
// and of the global pool, and giving an owner's chunks back.
#pragma once

#include <atomic>
#include <cstdint>

#include "qdmm/abi.h"
#include "store/owner.h"

namespace qdmm {

// Hands count chunks of the zone's class to the owner, formatted and
// released into its free lists. 1 done, 0 no chunk could be had.
uint16_t AssignChunks(const Owner& owner, uint32_t count, uint16_t zone);
// AssignChunks(owner, sessionGrowCount, zone); the size plays no part.
uint16_t RefillZone(const Owner& owner, uint64_t size, uint16_t zone);

// A workspace's lists, its zone table (with the B-tree node block sizes the
// global table holds now) and its first chunks of zones 4, 3, 5 and 6.
uint16_t InitFreeStorage(const Owner& workspace, uint32_t largeNodeBlock, uint32_t smallNodeBlock);  // 1 ready
// A workspace set up before FSBTREESIZE published the node block sizes
// holds 0 for zones 5 and 6, and B-tree chunks cut at the node counts'
// sizes. Once the sizes are out it takes them (both from one reading) and
// gives those chunks back to the OS: no node block is ever cut from them
// (their one block is not a node block in size, and with most node counts
// not even a multiple of 32). Each is wholly free, since a zone whose node
// block size is 0 is served from no regular chunk; a chunk found otherwise
// (damage) stays for the checker to see. Big chunks stay with their blocks.
// False, with nothing changed, while the sizes are not out. Runs inside the
// workspace's report section, by the thread that serves it.
bool TakeNodeBlocks(const Owner& workspace);
// A global sub-pool's lists, its zone table and, with firstChunks, its
// first chunks of zones 4, 3.
uint16_t InitGlobalFreeStorage(const Owner& subPool, bool firstChunks);  // 1 ready, 0 failure
// Every chunk of the owner back: regular chunks to their common pools, big
// chunks to the OS. 1 done, 0 a step failed.
uint16_t ReleaseOwnerChunks(const Owner& owner);

// The full report written when a pool cannot be refilled, for the handle of
// the owner that asked, by the thread inside that owner's report section
// (section). Set once at set-up by the layer that writes reports; null
// writes none.
using ShortageReport = void (*)(QdHandle, std::atomic<uint32_t>* section);
extern ShortageReport g_shortageReport;

}  // namespace qdmm
