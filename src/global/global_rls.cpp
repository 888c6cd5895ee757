#include <optional>

#include "fs/block_poison.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owners/release.h"
#include "services/errors.h"

namespace qdmm {

using namespace block;

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  carve::Released outcome;
  poison::releasing(blockOfBody(body, kGlobalLayout), body);
  {
    std::optional<GlobalPoolGuard> lock;
    if (lockHeld == 0) lock.emplace();
    Byte* b = blockOfBody(body, kGlobalLayout);
    outcome = releaseOwned(g_globalOwner, b, body);
  }
  // Raised after globalPoolLock is released (when this call took it).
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
