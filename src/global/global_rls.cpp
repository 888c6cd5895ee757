#include <optional>

#include "fs/block_poison.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owners/release.h"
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

}  // namespace

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  Byte* b = blockOfBody(body, kGlobalLayout);
  poison::releasing(b, body);
  // A caller that holds a globalPoolLock holds the one of the block's own
  // sub-pool, which its header names (sub-pool 0's when it names none).
  int32_t subPool = lockHeld != 0 ? subPoolOf(b) : subPoolOfBlock(b);
  if (lockHeld != 0 && (subPool < 0 || static_cast<uint32_t>(subPool) >= subPoolCount())) subPool = 0;
  carve::Released outcome;
  if (subPool < 0) {
    outcome = unheld(b);
  } else {
    std::optional<GlobalPoolGuard> lock;
    if (lockHeld == 0) lock.emplace(static_cast<uint32_t>(subPool));
    outcome = releaseOwned(g_subPoolOwners[static_cast<uint32_t>(subPool)], b, body);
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
