// FSBTREESIZE: turns the B-tree node sizes into the node block sizes of the
// global zone table and the chunk sizes of the two B-tree classes, then fills
// their common pools and gives the global pool its first B-tree chunks.
#pragma once

#include <cstdint>

namespace qdmm {

// FsInterface slot 17. 0 done, 1 failed.
uint16_t FSBTREESIZE(uint32_t largeNodeSize, uint32_t smallNodeSize);

}  // namespace qdmm
