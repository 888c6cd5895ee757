#include "global/global_pool.h"

#include "pools/locks.h"

namespace qdmm {

GlobalPool g_global;
QdHandleHeader g_moduleGlobalHeader;
void* g_moduleGlobalHandle[1] = {&g_moduleGlobalHeader};

GlobalPoolGuard::GlobalPoolGuard() : held_(true) {
  lockrank::acquiring(LockRank::kGlobalPool, &g_locks.globalPoolLock);
  sltsmna(g_locks.threadContext, &g_locks.globalPoolLock);
  Section(g_global.walkBusy).enter();
}

void GlobalPoolGuard::release() {
  if (!held_) return;
  held_ = false;
  Section(g_global.walkBusy).leave();
  sltsmnr(g_locks.threadContext, &g_locks.globalPoolLock);
  lockrank::released(LockRank::kGlobalPool, &g_locks.globalPoolLock);
}

}  // namespace qdmm
