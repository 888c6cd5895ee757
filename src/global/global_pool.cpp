#include "global/global_pool.h"

#include "pools/chunk_descriptor.h"
#include "pools/locks.h"

namespace qdmm {

GlobalPool g_global;
sizeindex::SizeIndex* g_globalIndex = &g_global.index;
QdHandleHeader g_moduleGlobalHeader;
void* g_moduleGlobalHandle[1] = {&g_moduleGlobalHeader};

constinit const Owner g_globalOwner{&g_global.store,    &g_global.walkBusy, &g_locks.globalPoolLock,
                                    block::kGlobalLayout, kNoOwner,           g_moduleGlobalHandle,
                                    &g_globalIndex};

}  // namespace qdmm
