// Owner: whose free storage a block operation works on, a workspace or the
// global pool. Every entry resolves its handle into an Owner once (fs/ for a
// workspace handle, global/ for the global pool) and passes it down, so no
// layer below the entries asks again whose store, lock, report section,
// header layout or chunk-owner value a call uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "block/block.h"
#include "pools/locks.h"
#include "qdmm/abi.h"
#include "store/free_store.h"
#include "zelcore9/zelcore9.h"

namespace qdmm {

namespace sizeindex {
struct SizeIndex;
}

struct Owner {
  FreeStore* store;                  // free lists, rovers, zone table, chunk list
  std::atomic<uint32_t>* section;    // busy word of the owner's report section (pools/locks.h)
  sltsmx* lock;                      // globalPoolLock for the global pool; null for a workspace,
                                     // which one thread at a time serves
  block::Layout layout;              // where the body starts in the owner's blocks
  int32_t chunkOwner;                // descriptors' owner value: workspace id, or kNoOwner
  QdHandle handle;                   // the handle reports and signals name for this owner
  sizeindex::SizeIndex** index;      // slot of the size index beside the free lists (store/size_index.h);
                                     // a workspace's holds null until its first walk at length
  uint16_t chunkTag;                 // what the chunks it is handed carry as lastHolder: a global
                                     // sub-pool's number + 1 (asked only while the pool is split);
                                     // 0 for a workspace
  ChunkDescriptor** kept = nullptr;  // a global sub-pool's chunk kept per class (global/kept_chunks.h);
                                     // null for a workspace, which keeps none

  bool isGlobal() const { return lock != nullptr; }
};

// Asks OwnerLock to take the lock only if it is free.
struct TryOnly {};

// An owner's lock held for a scope, its report section entered once the lock
// is held, both let go in the reverse order (also when a signal unwinds the
// scope). For a workspace there is nothing to take: its entry already holds
// the section, and one thread at a time serves it.
class OwnerLock {
 public:
  explicit OwnerLock(const Owner& o) : o_(nullptr) {
    if (o.lock != nullptr) acquire(o);
  }
  // Takes the owner's lock only if nobody holds it; held() tells.
  OwnerLock(const Owner& o, TryOnly) : o_(nullptr) {
    lockrank::acquiring(rankOf(*o.lock), o.lock);
    if (sltsmnt(g_locks.threadContext, o.lock) != 0) {
      lockrank::released(rankOf(*o.lock), o.lock);
      return;
    }
    o_ = &o;
    Section(*o_->section).enter();
  }
  ~OwnerLock() { release(); }
  // Waits for the lock of an owner that has one (after a try that failed).
  void acquire(const Owner& o) {
    lockrank::acquiring(rankOf(*o.lock), o.lock);
    sltsmna(g_locks.threadContext, o.lock);
    o_ = &o;
    Section(*o_->section).enter();
  }
  bool held() const { return o_ != nullptr; }
  void release() {
    if (o_ == nullptr) return;
    Section(*o_->section).leave();
    sltsmnr(g_locks.threadContext, o_->lock);
    lockrank::released(rankOf(*o_->lock), o_->lock);
    o_ = nullptr;
  }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  const Owner* o_;
};

}  // namespace qdmm
