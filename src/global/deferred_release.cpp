#include "global/deferred_release.h"

#include <sched.h>

#include "global/global_pool.h"
#include "global/kept_chunks.h"
#include "owner_chunks/chunk_assign.h"
#include "owner_chunks/release.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "services/event_log.h"

namespace qdmm {

using namespace block;

namespace {

bool deferrable(uint32_t subPool, const Byte* b) {
  const uint16_t z = zone(b);
  if (z < 2 || z > 4) return false;
  const uint32_t word = sizeWord(b);
  const uint32_t size = sizeOf(word);
  if (freeMark(word) || size < kMinBlock || size > blockLimitOfClass(kZoneClass[z])) return false;
  // Only a block of the sub-pool's own regular chunks is pushed: the push
  // writes into it, and a block of another owner (whose header happens to
  // name the sub-pool) must be refused by the release under the lock.
  return carve::regularChunkHolding(g_subPoolOwners[subPool], b, size) != nullptr && tagsAgree(b);
}

// The default also catches kDone and kBig, so the caller must sort those out first.
const char* codeOf(carve::Released r) {
  switch (r) {
    case carve::Released::kBadZone: return "GlobalFSRLS01";
    case carve::Released::kAlreadyFree: return "GlobalFSRLS02";
    default: return "GlobalFSRLS03";
  }
}

}  // namespace

Deferral deferRelease(uint32_t subPool, Byte* b, bool* batchFull) {
  if (subPoolCount() == 1 || !deferrable(subPool, b)) return Deferral::kNotDeferred;
  GlobalPool& p = g_subPools[subPool];
  // The push is a change a full report must not meet half done: it counts
  // itself in, then looks for a report, as an owner's section does.
  p.deferring.fetch_add(1, std::memory_order_seq_cst);
  if (g_locks.reportInProgress.load(std::memory_order_seq_cst) != 0 || p.walked.load(std::memory_order_seq_cst) != 0) {
    p.deferring.fetch_sub(1, std::memory_order_release);
    return Deferral::kNotDeferred;
  }
  if (markDeferred(b)) {
    p.deferring.fetch_sub(1, std::memory_order_release);
    return Deferral::kSecondRelease;
  }
  Byte* head = p.deferred.load(std::memory_order_relaxed);
  do {
    setNextDeferred(b, head);
  } while (!p.deferred.compare_exchange_weak(head, b, std::memory_order_seq_cst, std::memory_order_relaxed));
  *batchFull = (p.deferredCount.fetch_add(1, std::memory_order_relaxed) + 1) % kDeferredBatch == 0;
  p.deferring.fetch_sub(1, std::memory_order_release);
  return Deferral::kDeferred;
}

void releaseDeferred(uint32_t subPool) {
  const Owner& owner = g_subPoolOwners[subPool];
  assertHeld(*owner.lock);
  Byte* b = g_subPools[subPool].deferred.exchange(nullptr, std::memory_order_acquire);
  g_subPools[subPool].deferredCount.store(0, std::memory_order_relaxed);
  while (b != nullptr) {
    Byte* next = nextDeferred(b);
    clearDeferred(b);
    const carve::Released r = releaseOwned(owner, b);
    if (r != carve::Released::kDone && r != carve::Released::kBig)
      logEventf("system error %s in a deferred release", codeOf(r));
    b = next;
  }
}

bool releaseDeferredEverywhere(std::atomic<uint32_t>* ownSection) {
  bool any = false;
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    if (g_subPools[i].deferred.load(std::memory_order_seq_cst) == nullptr) continue;
    // Left once, at the first list found, however many sub-pools follow.
    if (!any && ownSection != nullptr) Section(*ownSection).leave();
    any = true;
    GlobalPoolGuard lock(i);  // releases the list as it takes the lock
  }
  if (any && ownSection != nullptr) Section(*ownSection).enter();
  return any;
}

uint16_t RefillZoneOrAfterDeferred(const Owner& owner, uint64_t size, uint16_t zone,
                                   std::atomic<uint32_t>* ownSection) {
  // The chunks the sub-pools keep serve before the OS is asked, which a
  // refill does when the pool holds no more than the chunks it takes
  // (AssignChunks keeps the pool's head).
  const int cls = owner.store->zones.zone[zone].chunkClass;
  if (freeChunksOf(cls) <= g_settings.sessionGrowCount) returnKeptEverywhere(cls, ownSection);
  if (RefillZone(owner, size, zone) != 0) return 1;
  return releaseDeferredEverywhere(ownSection) ? RefillZone(owner, size, zone) : 0;
}

ReportWalk::ReportWalk(uint32_t subPool) : subPool_(subPool) {
  GlobalPool& p = g_subPools[subPool];
  p.walked.store(1, std::memory_order_seq_cst);
  while (p.deferring.load(std::memory_order_seq_cst) != 0) sched_yield();
}

ReportWalk::~ReportWalk() { g_subPools[subPool_].walked.store(0, std::memory_order_release); }

void settleDeferred(uint32_t subPool) {
  std::atomic<Byte*>& list = g_subPools[subPool].deferred;
  // Takes a plain OwnerLock, since GlobalPoolGuard's release calls this function. The lock is
  // dropped on each pass before the list is read again, which catches pushes that found it taken.
  while (list.load(std::memory_order_seq_cst) != nullptr) {
    OwnerLock lock(g_subPoolOwners[subPool], TryOnly{});
    if (!lock.held()) return;  // its holder releases them
    releaseDeferred(subPool);
  }
}

}  // namespace qdmm
