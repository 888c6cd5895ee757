// Read-only views of pool and block state for the pool and release tests:
// free-list members in list order, descriptor lists, a snapshot of an
// owner's free storage to show that a refused call changed nothing, and a
// helper that runs a call expected to signal and hands back the signal.
// Includes the module fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "block/block.h"
#include "config/settings.h"
#include "fs/owner_of.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "pools/chunk_descriptor.h"
#include "pools/common_pool.h"
#include "qdhost/signal.h"
#include "qdos/qdos.h"
#include "store/free_store.h"

#include "support/module_fixture.h"

namespace qdmm::test {

using block::Byte;

inline FreeStore& storeOf(QdHandle h) { return *ownerOf(h).store; }
// The block start of a body pointer handed out for h.
inline Byte* blockOf(QdHandle h, void* body) { return block::blockOfBody(body, layoutOf(h)); }
inline void* bodyOf(QdHandle h, Byte* b) { return block::bodyOf(b, layoutOf(h)); }

// Members of free list cls in list order, from the listHead along the next
// links (the listHead itself not included).
inline std::vector<Byte*> members(FreeStore& s, int cls) {
  std::vector<Byte*> out;
  Byte* head = freelist::head(s, cls);
  for (Byte* m = block::nextMember(head); m != head && out.size() < 100000; m = block::nextMember(m))
    out.push_back(m);
  return out;
}

// Descriptors of a list in list order from its head; a damaged list ends
// where its links stop agreeing.
inline std::vector<ChunkDescriptor*> descriptors(ChunkDescriptor* head) {
  std::vector<ChunkDescriptor*> out;
  chunklist::forEach(head, [&](ChunkDescriptor* d) { out.push_back(d); });
  return out;
}

inline std::vector<std::byte*> poolBases(int cls) {
  std::vector<std::byte*> out;
  for (ChunkDescriptor* d : descriptors(g_pools.commonPool[cls])) out.push_back(d->base);
  return out;
}

// The owner's regular chunks of one class (big chunks left out).
inline std::vector<ChunkDescriptor*> regularChunks(FreeStore& s, int cls) {
  std::vector<ChunkDescriptor*> out;
  for (ChunkDescriptor* d : descriptors(s.chunks))
    if (d->chunkClass == cls && d->size == g_settings.chunkSize[cls]) out.push_back(d);
  return out;
}

inline bool listed(ChunkDescriptor* head, const ChunkDescriptor* d) {
  for (ChunkDescriptor* x : descriptors(head))
    if (x == d) return true;
  return false;
}

// What a refused call must leave as it was: every free list in order with
// each member's size and tags, the rovers, the owner's chunk list, the
// common pools' counts and the memory held from the OS.
struct StoreSnapshot {
  struct Member {
    Byte* at;
    uint64_t tags;  // both head words
    bool operator==(const Member&) const = default;
  };
  std::vector<Member> lists[kClassCount];
  Byte* rover[kClassCount];
  std::vector<ChunkDescriptor*> chunks;
  uint32_t freeChunks[kClassCount];
  uint64_t liveChunks;

  static StoreSnapshot of(FreeStore& s) {
    StoreSnapshot snap{};
    for (int cls = 0; cls < kClassCount; ++cls) {
      for (Byte* m : members(s, cls)) snap.lists[cls].push_back({m, block::load<uint64_t>(m)});
      snap.rover[cls] = s.rover[cls];
      snap.freeChunks[cls] = freeChunksOf(cls);
    }
    snap.chunks = descriptors(s.chunks);
    snap.liveChunks = qdosLiveChunks();
    return snap;
  }
  bool operator==(const StoreSnapshot& o) const {
    for (int cls = 0; cls < kClassCount; ++cls)
      if (lists[cls] != o.lists[cls] || rover[cls] != o.rover[cls] || freeChunks[cls] != o.freeChunks[cls])
        return false;
    return chunks == o.chunks && liveChunks == o.liveChunks;
  }
};

// Runs call, which must end with a host signal; the signal, or nullopt (with
// a test failure) when the call returned.
inline std::optional<qdhost::Signal> signalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const qdhost::Signal& s) {
    return s;
  }
  ADD_FAILURE() << "the call returned without a signal";
  return std::nullopt;
}

}  // namespace qdmm::test
