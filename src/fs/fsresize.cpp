#include <algorithm>
#include <cstring>

#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "global/global_ops.h"
#include "services/event_log.h"
#include "pools/big_chunk.h"

namespace qdmm {

using namespace block;

namespace {

// A new block of the same type and zone holding the first bytes of the old
// one, which is then released. Null (old block untouched) without memory.
void* moveBlock(QdHandle h, void* body, uint32_t n) {
  Byte* b = blockOfBody(body, kWorkspaceLayout);
  void* moved = fsGet(h, n, type(b), zone(b));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, body, std::min(requestedSize(b), n));
  fsRls(h, body);
  return moved;
}

}  // namespace

void* fsResize(QdHandle h, void* body, uint32_t n) {
  if (body == nullptr) return nullptr;
  if (isGlobalHandle(h)) return GlobalFSRESIZE(ownerIdOf(h), body, n, 0);
  WorkspaceMemory* ws = workspaceOf(h);
  if (n > kLargestRequest) fsNoMemory(h);

  Byte* b = blockOfBody(body, kWorkspaceLayout);
  const uint16_t z = zone(b);
  if (z == 0) {
    // Zone-zero blocks shrink by their requested size only and grow by moving.
    if (requestedSize(b) >= n) {
      setRequestedSize(b, n);
      return body;
    }
    void* moved = fsGet(h, n, type(b), 0);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, body, requestedSize(b));
    fsRls(h, body);
    return moved;
  }
  if (z < 2 || z > 4) return softOrSignal(h, ws, ws->softFailure != 0, "FSRESIZE01");

  const ZoneEntry& entry = ws->store.zones.zone[z];
  const int cls = entry.chunkClass;
  const uint32_t limit = classBlockLimit(cls);
  const uint32_t old = blockSize(b);
  const uint64_t need = requiredSize(n, kWorkspaceLayout, entry.minBlockSize);

  if (old > limit) {
    if (need <= limit) return moveBlock(h, body, n);
    ChunkDescriptor* d = findChunkByBase(ws->store.chunks, b);
    if (d == nullptr) return softOrSignal(h, ws, ws->softFailure != 0, "FSRESIZE05");
    return BigChunkReAlloc(h, d, need, n);
  }
  if (need > limit) return moveBlock(h, body, n);

  if (!tagsAgree(b)) return softOrSignal(h, ws, ws->softFailure != 0, "FSRESIZE02");
  if (isFree(b)) return softOrSignal(h, ws, ws->softFailure != 0, "FSRESIZE03");
  switch (carve::resizeInPlace(ws->store, cls, b, static_cast<uint32_t>(need), entry.minBlockSize)) {
    case carve::Resized::kInPlace:
      setRequestedSize(b, n);
      return body;
    case carve::Resized::kMove:
      return moveBlock(h, body, n);
    case carve::Resized::kDamagedUpper:
      return softOrSignal(h, ws, ws->softFailure != 0, "FSRESIZE04");
  }
  return nullptr;
}

// A null block answers null whatever the handle; a handle that names nothing
// of ours is refused with FSRESIZE's code for a block it cannot trust.
void* FSRESIZE(QdHandle h, void* block, uint32_t n) {
  if (block == nullptr) return nullptr;
  HandleSection section(h, "FSRESIZE02");
  return fsResize(h, block, n);
}

}  // namespace qdmm
