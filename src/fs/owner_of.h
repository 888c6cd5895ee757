// The owner a free-storage handle names: the global pool for a global
// handle, the workspace of the module's slot otherwise. Resolved once at each
// entry; everything below takes the Owner.
#pragma once

#include "fs/workspace_memory.h"
#include "global/global_pool.h"

namespace qdmm {

// A global handle resolves to the sub-pool that serves the calling thread.
inline Owner ownerOf(QdHandle h) {
  return isGlobalHandle(h) ? g_subPoolOwners[threadSubPool()] : workspaceOwner(workspaceOf(h));
}

}  // namespace qdmm
