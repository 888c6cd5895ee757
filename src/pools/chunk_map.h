// The chunk map: which chunk of the module, if any, holds an address. Every
// chunk the module holds (regular or big, in a common pool, a workspace or
// the global pool, or staged for a resize of its class) is in the map from
// the moment its descriptor exists until its memory goes back to the OS, so
// a release can tell whose memory a pointer is before it reads the block.
//
// Layout. Addresses have 48 bits. The top 18 bits index `leaf` (a static
// table, committed only where touched); a leaf, made on demand, has one Slot
// for each 4 KiB of its GiB. Chunks are 16-byte aligned but not aligned to a
// slot, so a slot may overlap two chunks (the end of one, the start of the
// next); it then says where in the slot the upper one's part begins:
//
//   Slot.lower:  bits 0..47  descriptor of the chunk in [0, boundary)
//                bits 48..60 boundary, 0..4096 (offset within the slot)
//   Slot.upper:  descriptor of the chunk in [boundary, 4096)
//
// A chunk of 4 KiB or more never shares a slot with more than one other, so
// a lookup is two dependent loads (the leaf pointer, the slot) and then the
// descriptor the caller reads anyway. Only chunk sizes under 4 KiB can put
// three chunks in one slot; such a slot turns, for good, into a granule
// table (bit 0 of lower set): one descriptor per 16 bytes, which no two
// chunks share, since every chunk starts 16-aligned and at least 16 bytes
// after the one before it (the OS layer's header). That lookup takes a
// third load.
//
// Concurrency. Writers hold chunkMapLock (pools/locks.h, the last rank). A
// reader takes no lock. A chunk whose blocks a thread may hold was entered
// before any of them was handed out (the hand-out goes through a lock taken
// after the entry), and while it stays, its slot entries and each slot's
// boundary do not change: a boundary is set only when its slot goes from
// empty to one chunk, and a slot that turns into a granule table has its
// table filled before it is published. So a reader that looks up an address
// of a live chunk finds it, whatever other chunks come and go meanwhile.
// Tables are never freed while the module lives (clear, at tear-down). A
// resize holds the lock across the OS's reallocation.
//
// Memory: 2 MiB of static table (virtual; 8 bytes committed per GiB of
// address space that holds a chunk, in 4 KiB pages), a 4 MiB leaf (virtual)
// per GiB of address space that holds a chunk, of which 16 bytes per 4 KiB
// of chunk memory are committed, and 2 KiB per slot that ever held three
// chunks, from 256 KiB table blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "pools/chunk_descriptor.h"

