// The size census: beside a best-fit class's free list, how many members
// the list holds of each size, and a bitmap of the sizes it holds.
//
// The search of zones 2-4 takes "the smallest free size >= need; of those,
// the first member met after the rover". The census answers the first half
// at once (atLeast), so the walk that finds the member stops at the first
// member of that size instead of passing the whole list in search of a
// better fit; and when the rover itself is the only member of that size
// (the common case of a list whose searches split one large block again and
// again), no member is walked at all. The answer is the walk's own: the
// census changes no placement, not even a tie.
//
// Layout, one heap block per counted class:
//  - level0: one bit per size in granules, 0 .. limit / 32;
//  - level1: one bit per level-0 word that has a bit set;
//  - the member counts, in one of two forms:
//     - slots: an open-addressing table (linear probing, backward-shift
//       removal) from a size in granules to its member count;
//     - counts: one count per size in granules, 0 .. limit / 32, where they
//       take no more memory than the table would (4 bytes per size against
//       8 per slot) or at most 1/64 of the class's chunk bytes. A change
//       then costs one increment or decrement, where the table probes, and
//       inserts or removes a slot whenever a size comes or goes (the large
//       block that every split reshapes changes its size on each one).
//
// The table's bound. The members of one size are counted in one slot, so the
// table holds one slot per distinct free size. Free blocks never overlap, so
// k distinct sizes (each a multiple of 32) take at least 32 * (1 + ... + k)
// = 16 k (k + 1) bytes of the class's chunks: a class with B chunk bytes has
// at most sqrt(B / 16) distinct free sizes. The table is sized for twice
// that when the census is made and whenever a chunk of the class arrives
// (fit), never on a release or a resize. A table that would still run more
// than half full (only a damaged heap gets there) answers false from add and
// the class drops its census.
//
// Side storage per counted class: 8 * (ceil(G / 64) + ceil(G / 4096)) bytes
// of bitmap for G = limit / 32 + 1 granule sizes, and 8 bytes per table
// slot, at most 2 * (sqrt(B / 16) + 1) rounded up to a power of two (at
// least 16), or 4 * G bytes of counts as above: for one 256 KiB chunk
// 1,056 + 4,096 bytes (2.0 %), for 8 of them 1,056 + 8,192 bytes (0.4 %),
// from 9 on 1,056 + 32,776 bytes of counts (1.4 %; 0.8 % at 16, 0.2 % at
// 64). A class's counts only ever change from the table to the array, as
// its chunk bytes grow (fit).
//
// Bins. While the class keeps its size index (store/size_index.h), the census
// also holds, beside each count, the root of the index's tree of the members
// of that size (roots: parallel to the table's slots, or one per size beside
// the counts), so that the index descends a tree of one size only. A root is
// set for a size before its count: the member is attached while the list
// changes and counted after it, so binOf may make a slot whose count is still
// 0; the add that follows counts it. 8 bytes per slot or per size, only for a
// class that keeps its index: with the counts at most 1/32 of the class's
// chunk bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "block/block.h"

namespace qdmm {
struct FreeStore;
}

