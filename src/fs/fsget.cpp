#include <atomic>

#include "config/setup.h"
#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "global/global_ops.h"
#include "global/global_pool.h"
#include "module/event_log.h"
#include "module/imports.h"
#include "pools/big_chunk.h"
#include "pools/chunk_assign.h"

namespace qdmm {

using namespace block;

namespace {

// FindBlock: the shared search, with FSGET's codes for what it finds wrong.
Byte* findBlock(QdHandle h, WorkspaceMemory* ws, uint16_t zone, uint32_t need) {
  const uint32_t nodeLimit = g_global.store.zones.zone[zone].minBlockSize;
  carve::FindResult r = carve::findBlock(ws->store, zone, need, nodeLimit);
  switch (r.status) {
    case carve::Found::kBlock:
      return r.block;
    case carve::Found::kNone:
      return nullptr;
    case carve::Found::kDamaged:
      softOrSignal(h, ws, ws->softFailure != 0, "FSGET05");
      return nullptr;
    case carve::Found::kTooLargeForNode:
      softOrSignal(h, ws, ws->softFailure != 0, "FSGET06");
      return nullptr;
  }
  return nullptr;
}

}  // namespace

void fsNoMemory(QdHandle h) {
  signalRoutedNoMemory(h, isGlobalHandle(h) ? nullptr : workspaceOf(h), QD_NOMEMORY_FS);
}

void* fsGet(QdHandle h, uint32_t n, uint16_t type, uint16_t zone) {
  if (isGlobalHandle(h)) return GlobalFSGET(ownerIdOf(h), n, type, zone, 0);
  WorkspaceMemory* ws = workspaceOf(h);
  if (n > kLargestRequest) fsNoMemory(h);
  if (zone >= kZoneCount) {
    softOrSignal(h, ws, ws->softFailure != 0, "FSGET01");
    return nullptr;
  }

  Byte* header = nullptr;  // the 8 header bytes: block + 8, or zone-zero storage
  if (zone == 0) {
    auto bytes = static_cast<uint32_t>(roundUp(uint64_t{n} + 8, kGranule));
    header = static_cast<Byte*>(zoneZeroStorage()->allocateBlock(h, bytes, type));
  } else if (zone == 1) {
    softOrSignal(h, ws, ws->softFailure != 0, "FSGET03");
    return nullptr;
  } else {
    const ZoneEntry& z = ws->store.zones.zone[zone];
    const uint64_t need = requiredSize(n, kWorkspaceLayout, z.minBlockSize);
    Byte* b;
    if (need > blockLimitOf(g_settings.chunkSize[z.chunkClass])) {
      b = BigChunkAlloc(h, need, zone, NewBlockHeader{n, type, zone, 0});
    } else {
      const auto d = static_cast<uint32_t>(need);
      b = findBlock(h, ws, zone, d);
      if (b == nullptr && RefillZone(h, d, zone) != 0) b = findBlock(h, ws, zone, d);
    }
    if (b != nullptr) header = b + kLinkOffset;
  }

  if (header == nullptr) {
    if (type == QD_TYPE_NO_SIGNAL) return nullptr;
    if (ws->softFailure != 0) {
      logEvent("FSGONE");
      return nullptr;
    }
    fsNoMemory(h);
  }

  store<uint32_t>(header, n);
  store<uint16_t>(header + 4, type);
  store<uint16_t>(header + 6, zone);
  if (g_perfCounting != 0) std::atomic_ref<uint64_t>(ws->fsgetCount).fetch_add(1, std::memory_order_relaxed);
  return header + 8;
}

}  // namespace qdmm
