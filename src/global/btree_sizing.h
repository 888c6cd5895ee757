// FSBTREESIZE: turns the B-tree node sizes into the node block sizes of the
// global zone table and the chunk sizes of the two B-tree classes, then fills
// their common pools and gives the global pool its first B-tree chunks.
//
// The sizes are set once. Concurrent calls: one sizes, the others answer 1
// ("FSBTREESIZE(): B-tree sizes are being set" while it runs, "... are
// already set" after). A call the OS refused while obtaining the new pools
// changes nothing and may be repeated with any sizes; one refused while
// giving the global pool its B-tree chunks has published its sizes, and a
// repeat with the same sizes completes it.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "global/global_pool.h"
#include "store/zone_table.h"

namespace qdmm {

// FsInterface slot 17. 0 done, 1 failed.
uint16_t FSBTREESIZE(uint32_t largeNodeSize, uint32_t smallNodeSize);

// The minimum block size of a zone in the global zone tables, safe to read
// without any globalPoolLock while FSBTREESIZE runs. It reads no owner's
// table: threads of every sub-pool and every workspace ask it on each call.
inline uint32_t globalMinBlockSize(unsigned zone) {
  return isBtreeZone(zone) ? btreeNodeBlock(zone) : kFixedMinBlock[zone];
}

}  // namespace qdmm
