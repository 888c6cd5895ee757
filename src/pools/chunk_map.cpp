#include "pools/chunk_map.h"

#include <algorithm>

#include "pools/locks.h"
#include "qdos/qdos.h"

namespace qdmm::chunkmap {

// Constant-initialised and zero: no load-time initialiser, and only the
// pages of it that a chunk's address reaches are ever committed.
constinit Top g_top{};

namespace {

constexpr uint64_t kLeafSlots = uint64_t{1} << kLeafBits;
constexpr uint64_t kLeafBytes = kLeafSlots * sizeof(Slot);

// Granule tables are cut from table blocks; a block's first table-sized
// part is its header, which chains the blocks for clear().
constexpr uint64_t kTableBlockBytes = 256 * 1024;
constexpr uint32_t kTablesPerBlock = kTableBlockBytes / sizeof(GranuleTable);
struct TableBlockHeader {
  TableBlockHeader* next;
};

// The most leaves a chunk's memory can reach (under 2^32 bytes, not aligned
// to a leaf's GiB: ceil(bytes / GiB) + 1), and the most granule tables its
// entry can need (its first and last slot).
constexpr uint32_t kMostLeavesOfOneChunk = 5;
constexpr uint32_t kMostTablesOfOneChunk = 2;

// Written under chunkMapLock only.
struct Writer {
  TableBlockHeader* blocks;  // newest first
  uint32_t usedInNewest;     // tables cut from the newest block, header included
  uint64_t leaves;           // leaves made
  uint64_t tableBlocks;      // table blocks made
  Slot* spare[kMostLeavesOfOneChunk];  // leaves made ahead for a resize, not yet in the top table
  uint32_t spareCount;
};
constinit Writer g_writer{};

struct Span {
  uint32_t lo, hi;  // offsets within the slot, lo < hi <= kSlotBytes
};

// The part of the memory [base, base + size) that lies in the slot starting
// at slotStart.
Span spanIn(uint64_t base, uint64_t size, uint64_t slotStart) {
  const uint64_t lo = std::max(base, slotStart);
  const uint64_t hi = std::min(base + size, slotStart + kSlotBytes);
  return {static_cast<uint32_t>(lo - slotStart), static_cast<uint32_t>(hi - slotStart)};
}
Span spanIn(const ChunkDescriptor* d, uint64_t slotStart) {
  return spanIn(reinterpret_cast<uint64_t>(d->base), d->size, slotStart);
}

const ChunkDescriptor* lowerOf(uint64_t word) { return reinterpret_cast<const ChunkDescriptor*>(word & kPointerMask); }
uint32_t boundaryOf(uint64_t word) { return static_cast<uint32_t>(word >> kBoundaryShift); }
uint64_t lowerWord(const ChunkDescriptor* d, uint32_t boundary) {
  return reinterpret_cast<uint64_t>(d) | (uint64_t{boundary} << kBoundaryShift);
}
GranuleTable* tableOf(uint64_t word) {
  return reinterpret_cast<GranuleTable*>(word & kPointerMask & ~kGranuleTableTag);
}

void fill(GranuleTable& t, Span s, const ChunkDescriptor* d) {
  for (uint32_t g = s.lo >> kGranuleShift; g <= (s.hi - 1) >> kGranuleShift; ++g) t[g].store(d, std::memory_order_relaxed);
}

void empty(GranuleTable& t, Span s, const ChunkDescriptor* d) {
  for (uint32_t g = s.lo >> kGranuleShift; g <= (s.hi - 1) >> kGranuleShift; ++g)
    if (t[g].load(std::memory_order_relaxed) == d) t[g].store(nullptr, std::memory_order_relaxed);
}

// Whether the newest table block has count tables left; else makes a new one.
bool haveTables(uint32_t count) {
  if (g_writer.blocks != nullptr && kTablesPerBlock - g_writer.usedInNewest >= count) return true;
  auto* block = static_cast<TableBlockHeader*>(qdosTableAlloc(kTableBlockBytes));
  if (block == nullptr) return false;
  block->next = g_writer.blocks;
  g_writer.blocks = block;
  g_writer.usedInNewest = 1;
  ++g_writer.tableBlocks;
  return true;
}

GranuleTable* newGranuleTable() {
  if (!haveTables(1)) return nullptr;
  auto* tables = reinterpret_cast<GranuleTable*>(g_writer.blocks);
  return &tables[g_writer.usedInNewest++];
}

Slot* newLeaf() {
  if (g_writer.spareCount > 0) return g_writer.spare[--g_writer.spareCount];
  auto* leaf = static_cast<Slot*>(qdosTableAlloc(kLeafBytes));
  if (leaf != nullptr) ++g_writer.leaves;
  return leaf;
}

// Makes ahead what entering any chunk of bytes could need, wherever it lies.
bool haveSpares(uint32_t bytes) {
  const uint32_t leaves = static_cast<uint32_t>((uint64_t{bytes} + kLeafSlots * kSlotBytes - 1) / (kLeafSlots * kSlotBytes)) + 1;
  while (g_writer.spareCount < leaves) {
    auto* leaf = static_cast<Slot*>(qdosTableAlloc(kLeafBytes));
    if (leaf == nullptr) return false;
    ++g_writer.leaves;
    g_writer.spare[g_writer.spareCount++] = leaf;
  }
  return haveTables(kMostTablesOfOneChunk);
}

Slot* leafFor(uint64_t slotIndex, bool make) {
  std::atomic<Slot*>& entry = g_top.leaf[slotIndex >> kLeafBits];
  Slot* leaf = entry.load(std::memory_order_relaxed);
  if (leaf != nullptr || !make) return leaf;
  leaf = newLeaf();
  if (leaf == nullptr) return nullptr;
  entry.store(leaf, std::memory_order_release);  // zero-filled: every slot empty
  return leaf;
}

Slot& slotAt(Slot* leaf, uint64_t slotIndex) { return leaf[slotIndex & (kLeafSlots - 1)]; }

// Enters d's part s of one slot. False when the slot needs a granule table
// and none can be had (nothing changed).
bool place(Slot& slot, uint64_t slotStart, const ChunkDescriptor* d, Span s) {
  const uint64_t word = slot.lower.load(std::memory_order_relaxed);
  if ((word & kGranuleTableTag) != 0) {
    fill(*tableOf(word), s, d);
    return true;
  }
  const ChunkDescriptor* lower = lowerOf(word);
  const ChunkDescriptor* upper = slot.upper.load(std::memory_order_relaxed);
  const uint32_t boundary = boundaryOf(word);
  if (lower == nullptr && upper == nullptr) {
    // The one moment a boundary is set: the slot was empty.
    if (s.lo == 0) {
      slot.lower.store(lowerWord(d, s.hi), std::memory_order_release);
    } else {
      slot.upper.store(d, std::memory_order_release);
      slot.lower.store(lowerWord(nullptr, s.lo), std::memory_order_release);
    }
    return true;
  }
  if (lower == nullptr && s.hi <= boundary) {
    slot.lower.store(lowerWord(d, boundary), std::memory_order_release);
    return true;
  }
  if (upper == nullptr && s.lo >= boundary) {
    slot.upper.store(d, std::memory_order_release);
    return true;
  }
  // A third chunk, or one on the wrong side of the boundary: the slot
  // becomes a granule table, filled before it is published.
  GranuleTable* table = newGranuleTable();
  if (table == nullptr) return false;
  if (lower != nullptr) fill(*table, spanIn(lower, slotStart), lower);
  if (upper != nullptr) fill(*table, spanIn(upper, slotStart), upper);
  fill(*table, s, d);
  slot.lower.store(reinterpret_cast<uint64_t>(table) | kGranuleTableTag, std::memory_order_release);
  return true;
}

void unplace(Slot& slot, const ChunkDescriptor* d, Span s) {
  const uint64_t word = slot.lower.load(std::memory_order_relaxed);
  if ((word & kGranuleTableTag) != 0) {
    empty(*tableOf(word), s, d);
    return;
  }
  const ChunkDescriptor* upper = slot.upper.load(std::memory_order_relaxed);
  if (lowerOf(word) == d) {
    // The boundary stays while the upper chunk does.
    slot.lower.store(upper != nullptr ? lowerWord(nullptr, boundaryOf(word)) : 0, std::memory_order_release);
  } else if (upper == d) {
    slot.upper.store(nullptr, std::memory_order_release);
    if (lowerOf(word) == nullptr) slot.lower.store(0, std::memory_order_release);
  }
}

uint64_t firstSlot(uint64_t base) { return base >> kSlotShift; }
uint64_t lastSlot(uint64_t base, uint64_t size) { return (base + size - 1) >> kSlotShift; }

// Takes d's entries out of the slots first..last (a range add entered).
void removeSlots(const ChunkDescriptor* d, uint64_t base, uint64_t size, uint64_t first, uint64_t last) {
  for (uint64_t i = first; i <= last; ++i) {
    Slot* leaf = leafFor(i, false);
    if (leaf == nullptr) continue;
    unplace(slotAt(leaf, i), d, spanIn(base, size, i << kSlotShift));
  }
}

bool addLocked(const ChunkDescriptor* d) {
  const auto base = reinterpret_cast<uint64_t>(d->base);
  if (d->size == 0 || base + d->size > (uint64_t{1} << kAddressBits)) return false;
  const uint64_t first = firstSlot(base);
  const uint64_t last = lastSlot(base, d->size);
  for (uint64_t i = first; i <= last; ++i) {
    Slot* leaf = leafFor(i, true);
    if (leaf == nullptr || !place(slotAt(leaf, i), i << kSlotShift, d, spanIn(d, i << kSlotShift))) {
      if (i > first) removeSlots(d, base, d->size, first, i - 1);
      return false;
    }
  }
  return true;
}

class MapLock {
 public:
  MapLock() : guard_(g_locks.chunkMapLock) {}

