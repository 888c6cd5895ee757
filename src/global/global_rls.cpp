#include <optional>

#include "global/deferred_release.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owner_chunks/release.h"
#include "services/errors.h"

namespace qdmm {

using namespace block;

namespace {

// What the release makes of a block that no sub-pool's chunk holds, without
// touching any list: zone-zero storage is left alone, a zone outside 2..6
// is refused, a free mark is a second release, anything else is damage.
carve::Released unheld(const Byte* b) {
  const uint16_t z = zone(b);
  if (z == 0) return carve::Released::kDone;
  if (z < 2 || z >= kZoneCount) return carve::Released::kBadZone;
  if (isFree(b)) return carve::Released::kAlreadyFree;
  return carve::Released::kDamaged;
}

// Under the sub-pool's lock: a block on the deferred list is released
// already.
carve::Released releaseIn(uint32_t subPool, Byte* b) {
  if (deferred(b)) return carve::Released::kAlreadyFree;
  return releaseOwned(g_subPoolOwners[subPool], b);
}

}  // namespace

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  Byte* b = blockOfBody(body, kGlobalLayout);
  poisonReleasing(g_subPoolOwners[0], b, body);
  carve::Released outcome;
  if (lockHeld != 0) {
    // A caller that holds a globalPoolLock holds the one of the block's own
    // sub-pool, which its header names (sub-pool 0's when it names none).
    int32_t named = subPoolOf(b);
    if (named < 0 || static_cast<uint32_t>(named) >= subPoolCount()) named = 0;
    outcome = releaseIn(static_cast<uint32_t>(named), b);
  } else if (const int32_t subPool = subPoolOfBlock(b); subPool < 0) {
    outcome = unheld(b);
  } else {
    const auto s = static_cast<uint32_t>(subPool);
    // A block of another thread's sub-pool, or of this thread's while
    // another thread holds its lock, is left to the lock's holders rather
    // than waited for.
    const bool own = servedBy(s);
    std::optional<GlobalPoolGuard> lock;
    if (own) lock.emplace(s, TryOnly{});
    if (!own || !lock->held()) {
      bool batchFull = false;
      switch (deferRelease(s, b, &batchFull)) {
        case Deferral::kDeferred:
          // This thread's own sub-pool's lock may be free again already:
          // then the list goes now, not at this thread's next call. Another
          // sub-pool's list waits for its own threads, unless it has none
          // left to come for it, or a full batch waits.
          // (The count is read seq_cst after the push, as a thread that ends
          // counts itself out before it looks at the list.)
          if (own || batchFull || g_subPools[s].threads.load(std::memory_order_seq_cst) == 0) settleDeferred(s);
          return;
        case Deferral::kSecondRelease:
          raiseDirectError("GlobalFSRLS02");
        case Deferral::kNotDeferred:
          break;
      }
      if (!lock) lock.emplace(s);
      else lock->acquire();
    }
    outcome = releaseIn(s, b);
  }
  // Raised after the lock is released (when this call took it).
  switch (outcome) {
    case carve::Released::kDone:
    case carve::Released::kBig:
      return;
    case carve::Released::kBadZone:
      raiseDirectError("GlobalFSRLS01");
    case carve::Released::kAlreadyFree:
      raiseDirectError("GlobalFSRLS02");
    case carve::Released::kDamaged:
      raiseDirectError("GlobalFSRLS03");
  }
}

}  // namespace qdmm
