#include <algorithm>
#include <cstring>

#include "block/block_poison.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owner_chunks/release.h"
#include "owner_chunks/resize.h"
#include "services/errors.h"

namespace qdmm {

using namespace block;

namespace {

// A new block of the same type and zone for this call's owner, holding the
// first bytes of the old one, which is then released. Without memory the
// answer of GlobalFSGET stands and the old block is untouched.
void* moveBlock(uint32_t owner, void* body, uint32_t n, uint16_t soft) {
  Byte* b = blockOfBody(body, kGlobalLayout);
  void* moved = GlobalFSGET(owner, n, type(b), zone(b), soft);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, body, std::min(requestedSize(b), n));
  GlobalFSRLS(owner, body, 0);
  return moved;
}

}  // namespace

void* GlobalFSRESIZE(uint32_t owner, void* body, uint32_t n, uint16_t soft) {
  Byte* b = blockOfBody(body, kGlobalLayout);
  const uint16_t z = zone(b);
  if (z == 0) {
    if (requestedSize(b) >= n) {
      setRequestedSize(b, n);
      return body;
    }
    // The global pool never serves zone 0: GlobalFSGET refuses it.
    return GlobalFSGET(owner, n, type(b), 0, soft);
  }
  if (z < 2 || z > 4) return softOrSignal(nullptr, true, soft != 0, "GlobalFSRESIZE01");
  // A size the required-size arithmetic cannot hold is what GlobalFSGET
  // answers as no memory; the move path asks it and leaves the block as is.
  if (n > kLargestRequest) return moveBlock(owner, body, n, soft);

  static constexpr ResizeCodes kCodes{"GlobalFSRESIZE05", "GlobalFSRESIZE02", "GlobalFSRESIZE03", "GlobalFSRESIZE04"};
  // A block released already whose release waits on its sub-pool's deferred
  // list is refused as the free block it is about to be; its header holds
  // the list's link, which a resize must not touch.
  if (deferred(b)) return softOrSignal(nullptr, true, soft != 0, kCodes.of(ResizeStep::kFree));
  // A block the resize will refuse as another owner's keeps its bytes as
  // they were, poisoning included.
  const uint32_t oldN = poisonResizing(g_subPoolOwners[0], b, body, n);
  // A block that no sub-pool holds is refused by sub-pool 0's checks.
  const int32_t subPool = subPoolOfBlock(b);
  const uint32_t s = subPool < 0 ? 0 : static_cast<uint32_t>(subPool);
  const ResizeOutcome r = ResizeBlock(g_subPoolOwners[s], b, z, n);
  // The resize held the lock without looking at the deferred list: pushes
  // that found it taken meanwhile are released now if it is free.
  settleDeferred(s);
  if (r.step == ResizeStep::kDone) {
    poison::resized(b, body, oldN, n, r.body, kGlobalLayout);
    return r.body;
  }
  if (r.step == ResizeStep::kMove) return moveBlock(owner, body, n, soft);
  return softOrSignal(nullptr, true, soft != 0, kCodes.of(r.step));
}

}  // namespace qdmm
