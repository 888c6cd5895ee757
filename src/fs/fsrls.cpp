#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "global/global_ops.h"
#include "pools/big_chunk.h"

namespace qdmm {

using namespace block;

void fsRls(QdHandle h, void* body) {
  if (isGlobalHandle(h)) {
    GlobalFSRLS(ownerIdOf(h), body, 0);
    return;
  }
  if (body == nullptr) return;
  WorkspaceMemory* ws = workspaceOf(h);
  Byte* b = blockOfBody(body, kWorkspaceLayout);
  const uint16_t z = zone(b);
  if (z == 0) return;  // zone-zero storage belongs to ZoneZeroStorage
  if (z < 2 || z >= kZoneCount) signalRoutedError(h, ws, "FSRLS01");

  const int cls = ws->store.zones.zone[z].chunkClass;
  const uint32_t limit = blockLimitOf(g_settings.chunkSize[cls]);
  const uint32_t word = sizeWord(b);
  if (sizeOf(word) > limit) {
    BigChunkFree(h, b);  // a start no descriptor holds frees nothing
    return;
  }
  if (freeMark(word)) signalRoutedError(h, ws, "FSRLS02");
  if (!tagsAgree(b)) signalRoutedError(h, ws, "FSRLS03");

  Byte* listed = carve::releaseBlock(ws->store, cls, b);
  carve::returnChunkIfWhollyFree(h, ws->store, cls, listed, limit, body);
}

}  // namespace qdmm
