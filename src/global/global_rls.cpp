#include <optional>

#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "global/global_ops.h"
#include "global/global_pool.h"

namespace qdmm {

using namespace block;

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  carve::Released outcome;
  {
    std::optional<GlobalPoolGuard> lock;
    if (lockHeld == 0) lock.emplace();
    outcome = carve::release(moduleGlobalHandle(), g_global.store, blockOfBody(body, kGlobalLayout), body);
  }
  // Raised after globalPoolLock is released (when this call took it).
  switch (outcome) {
    case carve::Released::kDone:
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
