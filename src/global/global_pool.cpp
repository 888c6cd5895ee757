#include "global/global_pool.h"

#include "pools/chunk_descriptor.h"
#include "pools/locks.h"

namespace qdmm {

GlobalPool g_global;
QdHandleHeader g_moduleGlobalHeader;
void* g_moduleGlobalHandle[1] = {&g_moduleGlobalHeader};

constinit const Owner g_globalOwner{&g_global.store,    &g_global.walkBusy, &g_locks.globalPoolLock,
                                    block::kGlobalLayout, kNoOwner,           g_moduleGlobalHandle,
                                    &g_global.index};

}  // namespace qdmm
