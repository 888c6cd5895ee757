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

// Initial values: zone 0 Temp/512 (zone-zero storage), 1 Temp/32 (refused),
// 2 Perm/32, 3 Temp/32, 4 Perm/32, 5 LargeBtree/node size, 6 SmallBtree/node
// size (0 until FSBTREESIZE).
inline void initZoneTable(ZoneTable& t, uint32_t largeNodeBlock, uint32_t smallNodeBlock) {
  t.zone[0] = {kTemp, 512};
  t.zone[1] = {kTemp, 32};
  t.zone[2] = {kPerm, 32};
  t.zone[3] = {kTemp, 32};
  t.zone[4] = {kPerm, 32};
  t.zone[5] = {kLargeBtree, largeNodeBlock};
  t.zone[6] = {kSmallBtree, smallNodeBlock};
}

inline bool isBtreeZone(unsigned zone) { return zone == 5 || zone == 6; }

}  // namespace qdmm
