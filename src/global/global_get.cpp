#include "block/block_poison.h"
#include "global/btree_sizing.h"
#include "global/deferred_release.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owner_chunks/big_chunk.h"
#include "services/errors.h"
#include "services/event_log.h"
#include "services/imports.h"
#include "store/carve.h"

namespace qdmm {

using namespace block;

namespace {

void* noMemory(uint16_t soft) {
  if (soft != 0) {
    logEvent("UWFSGONE in GlobalFSGET");
    return nullptr;
  }
  signalRoutedNoMemory(moduleGlobalHandle(), true, QD_NOMEMORY_FS);
}

enum class Search { kFound, kNone, kError };

// GlobalFindBlock: search and carve in one sub-pool under its lock; the
// header of the new block is written before the lock is released, so that a
// report never meets the block without it. Errors are reported after the
// lock is gone.
Search globalFindBlock(uint32_t subPool, uint16_t zone, uint32_t need, uint16_t soft, const Header& header,
                       Byte** found) {
  const char* error = nullptr;
  {
    GlobalPoolGuard lock(subPool);
    const uint32_t nodeLimit = globalMinBlockSize(zone);
    carve::FindResult r = carve::findBlock(subPoolLists(subPool), zone, need, nodeLimit);
    switch (r.status) {
      case carve::Found::kBlock: {
        Header h = header;
        h.subPool = static_cast<uint16_t>(subPool);
        writeHeader(r.block, h, kGlobalLayout);
        *found = r.block;
        return Search::kFound;
      }
      case carve::Found::kNone:
        return Search::kNone;
      case carve::Found::kDamaged:
        error = "GlobalFSGET05";
        break;
      case carve::Found::kTooLargeForNode:
        error = "GlobalFSGET06";
        break;
    }
  }
  softOrSignal(nullptr, true, soft != 0, error);
  return Search::kError;
}

// A regular block from the thread's own sub-pool, refilled as it runs out.
// When no chunk can be had, the deferred releases of every sub-pool are
// done and the refill is tried once more (they may have emptied a chunk);
// then the other sub-pools' free space serves before the call fails: free
// storage that one sub-pool holds is never what makes another's caller run
// out of memory.
Search regularBlock(uint32_t own, uint16_t zone, uint32_t need, uint16_t soft, const Header& header, Byte** found) {
  Search s = globalFindBlock(own, zone, need, soft, header, found);
  // Refill until the search succeeds: other threads may take a fresh
  // chunk's space before this thread searches again, since the lock is
  // not held in between. A search that found damage or an oversized node
  // request ends the call at once: more chunks would not cure it.
  while (s == Search::kNone) {
    if (RefillZoneOrAfterDeferred(g_subPoolOwners[own], need, zone, nullptr) == 0) break;
    s = globalFindBlock(own, zone, need, soft, header, found);
  }
  for (uint32_t i = 1; s == Search::kNone && i < subPoolCount(); ++i)
    s = globalFindBlock((own + i) % subPoolCount(), zone, need, soft, header, found);
  return s;
}

}  // namespace

void* GlobalFSGET(uint32_t owner, uint32_t size, uint16_t type, uint16_t zone, uint16_t soft) {
  if (owner == 0) {
    softOrSignal(nullptr, true, soft != 0, "GlobalFSGET00");
    return nullptr;
  }
  if (size > kLargestRequest) return noMemory(soft);
  if (zone >= kZoneCount) {
    softOrSignal(nullptr, true, soft != 0, "GlobalFSGET01");
    return nullptr;
  }
  if (zone < 2) {
    softOrSignal(nullptr, true, soft != 0, "GlobalFSGET03");
    return nullptr;
  }

  const uint32_t own = threadSubPool();
  const uint64_t need = requiredSize(size, kGlobalLayout, globalMinBlockSize(zone));
  const Header header{size, type, zone, owner, static_cast<uint16_t>(own)};
  Byte* b = nullptr;
  if (need > blockLimitOfClass(kZoneClass[zone])) {
    b = BigChunkAlloc(g_subPoolOwners[own], need, zone, header);
  } else if (regularBlock(own, zone, static_cast<uint32_t>(need), soft, header, &b) == Search::kError) {
    return nullptr;
  }
  if (b == nullptr) return noMemory(soft);
  void* body = bodyOf(b, kGlobalLayout);
  poison::handedOut(b, body, size);
  return body;
}

}  // namespace qdmm
