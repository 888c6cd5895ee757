// The size index's free 32-byte blocks. Such a block has no spare byte for
// tree fields (block/block.h), so each regular chunk of a class that keeps
// its index has a record beside it with one bit per 32 bytes of its blocks
// (a hierarchy of summary words above, up to a single word), and the class
// links the records that hold at least one set bit. The records of an
// owner's chunks sit in one array sorted by base address (the SizeIndex's),
// where a block finds its chunk's record by binary search.
//
// Everything a search or a list change runs per operation is inline here;
// making, reusing and freeing records, and the checker's view, are in
// small_blocks.cpp.
#pragma once

#include <bit>
#include <cstdint>

#include "block/block.h"

namespace qdmm::sizeindex {

using block::Byte;

// The one size kept beside the chunks rather than in the tree.
constexpr uint32_t kSmall = block::kMinBlock;
static_assert(kSmall + block::kGranule == block::kMinIndexNodeBlock, "every larger free block holds a tree node");

// The words beside one regular chunk of an owner.
struct ChunkRecord {
  Byte* base;             // the chunk's memory
  uint32_t size;          // its bytes (a regular chunk: the class's chunk size)
  int16_t cls;            // its class
  uint8_t levels;         // bitmap levels: level 0 has a bit per 32 bytes, the top one word
  uint8_t unused;
  uint32_t free32;        // free 32-byte blocks in the chunk (set bits of level 0)
  uint32_t levelStart[6]; // first word of each level in words[]
  ChunkRecord* next32;    // the class's records with free32 > 0, newest first
  ChunkRecord* prev32;
  // The bitmap levels, level 0 first, follow the record in its allocation.
  uint64_t* words() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* words() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};
static_assert(sizeof(ChunkRecord) % 8 == 0, "the bitmap words follow the record aligned");

namespace smallblocks {

// --- bits ----------------------------------------------------------------------

inline uint64_t* level(ChunkRecord* r, int l) { return r->words() + r->levelStart[l]; }
inline const uint64_t* level(const ChunkRecord* r, int l) { return r->words() + r->levelStart[l]; }

// The granule of b in its chunk: its bit in level 0.
inline uint64_t granuleOf(const ChunkRecord* r, const Byte* b) {
  return static_cast<uint64_t>(b - block::firstBlock(r->base)) / block::kGranule;
}

inline bool hasBit(const ChunkRecord* r, uint64_t k) { return ((level(r, 0)[k >> 6] >> (k & 63)) & 1) != 0; }

inline void setBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    const bool wasEmpty = w == 0;
    w |= uint64_t{1} << (k & 63);
    if (!wasEmpty) return;
    k >>= 6;
  }
}

inline void clearBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    w &= ~(uint64_t{1} << (k & 63));
    if (w != 0) return;
    k >>= 6;
  }
}

// The lowest set bit of level 0; the record has one.
inline uint64_t lowestBit(const ChunkRecord* r) {
  uint64_t k = 0;
  for (int l = r->levels - 1; l >= 0; --l) k = k * 64 + static_cast<uint64_t>(std::countr_zero(level(r, l)[k]));
  return k;
}

// The lowest-addressed free 32-byte block of the record's chunk; it has one.
inline Byte* lowestBlock(const ChunkRecord* r) {
  return block::firstBlock(r->base) + lowestBit(r) * block::kGranule;
}
// visit(b) for every free 32-byte block of the record's chunk, by address.
template <class Visit>
void forEachBlock(const ChunkRecord* r, Visit visit) {
  const uint64_t* bits = level(r, 0);
  const uint32_t words = r->levels > 1 ? r->levelStart[1] : 1;  // level 0's
  for (uint32_t w = 0; w < words; ++w)
    for (uint64_t set = bits[w]; set != 0; set &= set - 1)
      visit(block::firstBlock(r->base) + (uint64_t{w} * 64 + static_cast<uint64_t>(std::countr_zero(set))) * block::kGranule);
}

// --- the class's records with a set bit ------------------------------------------
//
// first is the class's head of that list (null when none has a bit).

inline void link(ChunkRecord*& first, ChunkRecord* r) {
  r->prev32 = nullptr;
  r->next32 = first;
  if (first != nullptr) first->prev32 = r;
  first = r;
}

inline void unlink(ChunkRecord*& first, ChunkRecord* r) {
  if (r->prev32 != nullptr) r->prev32->next32 = r->next32;
  else first = r->next32;
  if (r->next32 != nullptr) r->next32->prev32 = r->prev32;
  r->next32 = r->prev32 = nullptr;
}

// b, a free 32-byte block of r's chunk, is marked, and r linked with its first.
inline void add(ChunkRecord*& first, ChunkRecord* r, const Byte* b) {
  setBit(r, granuleOf(r, b));
  if (r->free32++ == 0) link(first, r);
}

// b's mark is cleared, and r unlinked with its last.
inline void remove(ChunkRecord*& first, ChunkRecord* r, const Byte* b) {
  clearBit(r, granuleOf(r, b));
  if (--r->free32 == 0) unlink(first, r);
}

// --- the records by address ------------------------------------------------------

// The index of the first of count records (sorted by base) whose base is above p.
inline uint32_t upperIndex(ChunkRecord* const* records, uint32_t count, const Byte* p) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (records[mid]->base <= p) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The record of the chunk that holds b, or null.
inline ChunkRecord* recordOf(ChunkRecord* const* records, uint32_t count, const Byte* b) {
  const uint32_t i = upperIndex(records, count, b);
  if (i == 0) return nullptr;
  ChunkRecord* r = records[i - 1];
  return b < r->base + r->size ? r : nullptr;
}

// --- records (small_blocks.cpp) -----------------------------------------------------

// The bytes of the record of a chunk of size bytes, its bitmap included.
uint64_t recordBytes(uint32_t size);
// A record of a chunk of class cls at base, size bytes, with every bit clear:
// a spare one of that size taken off the spare list, else a new one; null
// when the memory cannot be had (nothing changed).
ChunkRecord* make(ChunkRecord*& spare, int cls, Byte* base, uint32_t size);
// A record whose chunk left waits on the spare list for the next chunk of
// its size; beyond a few waiting, it is freed.
void retire(ChunkRecord*& spare, ChunkRecord* r);
// Frees a record, or every record on the spare list (which ends empty).
void destroy(ChunkRecord* r);
void destroySpares(ChunkRecord*& spare);
// Clears the bitmap of every record linked with first, and unlinks them all.
void clearAll(ChunkRecord*& first);

// Null when the records of class cls among the count records hold exactly
// `expected` set bits, their counts and summary words agree with their
// bitmaps, the records do not overlap and go up by address, and first links
// exactly those with a set bit. Otherwise what is wrong, and in where the
// chunk base it was found at (null when there is none).
const char* verify(ChunkRecord* const* records, uint32_t count, const ChunkRecord* first, int cls,
                   uint64_t expected, const Byte*& where);

}  // namespace smallblocks
}  // namespace qdmm::sizeindex