 private:
  MutexGuard guard_;
};

}  // namespace

bool add(const ChunkDescriptor* d) {
  MapLock lock;
  return addLocked(d);
}

void remove(const ChunkDescriptor* d) {
  MapLock lock;
  const auto base = reinterpret_cast<uint64_t>(d->base);
  removeSlots(d, base, d->size, firstSlot(base), lastSlot(base, d->size));
}

std::byte* resize(ChunkDescriptor* d, uint32_t bytes) {
  MapLock lock;
  if (!haveSpares(bytes)) return nullptr;
  auto* memory = static_cast<std::byte*>(qdosChunkRealloc(d->base, bytes));
  if (memory == nullptr) return nullptr;
  const auto old = reinterpret_cast<uint64_t>(d->base);
  removeSlots(d, old, d->size, firstSlot(old), lastSlot(old, d->size));
  d->base = memory;
  d->size = bytes;
  // Cannot fail: the spares cover every leaf and table the new place needs.
  const bool entered = addLocked(d);
  (void)entered;
  return memory;
}

void clear() {
  for (std::atomic<Slot*>& entry : g_top.leaf) {
    Slot* leaf = entry.load(std::memory_order_relaxed);
    if (leaf == nullptr) continue;
    entry.store(nullptr, std::memory_order_relaxed);
    qdosTableFree(leaf, kLeafBytes);
  }
  for (uint32_t i = 0; i < g_writer.spareCount; ++i) qdosTableFree(g_writer.spare[i], kLeafBytes);
  while (g_writer.blocks != nullptr) {
    TableBlockHeader* block = g_writer.blocks;
    g_writer.blocks = block->next;
    qdosTableFree(block, kTableBlockBytes);
  }
  g_writer = Writer{};
}

uint64_t tableBytes() {
  MapLock lock;
  return g_writer.leaves * kLeafBytes + g_writer.tableBlocks * kTableBlockBytes;
}

}  // namespace qdmm::chunkmap
