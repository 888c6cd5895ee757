// The global pool's module-wide state: free lists, rovers, zone table and
// chunk list, guarded by globalPoolLock, and its report section word.
#pragma once

#include <atomic>

#include "fs/free_list.h"
#include "fs/owner.h"
#include "qdmm/qdmm.h"

namespace qdmm {

struct GlobalPool;
extern GlobalPool g_global;

struct GlobalPool {
  FreeStore store;
  std::atomic<uint32_t> walkBusy;  // set while a thread holds globalPoolLock and changes the pool
  sizeindex::SizeIndex index;      // the size index of the free lists (init at set-up, clear at tear-down)
};

// The global pool's index is always there: its slot points at it.
extern sizeindex::SizeIndex* g_globalIndex;
inline FreeLists globalLists() { return {g_global.store, &g_globalIndex}; }

// The module's own global handle (a one-entry slot array whose entry points
// at a kind-2 header owned by the module handle), used for every internal
// operation on the global pool.
extern void* g_moduleGlobalHandle[1];
extern QdHandleHeader g_moduleGlobalHeader;
inline QdHandle moduleGlobalHandle() { return g_moduleGlobalHandle; }

// The global pool as an owner: its store, globalPoolLock, its report section,
// the global header layout and the chunk-owner value -1.
extern const Owner g_globalOwner;

// globalPoolLock held for a scope, with the global pool's report section
// entered once the lock is held.
class GlobalPoolGuard : public OwnerLock {
 public:
  GlobalPoolGuard() : OwnerLock(g_globalOwner) {}
};

}  // namespace qdmm
