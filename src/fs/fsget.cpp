#include <atomic>

#include "block/block_poison.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "global/btree_sizing.h"
#include "global/deferred_release.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "owner_chunks/big_chunk.h"
#include "owner_chunks/chunk_assign.h"
#include "services/event_log.h"
#include "services/imports.h"
#include "store/carve.h"

namespace qdmm {

using namespace block;

namespace {

// FSGET's answer for a search that did not hand out a block: its code for
// what the search found wrong (null in the soft mode), or null for nothing
// found.
[[gnu::cold]] [[gnu::noinline]] Byte* searchRefused(QdHandle h, WorkspaceMemory* ws, carve::Found status) {
  if (status == carve::Found::kDamaged) workspaceError(h, ws, "FSGET05");
  if (status == carve::Found::kTooLargeForNode) workspaceError(h, ws, "FSGET06");
  return nullptr;
}

// FindBlock: the shared search, with FSGET's codes for what it finds wrong.
[[gnu::always_inline]] inline Byte* findBlock(QdHandle h, WorkspaceMemory* ws, uint16_t zone, uint32_t need) {
  const uint32_t nodeLimit = globalMinBlockSize(zone);
  const carve::FindResult r = carve::findBlock({ws->store, &ws->index}, zone, need, nodeLimit);
  if (r.status == carve::Found::kBlock) [[likely]]
    return r.block;
  return searchRefused(h, ws, r.status);
}

// The first search found nothing: one refill, one more search. A refill
// that gets no chunk is tried once more after the global pool's deferred
// releases are done: a block another thread released there may have kept a
// chunk from its common pool.
[[gnu::noinline]] Byte* refillAndSearch(QdHandle h, WorkspaceMemory* ws, uint16_t zone, uint32_t need) {
  const Owner o = workspaceOwner(ws);
  if (RefillZoneOrAfterDeferred(o, need, zone, o.section) == 0) return nullptr;
  return findBlock(h, ws, zone, need);
}

// No block for the request: type 20 answers null quietly, the soft mode logs
// and answers null, anything else is the out-of-memory signal.
[[gnu::cold]] [[gnu::noinline]] void* noBlock(QdHandle h, const WorkspaceMemory* ws, uint16_t type) {
  if (type == QD_TYPE_NO_SIGNAL) return nullptr;
  if (ws->softFailure != 0) {
    logEvent("FSGONE");
    return nullptr;
  }
  fsNoMemory(h);
}

// Writes the header (requestedSize, type, zone) of block b and counts the
// call. A zone-0 block has no head tag: b is then 8 bytes before the header
// that zone-zero storage handed out.
inline void* finish(WorkspaceMemory* ws, Byte* b, uint32_t n, uint16_t type, uint16_t zone) {
  writeHeader(b, Header{n, type, zone, 0, 0}, kWorkspaceLayout);
  if (g_perfCounting != 0) {
    // Only the thread that serves the workspace writes the count, so a plain
    // load and store suffice; they stay atomic for the performance service,
    // which reads the count from another thread. A locked add here would
    // wait for every store before it, the block's tags among them.
    std::atomic_ref<uint64_t> count(ws->fsgetCount);
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  return bodyOf(b, kWorkspaceLayout);
}

// Zones 5 and 6 of a workspace set up before FSBTREESIZE: the node block
// sizes once they are out (and its chunks of the node counts' sizes back to
// the OS); until then they stay 0 and the search refuses every node request.
[[gnu::cold]] [[gnu::noinline]] void takeNodeBlocks(WorkspaceMemory* ws) { TakeNodeBlocks(workspaceOwner(ws)); }

// Every request that is not one of at most kLargestRequest bytes in zones
// 2..6, in FSGET's order of checks: the size first, then the zone.
[[gnu::cold]] [[gnu::noinline]] void* unusualRequest(QdHandle h, WorkspaceMemory* ws, uint32_t n, uint16_t type,
                                                     uint16_t zone) {
  if (n > kLargestRequest) fsNoMemory(h);
  if (zone >= kZoneCount) return workspaceError(h, ws, "FSGET01");
  if (zone == 1) return workspaceError(h, ws, "FSGET03");
  // Zone 0: the 8 header bytes are part of zone-zero storage's block.
  auto bytes = static_cast<uint32_t>(zoneZeroBytes(n));
  auto* header = static_cast<Byte*>(zoneZeroStorage()->allocateBlock(h, bytes, type));
  if (header == nullptr) return noBlock(h, ws, type);
  return finish(ws, blockOfZoneZeroHeader(header), n, type, zone);
}

// FSGET on a workspace: compiled into each caller, the entry above all.
[[gnu::always_inline]] inline void* getIn(QdHandle h, WorkspaceMemory* ws, uint32_t n, uint16_t type,
                                          uint16_t zone) {
  // One unsigned compare takes zones 0, 1 and 7 and above off the common path.
  if (n > kLargestRequest || static_cast<unsigned>(zone) - 2u >= kZoneCount - 2u) [[unlikely]]
    return unusualRequest(h, ws, n, type, zone);

  const ZoneEntry& z = ws->store.zones.zone[zone];
  // Only a B-tree zone's minimum can be 0 (every other one is at least 32).
  if (z.minBlockSize == 0) [[unlikely]]
    takeNodeBlocks(ws);
  const uint64_t need = requiredSize(n, kWorkspaceLayout, z.minBlockSize);
  Byte* b;
  if (need > blockLimitOfClass(z.chunkClass)) [[unlikely]] {
    b = BigChunkAlloc(workspaceOwner(ws), need, zone, Header{n, type, zone, 0, 0});
  } else {
    const auto d = static_cast<uint32_t>(need);
    b = findBlock(h, ws, zone, d);
    if (b == nullptr) [[unlikely]]
      b = refillAndSearch(h, ws, zone, d);
  }
  if (b == nullptr) [[unlikely]]
    return noBlock(h, ws, type);
  void* body = finish(ws, b, n, type, zone);
  poison::handedOut(b, body, n);
  return body;
}

}  // namespace

void fsNoMemory(QdHandle h) {
  signalRoutedNoMemory(h, directRoute(isGlobalHandle(h) ? nullptr : workspaceOf(h)), QD_NOMEMORY_FS);
}

// A handle that names nothing of ours has no free lists to take a block
// from: it is refused with FSGET's code for storage it cannot use.
void* FSGET(QdHandle h, uint32_t n, uint16_t type, uint16_t zone) {
  HandleSection section(h, "FSGET05");
  if (WorkspaceMemory* ws = section.workspace()) [[likely]]
    return getIn(h, ws, n, type, zone);
  return GlobalFSGET(ownerIdOf(h), n, type, zone, 0);
}

void* fsGet(QdHandle h, uint32_t n, uint16_t type, uint16_t zone) {
  if (isGlobalHandle(h)) return GlobalFSGET(ownerIdOf(h), n, type, zone, 0);
  return getIn(h, workspaceOf(h), n, type, zone);
}

}  // namespace qdmm
