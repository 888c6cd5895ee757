// Deferred releases: a thread that releases a global block of another
// thread's sub-pool, or of its own while another thread holds the lock,
// does not take or wait for that sub-pool's lock. It marks the block
// (kDeferredBit in its reserved word, block/block.h) and pushes it onto the
// sub-pool's deferred list, one compare-and-swap on a line of its own.
// Whoever takes the lock next releases the whole list, when it takes the
// lock and again before it lets go, and it looks at the list once more
// after it let go (GlobalPoolGuard, settleDeferred). Besides, the releases
// that found their own sub-pool's lock taken, a push to a sub-pool that no
// live thread serves, and every kDeferredBatch-th push try the lock at once
// (settleDeferred); a thread that ends settles its sub-pool's list; a refill that fails searches every
// sub-pool under its lock; tear-down takes every lock. A deferred block
// waits at most until its sub-pool's lock is next taken.
//
// Only a block that its own release could not refuse is deferred: a regular
// block in use of zones 2 to 4, its tags agreeing. What the deferred release
// may still meet is damage around it (a neighbour's tags, the list links);
// that is logged ("system error GlobalFSRLS03 in a deferred release") rather
// than raised in the call that happened to hold the lock. A second release
// of a deferred block finds the mark and raises "GlobalFSRLS02" at once.
//
// A report waits until no push runs (each sub-pool's deferring word) and
// lists a deferred block as "DEFERRED" with its block size: a full report
// after raising reportInProgress, a report of the global pool alone under
// the sub-pool's lock, with its walked word set (ReportWalk).
#pragma once

#include <atomic>
#include <cstdint>

#include "block/block.h"
#include "store/owner.h"

namespace qdmm {

enum class Deferral { kDeferred, kSecondRelease, kNotDeferred };

// A thread that releases a block of another thread's sub-pool defers it
// even when the lock is free, and leaves the list to the sub-pool's own
// threads, which release it in one go the next time they take their lock:
// the releasing thread touches the list's line and nothing of the other
// sub-pool's lists. Every kDeferredBatch-th push releases the list itself,
// so that a sub-pool whose threads have gone holds fewer deferred blocks.
constexpr uint32_t kDeferredBatch = 64;

// Defers the release of b, a block of subPool. kNotDeferred: b is not a
// block to defer, or a report runs; the caller releases it under the lock
// as usual. kDeferred with *batchFull: the pusher should settle the list.
Deferral deferRelease(uint32_t subPool, block::Byte* b, bool* batchFull);

// For a caller that could get no chunk: releases every sub-pool's deferred
// blocks, taking each lock in turn; true when some list held any, so that a
// chunk may have gone back to its common pool and a refill may now succeed.
// A caller inside a report section of its own (a workspace's) names it:
// it is left while the locks are waited for, and entered again at the end.
bool releaseDeferredEverywhere(std::atomic<uint32_t>* ownSection);

// RefillZone for an owner whose search found nothing, tried once more after
// every sub-pool's deferred releases when it gets no chunk: a block another
// thread released may have kept a chunk from its common pool. ownSection
// as for releaseDeferredEverywhere. 1 when the owner got chunks.
uint16_t RefillZoneOrAfterDeferred(const Owner& owner, uint64_t size, uint16_t zone,
                                   std::atomic<uint32_t>* ownSection);

// Held by a report that walks a sub-pool under its lock: no push starts,
// and the pushes that run end before the walk begins.
class ReportWalk {
 public:
  explicit ReportWalk(uint32_t subPool);
  ~ReportWalk();
  ReportWalk(const ReportWalk&) = delete;
  ReportWalk& operator=(const ReportWalk&) = delete;

 private:
  uint32_t subPool_;
};

}  // namespace qdmm
