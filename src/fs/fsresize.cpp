#include <algorithm>
#include <cstring>

#include "block/block_poison.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "global/global_ops.h"
#include "owner_chunks/release.h"
#include "owner_chunks/resize.h"
#include "services/event_log.h"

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
    return moveBlock(h, body, n);
  }
  if (z < 2 || z > 4) return workspaceError(h, ws, "FSRESIZE01");

  static constexpr ResizeCodes kCodes{"FSRESIZE05", "FSRESIZE02", "FSRESIZE03", "FSRESIZE04"};
  const Owner owner = workspaceOwner(ws);
  // A block the resize will refuse as another owner's keeps its bytes as
  // they were, poisoning included.
  const uint32_t oldN = poisonResizing(owner, b, body, n);
  const ResizeOutcome r = ResizeBlock(owner, b, z, n);
  if (r.step == ResizeStep::kDone) {
    poison::resized(b, body, oldN, n, r.body, kWorkspaceLayout);
    return r.body;
  }
  if (r.step == ResizeStep::kMove) return moveBlock(h, body, n);
  return workspaceError(h, ws, kCodes.of(r.step));
}

// A null block answers null whatever the handle; a handle that names nothing
// of ours is refused with FSRESIZE's code for a block it cannot trust.
void* FSRESIZE(QdHandle h, void* block, uint32_t n) {
  if (block == nullptr) return nullptr;
  HandleSection section(h, "FSRESIZE02");
  return fsResize(h, block, n);
}

}  // namespace qdmm
