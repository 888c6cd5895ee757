#include "diag/leak_report.h"

#include <algorithm>
#include <cstring>

#include "block/block_walk.h"
#include "config/settings.h"
#include "fs/workspace_memory.h"
#include "global/global_pool.h"
#include "pools/chunk_descriptor.h"
#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

namespace {

using namespace block;

// The blocks of one owner module and type.
struct Kind {
  uint32_t owner;
  uint16_t type;
  uint32_t blocks;
  uint64_t bytes;
};

// Counts per (owner, type) without allocating: tear-down must not need
// memory to say what it frees. Kinds past the table's room are counted
// together as "other" (owner and type unknown), and still in the totals.
class Tally {
 public:
  void add(uint32_t owner, uint16_t type, uint32_t bytes) {
    ++blocks_;
    bytes_ += bytes;
    for (int i = 0; i < used_; ++i)
      if (kinds_[i].owner == owner && kinds_[i].type == type) {
        ++kinds_[i].blocks;
        kinds_[i].bytes += bytes;
        return;
      }
    if (used_ < kRoom) {
      kinds_[used_++] = Kind{owner, type, 1, bytes};
      return;
    }
    ++other_.blocks;
    other_.bytes += bytes;
  }

  // Every block of the chunks of the list at head (null: none) that is in
  // use, with ownerOf(b) as its owner.
  template <class OwnerOf>
  void addChunks(ChunkDescriptor* head, OwnerOf ownerOf) {
    if (head == nullptr) return;
    chunklist::forEach(head, [&](const ChunkDescriptor* d) {
      auto inUse = [&](Byte* b, uint32_t, bool free) {
        if (!free) add(ownerOf(b), type(b), requestedSize(b));
      };
      if (d->big) {
        forBigBlock(d->base, d->size, inUse);
      } else {
        forEachBlock(d->base, d->size, inUse);
      }
    });
  }

  bool empty() const { return blocks_ == 0; }
  uint32_t blocks() const { return blocks_; }
  unsigned long long bytes() const { return bytes_; }

  // The kinds in owner, then type order.
  template <class Line>
  void forEachKind(Line line) {
    std::sort(kinds_, kinds_ + used_, [](const Kind& a, const Kind& b) {
      return a.owner != b.owner ? a.owner < b.owner : a.type < b.type;
    });
    for (int i = 0; i < used_; ++i) line(kinds_[i]);
  }
  const Kind& other() const { return other_; }

 private:
  static constexpr int kRoom = 128;
  Kind kinds_[kRoom];
  int used_ = 0;
  Kind other_{0, 0, 0, 0};
  uint32_t blocks_ = 0;
  unsigned long long bytes_ = 0;
};

void otherLine(const Kind& other) {
  if (other.blocks != 0)
    logEventf("  other owners and types: %u blocks, %llu bytes", other.blocks,
              static_cast<unsigned long long>(other.bytes));
}

}  // namespace

void reportWorkspaceLeaks(const WorkspaceMemory* ws) {
  if (g_settings.leakReport == 0) return;
  Tally t;
  t.addChunks(ws->store.chunks, [](const Byte*) { return uint32_t{0}; });
  if (t.empty()) return;
  logEventf("Leak report for workspace 0X%X: %u blocks, %llu bytes still allocated", ws->header.ownerId, t.blocks(),
            t.bytes());
  t.forEachKind([](const Kind& k) {
    logEventf("  type %u: %u blocks, %llu bytes", k.type, k.blocks, static_cast<unsigned long long>(k.bytes));
  });
  otherLine(t.other());
}

void reportGlobalLeaks() {
  if (g_settings.leakReport == 0) return;
  Tally t;
  for (uint32_t i = 0; i < subPoolCount(); ++i) t.addChunks(g_subPools[i].store.chunks, [](const Byte* b) { return owner(b); });
  if (t.empty()) return;
  logEventf("Leak report for the global pool: %u blocks, %llu bytes still allocated", t.blocks(), t.bytes());
  t.forEachKind([](const Kind& k) {
    // The name the module directory gives, terminated within its buffer
    // whatever the directory leaves there.
    char name[32];
    std::memset(name, 0, sizeof name);
    moduleDirectory()->moduleName(k.owner, name, sizeof name);
    name[sizeof name - 1] = '\0';
    logEventf("  owner %s (0X%X), type %u: %u blocks, %llu bytes", name, k.owner, k.type, k.blocks,
              static_cast<unsigned long long>(k.bytes));
  });
  otherLine(t.other());
}

}  // namespace qdmm
