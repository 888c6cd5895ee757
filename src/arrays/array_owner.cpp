// Whose block an array entry is handed: the chunk map tells, before the
// entry acts on the array's header (array_ops.h, refuseUnheld).
#include "arrays/array_block.h"
#include "arrays/array_ops.h"
#include "block/block.h"
#include "fs/fs_errors.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "pools/chunk_descriptor.h"
#include "pools/chunk_map.h"

namespace qdmm::arrays {

namespace {

// Whether chunk d is held by the owner that h's calls go to: the workspace
// ws, or (ws null) any sub-pool of the global pool, as any thread may
// release or resize any global block.
bool heldForCaller(WorkspaceMemory* ws, const ChunkDescriptor* d) {
  if (ws != nullptr) {
    const Owner o = workspaceOwner(ws);
    return heldBy(d, o.chunkOwner, o.chunkTag);
  }
  const int32_t subPool = subPoolHolding(d);
  return subPool >= 0 && static_cast<uint32_t>(subPool) < subPoolCount();
}

}  // namespace

void refuseUnheld(QdHandle h, WorkspaceMemory* ws, QdArrayRef ref, const HeldCodes& codes) {
  void* data = arrayOf(ref);
  if (data == nullptr) return;
  const block::Layout layout = ws != nullptr ? block::kWorkspaceLayout : block::kGlobalLayout;
  const block::Byte* b = block::blockOfBody(blockOf(data), layout);
  if (block::zone(b) == 0) return;
  const ChunkDescriptor* d = chunkmap::find(b);
  if (d != nullptr && chunklist::holdsBlockAt(d, b) && heldForCaller(ws, d)) [[likely]]
    return;
  const bool big = d != nullptr && d->big && d->base == b;
  const char* code = ws != nullptr ? (big ? codes.workspaceBig : codes.workspace)
                                   : (big ? codes.globalBig : codes.global);
  signalRoutedError(h, directRoute(ws), code);
}

}  // namespace qdmm::arrays
