// Helpers shared by the allocator tests: the module started with FSBTREESIZE
// (100, 40), one workspace, one global owner, and small tools to shape free
// lists, read them back in search order, catch signals and drain pools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "block/block.h"
#include "config/settings.h"
#include "fs/owner_of.h"
#include "global/btree_sizing.h"
#include "owner_chunks/big_chunk.h"
#include "owner_chunks/chunk_assign.h"
#include "pools/chunk_descriptor.h"
#include "pools/common_pool.h"
#include "store/free_store.h"
#include "support/module_fixture.h"

namespace qdmm::test {

using block::Byte;

// Block sizes with the defaults and FSBTREESIZE(100, 40).
constexpr uint32_t kChunkLimit = 262144;     // Perm and Temp: 262,160 - 16
constexpr uint32_t kLargeNode = 160;         // zone 5 node block
constexpr uint32_t kSmallNode = 96;          // zone 6 node block
constexpr uint32_t kLargeLimit = 160000;     // 1000 nodes of 160
constexpr uint32_t kSmallLimit = 9600;       // 100 nodes of 96

inline uint32_t limitOfZone(uint16_t zone) {
  switch (zone) {
    case 5: return kLargeLimit;
    case 6: return kSmallLimit;
    default: return kChunkLimit;
  }
}

// One allocator seen through the free-storage interface: a workspace or the
// global pool (through a host global handle), with its block layout.
struct Side {
  const char* name;
  bool global;
  QdHandle h;
  FreeStore* store;
  block::Layout layout;
  uint32_t overhead;  // head tag + header + tail tag, written out: 24 or 32

  // The request that needs exactly blockSize bytes (blockSize >= overhead).
  uint32_t request(uint32_t blockSize) const { return blockSize - overhead; }
  Byte* blockOf(void* body) const { return block::blockOfBody(body, layout); }
  void* bodyOf(Byte* b) const { return block::bodyOf(b, layout); }
  uint32_t sizeOf(void* body) const { return block::blockSize(blockOf(body)); }
};

class AllocFixture : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    if (!started_) return;
    wsId_ = host().createWorkspace();
    ASSERT_NE(wsId_, qdhost::Host::kNoWorkspace);
    ws_ = host().workspaceHandle(wsId_);
    owner_ = host().addModule("Sql Engine");
    global_ = host().globalHandle(owner_);
  }

  Side workspaceSide() { return {"workspace", false, ws_, &memoryOf(ws_)->store, block::kWorkspaceLayout, 24}; }
  Side globalSide() { return {"global", true, global_, &g_subPools[0].store, block::kGlobalLayout, 32}; }
  Side side(bool global) { return global ? globalSide() : workspaceSide(); }

  // A block of exactly blockSize bytes from the side.
  void* getBlock(const Side& s, uint32_t blockSize, uint16_t zone = 3, uint16_t type = 7) {
    void* p = fs()->FSGET(s.h, s.request(blockSize), type, zone);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_EQ(s.sizeOf(p), blockSize);
    }
    return p;
  }

  // The members of a class's free list in the order a search meets them:
  // from the one after the rover round to the rover itself (listHead left
  // out), as block starts.
  static std::vector<Byte*> searchOrder(FreeStore& s, int cls) {
    std::vector<Byte*> order;
    Byte* head = freelist::head(s, cls);
    Byte* start = freelist::roverMember(s, cls);
    Byte* m = start;
    do {
      m = block::nextMember(m);
      if (m != head) order.push_back(m);
    } while (m != start && order.size() < 100000);
    return order;
  }
  static std::vector<uint32_t> sizes(const std::vector<Byte*>& blocks) {
    std::vector<uint32_t> out;
    for (Byte* b : blocks) out.push_back(block::blockSize(b));
    return out;
  }

  static std::vector<ChunkDescriptor*> chunksOf(ChunkDescriptor* head) {
    std::vector<ChunkDescriptor*> out;
    chunklist::forEach(head, [&](ChunkDescriptor* d) { out.push_back(d); });
    return out;
  }
  static size_t chunkCount(ChunkDescriptor* head) { return chunksOf(head).size(); }

  // Hands all but one chunk of a class's common pool to the global pool, so
  // that the next hand-out from it must go to the OS.
  static void drainPool(int cls, uint16_t zone) {
    uint32_t n = freeChunksOf(cls);
    if (n > 1) {
      ASSERT_EQ(AssignChunks(ownerOf(moduleGlobalHandle()), n - 1, zone), 1);
    }
    ASSERT_EQ(freeChunksOf(cls), 1u);
  }

  // Calls f and answers the signal it raised, or nothing (a test failure).
  static std::optional<qdhost::Signal> signalOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const qdhost::Signal& s) {
      return s;
    }
    ADD_FAILURE() << "no signal was raised";
    return std::nullopt;
  }

  // Event-log lines logged since mark.
  std::vector<std::string> eventsSince(size_t mark) {
    std::vector<std::string> all = host().events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  size_t eventMark() { return host().eventLog().size(); }

  static void stamp(void* body, uint32_t n, uint8_t seed) {
    auto* p = static_cast<uint8_t*>(body);
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  }
  static bool stamped(const void* body, uint32_t n, uint8_t seed) {
    auto* p = static_cast<const uint8_t*>(body);
    for (uint32_t i = 0; i < n; ++i)
      if (p[i] != static_cast<uint8_t>(seed + i * 7)) return false;
    return true;
  }

  uint32_t wsId_ = 0;
  QdHandle ws_ = nullptr;
  uint32_t owner_ = 0;
  QdHandle global_ = nullptr;
};

}  // namespace qdmm::test
