// The owner a free-storage handle names: the global pool for a global
// handle, the workspace of the module's slot otherwise. Resolved once at each
// entry; everything below takes the Owner.
#pragma once

#include "fs/ws.h"
#include "global/global_pool.h"

namespace qdmm {

inline Owner ownerOf(QdHandle h) { return isGlobalHandle(h) ? g_globalOwner : workspaceOwner(workspaceOf(h)); }

}  // namespace qdmm
