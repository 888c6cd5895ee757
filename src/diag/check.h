// The invariant checker of the whole module: the common pools and the global
// pool, on top of the per-owner checks of store/store_check.h. Tests call it
// after every operation; it changes nothing and takes no lock (callers make
// sure nothing runs beside it).
#pragma once

#include <string>

#include "store/store_check.h"

namespace qdmm {
struct WorkspaceMemory;
}

namespace qdmm::check {

// One workspace's free storage with its size index (check::owner).
std::string workspace(WorkspaceMemory& ws);

// The common pools: each pool's links sound, freeChunks equals its length,
// every pool chunk unowned and of the pool's class.
std::string commonPools();

// The global pool and the common pools together.
std::string all();

}  // namespace qdmm::check
