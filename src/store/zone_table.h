// Zone tables: zone number -> chunk class and minimum block size. Every
// workspace has its own copy; the global pool has the module-wide one, whose
// B-tree minimums FSBTREESIZE sets (workspaces copy them when set up).
#pragma once

#include <cstdint>

#include "config/settings.h"

namespace qdmm {

constexpr int kZoneCount = 7;  // zones 0..6

struct ZoneEntry {
  int16_t chunkClass;     // ChunkClass whose chunks and free list serve the zone
  uint32_t minBlockSize;  // smallest block, and the split threshold
};

struct ZoneTable {
  ZoneEntry zone[kZoneCount];
};
static_assert(sizeof(ZoneTable) == 56);

// What every zone table holds alike, as constants that readers on other
// threads can use without touching any owner's table: each zone's class,
// and the minimum block size of zones 0 to 4 (zone 0 is zone-zero storage,
// zone 1 is refused). Zones 5 and 6 take the B-tree node block sizes.
constexpr int16_t kZoneClass[kZoneCount] = {kTemp, kTemp, kPerm, kTemp, kPerm, kLargeBtree, kSmallBtree};
constexpr uint32_t kFixedMinBlock[5] = {512, 32, 32, 32, 32};

// Initial values: the constants above, and the node block sizes of zones 5
// and 6 (0 until FSBTREESIZE).
inline void initZoneTable(ZoneTable& t, uint32_t largeNodeBlock, uint32_t smallNodeBlock) {
  for (int z = 0; z < 5; ++z) t.zone[z] = {kZoneClass[z], kFixedMinBlock[z]};
  t.zone[5] = {kZoneClass[5], largeNodeBlock};
  t.zone[6] = {kZoneClass[6], smallNodeBlock};
}

inline bool isBtreeZone(unsigned zone) { return zone == 5 || zone == 6; }

}  // namespace qdmm
