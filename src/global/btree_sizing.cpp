#include "global/btree_sizing.h"

#include "config/settings.h"
#include "global/global_pool.h"
#include "owner_chunks/chunk_assign.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "services/event_log.h"

namespace qdmm {

namespace {

constexpr const char* kAlreadySet = "FSBTREESIZE(): B-tree sizes are already set";
constexpr const char* kBeingSet = "FSBTREESIZE(): B-tree sizes are being set";

constexpr int16_t kBtreeClasses[] = {kLargeBtree, kSmallBtree};

// Moves the phase from kUnsized or kPublished to kBusy; answers the phase it
// found there, or kBusy/kSized when another thread is sizing or has sized.
BtreePhase claim() {
  BtreePhase seen = g_btreeSizing.phase.load(std::memory_order_acquire);
  while (seen == BtreePhase::kUnsized || seen == BtreePhase::kPublished) {
    if (g_btreeSizing.phase.compare_exchange_weak(seen, BtreePhase::kBusy, std::memory_order_acquire,
                                                  std::memory_order_acquire))
      return seen;
  }
  return seen;
}

uint16_t leave(BtreePhase phase, uint16_t answer) {
  g_btreeSizing.phase.store(phase, std::memory_order_release);
  return answer;
}

// The global pool's first chunks of zones 5 and 6; a zone already filled by
// an earlier, refused call is not filled twice.
uint16_t fillGlobalZones() {
  for (uint16_t zone : {5, 6}) {
    const auto bit = static_cast<uint8_t>(1u << (zone - 5));
    if ((g_btreeSizing.globalZonesFilled & bit) != 0) continue;
    if (AssignChunks(g_subPoolOwners[0], g_settings.initialSessionPool, zone) == 0)
      return leave(BtreePhase::kPublished, 1);
    g_btreeSizing.globalZonesFilled |= bit;
  }
  return leave(BtreePhase::kSized, 0);
}

}  // namespace

uint16_t FSBTREESIZE(uint32_t largeNodeSize, uint32_t smallNodeSize) {
  const BtreePhase from = claim();
  if (from == BtreePhase::kBusy || from == BtreePhase::kSized) {
    logEvent(from == BtreePhase::kBusy ? kBeingSet : kAlreadySet);
    return 1;
  }
  const uint64_t large = block::nodeBlockSize(largeNodeSize);
  const uint64_t small = block::nodeBlockSize(smallNodeSize);
  const NodeBlocks blocks{static_cast<uint32_t>(large), static_cast<uint32_t>(small)};

  if (from == BtreePhase::kPublished) {
    // The sizes are out, and chunks of them may be anywhere: only a call
    // with the same sizes may finish the refused filling.
    const NodeBlocks published = btreeNodeBlocks();
    if (large != published.large || small != published.small) {
      logEvent(kAlreadySet);
      return leave(BtreePhase::kPublished, 1);
    }
    return fillGlobalZones();
  }

  const uint64_t largeChunk = block::btreeChunkBytes(g_settings.largeBtreeNodes, large);
  const uint64_t smallChunk = block::btreeChunkBytes(g_settings.smallBtreeNodes, small);
  if (largeChunk > block::kMaxBlockSize || smallChunk > block::kMaxBlockSize) {
    logEvent("FSBTREESIZE(): B-tree chunk size too large");
    return leave(BtreePhase::kUnsized, 1);
  }
  const uint32_t chunkBytes[kClassCount] = {0, 0, static_cast<uint32_t>(largeChunk),
                                            static_cast<uint32_t>(smallChunk)};

  // The new pools are obtained off to the side, without any lock: a refusal
  // gives them back and leaves the module as it was, for another try.
  ChunkDescriptor* staged[kClassCount] = {};
  for (int16_t cls : kBtreeClasses) {
    if (OSAllocStaged(g_settings.initialCommonPool[cls], chunkBytes[cls], cls, staged[cls]) == 0) {
      for (int16_t c : kBtreeClasses) FreeStaged(staged[c]);
      return leave(BtreePhase::kUnsized, 1);
    }
  }
  // Publication, in an order every reader can live with: each pool and its
  // chunk size change together under the class lock (the node-count chunks
  // go back to the OS there), and only then the node block sizes, under
  // each sub-pool's globalPoolLock for the global pool's own searches. Until the node blocks
  // are out, no owner serves zones 5 and 6 from regular chunks; a workspace
  // that copies them is sure to see the new chunk sizes.
  for (int16_t cls : kBtreeClasses) ReplacePoolChunks(cls, staged[cls], chunkBytes[cls]);
  for (uint32_t i = 0; i < subPoolCount(); ++i) {
    GlobalPoolGuard lock(i);
    g_subPools[i].store.zones.zone[5].minBlockSize = blocks.large;
    g_subPools[i].store.zones.zone[6].minBlockSize = blocks.small;
  }
  {
    // Published under the first sub-pool's lock, as the single pool did.
    GlobalPoolGuard lock(0);
    publishNodeBlocks(blocks);
  }
  g_btreeSizing.globalZonesFilled = 0;
  return fillGlobalZones();
}

}  // namespace qdmm
