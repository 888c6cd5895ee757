// The four chunk classes. Every chunk belongs to one, and a zone names the
// class its blocks come from (store/zone_table.h); the common pools, the
// free lists and the settings keep one entry per class, in this order.
#pragma once

#include <cstdint>

namespace qdmm {

enum ChunkClass : int16_t { kPerm = 0, kTemp = 1, kLargeBtree = 2, kSmallBtree = 3 };
constexpr int kClassCount = 4;

}  // namespace qdmm