namespace qdmm::census {

struct Slot {
  uint32_t granules;  // the size / 32; 0 = empty (no block is smaller than 32 bytes)
  uint32_t members;
};

struct Census {
  uint64_t* level0;     // null: the class counts nothing
  uint64_t* level1;
  union {
    Slot* slots;        // the table, while capacity is not 0
    uint32_t* counts;   // the count of each size in granules, while capacity is 0
  };
  uint32_t sizes;       // granule sizes counted: 0 .. sizes - 1
  uint32_t words0;
  uint32_t words1;
  uint32_t capacity;    // slots: a power of two; 0: the class keeps counts
  uint32_t shift;       // 32 - log2(capacity), for the hash
  uint32_t distinct;    // distinct sizes counted (with the table: slots in use)
  uint64_t chunkBytes;  // the class's regular chunk bytes, which bound the distinct sizes
  block::Byte** roots;  // the bins' tree roots, parallel to slots or counts; null: no bins
};

// Makes an empty census for a class whose blocks are at most limit bytes and
// whose regular chunks hold chunkBytes; false, with nothing allocated, when
// the memory cannot be had.
bool make(Census& c, uint32_t limit, uint64_t chunkBytes);
void destroy(Census& c);
// The class now holds chunkBytes: the table grows to its bound for them if
// it must. False, with the census as it was, when the memory cannot be had.
bool fit(Census& c, uint64_t chunkBytes);
// The heap bytes a census holds.
uint64_t bytes(const Census& c);

// Gives the census its bins, every root null; false, with nothing allocated,
// when the memory cannot be had. dropRoots forgets every root and frees them.
bool makeRoots(Census& c);
void dropRoots(Census& c);
// What make and fit allocate for a class of that limit and chunk bytes.
uint64_t bytesFor(uint32_t limit, uint64_t chunkBytes);

namespace detail {
inline uint32_t home(const Census& c, uint32_t g) { return (g * 0x9E3779B1u) >> c.shift; }
inline void mark(Census& c, uint32_t g) {
  uint64_t& w = c.level0[g >> 6];
  if (w == 0) c.level1[g >> 12] |= uint64_t{1} << ((g >> 6) & 63);
  w |= uint64_t{1} << (g & 63);
}
inline void unmark(Census& c, uint32_t g) {
  uint64_t& w = c.level0[g >> 6];
  w &= ~(uint64_t{1} << (g & 63));
  if (w == 0) c.level1[g >> 12] &= ~(uint64_t{1} << ((g >> 6) & 63));
}
// A size that came or went, in the bitmap and in the count of distinct sizes.
inline void markNew(Census& c, uint32_t g) {
  ++c.distinct;
  mark(c, g);
}
inline void unmarkGone(Census& c, uint32_t g) {
  --c.distinct;
  unmark(c, g);
}
bool insertSlot(Census& c, uint32_t g);
void removeSlot(Census& c, uint32_t at);
}  // namespace detail

// Whether the census keeps its counts in the array rather than the table.
inline bool keepsCounts(const Census& c) { return c.capacity == 0; }

// The members of size bytes.
inline uint32_t countOf(const Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  if (keepsCounts(c)) return g < c.sizes ? c.counts[g] : 0;
  for (uint32_t i = detail::home(c, g);; i = (i + 1) & (c.capacity - 1)) {
    if (c.slots[i].granules == g) return c.slots[i].members;
    if (c.slots[i].granules == 0) return 0;
  }
}

namespace detail {
// add and remove below, in each form; their callers know the form.
inline bool addCounted(Census& c, uint32_t g) {
  if (g == 0 || g >= c.sizes) [[unlikely]]
    return false;
  if (c.counts[g]++ == 0) markNew(c, g);
  return true;
}
inline bool removeCounted(Census& c, uint32_t g) {
  if (g >= c.sizes || c.counts[g] == 0) [[unlikely]]
    return false;
  if (--c.counts[g] == 0) unmarkGone(c, g);
  return true;
}
[[gnu::always_inline]] inline bool addSlotted(Census& c, uint32_t g) {
  for (uint32_t i = home(c, g);; i = (i + 1) & (c.capacity - 1)) {
    if (c.slots[i].granules == g) {
      // A slot binOf made for a member not yet counted has no members.
      if (c.slots[i].members++ == 0) markNew(c, g);
      return true;
    }
    if (c.slots[i].granules == 0) return insertSlot(c, g);
  }
}
[[gnu::always_inline]] inline bool removeSlotted(Census& c, uint32_t g) {
  for (uint32_t i = home(c, g);; i = (i + 1) & (c.capacity - 1)) {
    if (c.slots[i].granules == g) {
      if (--c.slots[i].members != 0) return true;
      // A bin whose tree already holds the member that takes the place of
      // the one that left (the same size out and in, in one change) stays,
      // uncounted until the add that follows.
      if (c.roots != nullptr && c.roots[i] != nullptr) unmarkGone(c, g);
      else removeSlot(c, i);
      return true;
    }
    if (c.slots[i].granules == 0) return false;
  }
}
template <bool kCounted>
[[gnu::always_inline]] inline bool changeIn(Census& c, uint32_t gone, uint32_t alsoGone, uint32_t came) {
  constexpr auto remove = kCounted ? removeCounted : removeSlotted;
  constexpr auto add = kCounted ? addCounted : addSlotted;
  return (gone == 0 || remove(c, gone / block::kGranule)) && (alsoGone == 0 || remove(c, alsoGone / block::kGranule)) &&
         (came == 0 || add(c, came / block::kGranule));
}
}  // namespace detail

// A member of size bytes joined the list. False when the table is past its
// bound (damage): the census is then no longer sound and must be dropped.
[[nodiscard]] inline bool add(Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  return keepsCounts(c) ? detail::addCounted(c, g) : detail::addSlotted(c, g);
}

// A member of size bytes left the list. False when the census has no such
// member (damage).
[[nodiscard]] inline bool remove(Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  return keepsCounts(c) ? detail::removeCounted(c, g) : detail::removeSlotted(c, g);
}

// One list change: the sizes of the members that left (0: none), then the
// size of the one that came, as remove and add, the form looked at once.
// False when one of them is refused (damage).
[[nodiscard]] [[gnu::always_inline]] inline bool change(Census& c, uint32_t gone, uint32_t alsoGone,
                                                         uint32_t came) {
  return keepsCounts(c) ? detail::changeIn<true>(c, gone, alsoGone, came)
                        : detail::changeIn<false>(c, gone, alsoGone, came);
}

// The bin of size bytes: where its tree's root is kept. binRoot only looks
// (null: no bin, or an empty one). binOf makes the bin when there is none,
// a slot of no members in the table; null when the size is outside the
// class's range or the table is at its bound (only damage gets there). Only
// while the census has its roots.
inline block::Byte* binRoot(const Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  if (keepsCounts(c)) return g < c.sizes ? c.roots[g] : nullptr;
  for (uint32_t i = detail::home(c, g);; i = (i + 1) & (c.capacity - 1)) {
    if (c.slots[i].granules == g) return c.roots[i];
    if (c.slots[i].granules == 0) return nullptr;
  }
}
inline block::Byte** binOf(Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  if (g == 0 || g >= c.sizes) [[unlikely]]
    return nullptr;
  if (keepsCounts(c)) return &c.roots[g];
  for (uint32_t i = detail::home(c, g);; i = (i + 1) & (c.capacity - 1)) {
    if (c.slots[i].granules == g) return &c.roots[i];
    if (c.slots[i].granules == 0) {
      if (2 * (c.distinct + 1) > c.capacity) [[unlikely]]
        return nullptr;
      c.slots[i] = {g, 0};
      return &c.roots[i];
    }
  }
}
// Whether binOf would answer a bin for size bytes: what a change checks
// before it writes anything.
inline bool hasBinFor(const Census& c, uint32_t size) {
  const uint32_t g = size / block::kGranule;
  if (g == 0 || g >= c.sizes) return false;
  return keepsCounts(c) || countOf(c, size) != 0 || 2 * (c.distinct + 1) <= c.capacity;
}

// The smallest size of at least need bytes that the list holds; 0 when it
// holds none.
inline uint32_t atLeast(const Census& c, uint32_t need) {
  const uint32_t g = (need + block::kGranule - 1) / block::kGranule;
  if (g >= c.sizes) return 0;
  uint32_t w = g >> 6;
  const uint64_t here = c.level0[w] & (~uint64_t{0} << (g & 63));
  if (here != 0) return (w * 64 + static_cast<uint32_t>(std::countr_zero(here))) * block::kGranule;
  if (++w >= c.words0) return 0;
  uint32_t v = w >> 6;
  uint64_t above = c.level1[v] & (~uint64_t{0} << (w & 63));
  while (above == 0) {
    if (++v >= c.words1) return 0;
    above = c.level1[v];
  }
  w = v * 64 + static_cast<uint32_t>(std::countr_zero(above));
  return (w * 64 + static_cast<uint32_t>(std::countr_zero(c.level0[w]))) * block::kGranule;
}

// "" when the census holds exactly the list's members of class cls, by
// size, and its bitmaps mark exactly the sizes it counts; else the first
// disagreement.
std::string verify(const Census& c, FreeStore& s, int cls);

}  // namespace qdmm::census