namespace qdmm::chunkmap {

constexpr unsigned kAddressBits = 48;
constexpr unsigned kSlotShift = 12;  // 4 KiB of address space per slot
constexpr unsigned kLeafBits = 18;   // slots per leaf: one GiB of address space
constexpr unsigned kTopBits = kAddressBits - kSlotShift - kLeafBits;
constexpr uint32_t kSlotBytes = 1u << kSlotShift;
constexpr unsigned kGranuleShift = 4;  // a granule table's entry covers 16 bytes
constexpr uint32_t kGranulesPerSlot = kSlotBytes >> kGranuleShift;

constexpr uint64_t kPointerMask = (uint64_t{1} << kAddressBits) - 1;
constexpr uint64_t kGranuleTableTag = 1;  // in lower: the slot is a granule table
constexpr unsigned kBoundaryShift = kAddressBits;

struct Slot {
  std::atomic<uint64_t> lower;
  std::atomic<const ChunkDescriptor*> upper;
};
static_assert(sizeof(Slot) == 16);

using GranuleTable = std::atomic<const ChunkDescriptor*>[kGranulesPerSlot];

struct Top {
  std::atomic<Slot*> leaf[1u << kTopBits];
};

extern Top g_top;

// The descriptor of the chunk whose memory [base, base + size) holds p, or
// null when no chunk of the module does. No lock; see above for when the
// answer can be trusted.
[[gnu::always_inline]] inline ChunkDescriptor* find(const void* p) {
  const auto a = reinterpret_cast<uint64_t>(p);
  // An address of 2^48 or more takes some leaf's slot, and fails the range
  // test at the end: every chunk ends at or below 2^48.
  const Slot* leaf = g_top.leaf[(a >> (kSlotShift + kLeafBits)) & ((uint64_t{1} << kTopBits) - 1)].load(
      std::memory_order_acquire);
  if (leaf == nullptr) [[unlikely]]
    return nullptr;
  const Slot& slot = leaf[(a >> kSlotShift) & ((uint64_t{1} << kLeafBits) - 1)];
  const uint64_t lower = slot.lower.load(std::memory_order_acquire);
  const ChunkDescriptor* d;
  if ((lower & kGranuleTableTag) != 0) [[unlikely]] {
    const auto* table = reinterpret_cast<const GranuleTable*>(lower & kPointerMask & ~kGranuleTableTag);
    d = (*table)[(a & (kSlotBytes - 1)) >> kGranuleShift].load(std::memory_order_acquire);
  } else if ((a & (kSlotBytes - 1)) < (lower >> kBoundaryShift)) {
    d = reinterpret_cast<const ChunkDescriptor*>(lower & kPointerMask);
  } else {
    d = slot.upper.load(std::memory_order_acquire);
  }
  if (d == nullptr || a - reinterpret_cast<uint64_t>(d->base) >= d->size) return nullptr;
  return const_cast<ChunkDescriptor*>(d);
}

// Whether some chunk of the module overlaps the slot of address a (below
// 2^48), at a's granule when the slot is a granule table: a's page is mapped
// while that chunk lives.
[[gnu::always_inline]] inline bool occupied(uint64_t a) {
  const Slot* leaf = g_top.leaf[a >> (kSlotShift + kLeafBits)].load(std::memory_order_acquire);
  if (leaf == nullptr) [[unlikely]]
    return false;
  const Slot& slot = leaf[(a >> kSlotShift) & ((uint64_t{1} << kLeafBits) - 1)];
  const uint64_t lower = slot.lower.load(std::memory_order_acquire);
  if ((lower & kGranuleTableTag) != 0) [[unlikely]] {
    // A table stays when its chunks leave: its entry for a tells.
    const auto* table = reinterpret_cast<const GranuleTable*>(lower & kPointerMask & ~kGranuleTableTag);
    return (*table)[(a & (kSlotBytes - 1)) >> kGranuleShift].load(std::memory_order_acquire) != nullptr;
  }
  // A lower chunk, or a boundary that an upper chunk set.
  return lower != 0 || slot.upper.load(std::memory_order_relaxed) != nullptr;
}

// Whether the bytes [p, p + bytes) (0 < bytes <= 4096) may be read: chunks
// of the module overlap the slots of their first and last byte, so their
// pages are mapped while those chunks live. Cheaper than find (no
// descriptor read, no call): what a list link is bounded by before it is
// followed, since the link's target must then also point back, which no
// byte outside a member does by chance.
[[gnu::always_inline]] inline bool readable(const void* p, uint32_t bytes) {
  const auto a = reinterpret_cast<uint64_t>(p);
  const uint64_t last = a + bytes - 1;
  if ((last >> kAddressBits) != 0 || last < a) [[unlikely]]
    return false;
  if (!occupied(a)) [[unlikely]]
    return false;
  return ((a ^ last) >> kSlotShift) == 0 || occupied(last);
}

// Whether [p, p + bytes) lies wholly inside one chunk of the module.
inline bool holdsRange(const void* p, uint64_t bytes) {
  const ChunkDescriptor* d = find(p);
  return d != nullptr && bytes <= d->size - static_cast<uint64_t>(static_cast<const std::byte*>(p) - d->base);
}

// Enters d's memory, d->base for d->size bytes (size > 0). False, with
// nothing entered, when the OS refuses the table memory the entry needs.
[[nodiscard]] bool add(const ChunkDescriptor* d);

// Takes d's memory out (d->base and d->size as they were entered), before
// the memory goes back to the OS or moves.
void remove(const ChunkDescriptor* d);

// Resizes chunk d's memory to bytes through the OS (qdosChunkRealloc, which
// may move it) and its entries with it: d->base and d->size are the new
// ones. Null, with nothing changed, when the OS refuses the memory or the
// tables its new place could need (those are had first, so that memory that
// has moved always finds its entries made).
[[nodiscard]] std::byte* resize(ChunkDescriptor* d, uint32_t bytes);

// At tear-down, once every chunk is back with the OS: the tables go back
// too and the map is empty.
void clear();

// The table memory the map holds (mapped, not necessarily committed).
uint64_t tableBytes();

}  // namespace qdmm::chunkmap
