#include <optional>

#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "pools/big_chunk.h"

namespace qdmm {

using namespace block;

void GlobalFSRLS(uint32_t /*owner*/, void* body, uint16_t lockHeld) {
  if (body == nullptr) return;
  const char* error = nullptr;
  {
    std::optional<GlobalPoolGuard> lock;
    if (lockHeld == 0) lock.emplace();
    Byte* b = blockOfBody(body, kGlobalLayout);
    const uint16_t z = zone(b);
    if (z == 0) return;
    if (z < 2 || z >= kZoneCount) {
      error = "GlobalFSRLS01";
    } else {
      const int cls = g_global.store.zones.zone[z].chunkClass;
      const uint32_t limit = blockLimitOf(g_settings.chunkSize[cls]);
      const uint32_t word = sizeWord(b);
      if (sizeOf(word) > limit) {
        BigChunkFree(moduleGlobalHandle(), b);
        return;
      }
      if (freeMark(word)) {
        error = "GlobalFSRLS02";
      } else if (!tagsAgree(b)) {
        error = "GlobalFSRLS03";
      } else {
        Byte* listed = carve::releaseBlock(g_global.store, cls, b);
        carve::returnChunkIfWhollyFree(moduleGlobalHandle(), g_global.store, cls, listed, limit, body);
        return;
      }
    }
  }
  // Raised after globalPoolLock is released (when this call took it).
  raiseDirectError(error);
}

}  // namespace qdmm
