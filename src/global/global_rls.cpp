#include <optional>

#include "fs/carve.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owners/big_chunk.h"
#include "services/errors.h"

namespace qdmm {

using namespace block;

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  carve::Released outcome;
  {
    std::optional<GlobalPoolGuard> lock;
    if (lockHeld == 0) lock.emplace();
    Byte* b = blockOfBody(body, kGlobalLayout);
    outcome = carve::release(g_globalOwner, b, body);
    if (outcome == carve::Released::kBig) {
      // A big block whose chunk the pool does not hold is not the pool's:
      // refused as damage rather than ignored.
      outcome = BigChunkFree(g_globalOwner, b) != nullptr ? carve::Released::kDone : carve::Released::kDamaged;
    }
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
