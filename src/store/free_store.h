// The free-storage state that a workspace and the global pool share in
// layout: one circular, doubly linked free list per chunk class anchored by a
// 32-byte listHead, a rover per list, the zone table and the chunk list.
//
// List rules (the list changes of store/free_list.h are the only code that
// links and unlinks free blocks):
//  - an empty list is its listHead linked to itself;
//  - the listHead reads as a block of size 0 in use, so no search takes it;
//  - rover[c] always designates a member of list c (or its listHead);
//  - a block is on the list of its zone's class exactly while it is free.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "block/chunk_class.h"
#include "pools/chunk_map.h"
#include "services/checking.h"
#include "store/zone_table.h"

namespace qdmm {

struct ChunkDescriptor;

// A 32-byte pseudo-block: all words zero but its two links.
struct alignas(8) ListHead {
  block::Byte bytes[32];
};
static_assert(sizeof(ListHead) == 32);

struct FreeStore {
  ListHead listHead[kClassCount];  // one per ChunkClass, in class order
  block::Byte* rover[kClassCount]; // link field of one member of each list
  ZoneTable zones;
  ChunkDescriptor* chunks;         // head of the owner's circular chunk list; null = empty
};

namespace freelist {

using block::Byte;

inline Byte* head(FreeStore& s, int cls) { return s.listHead[cls].bytes; }
inline Byte* roverMember(const FreeStore& s, int cls) { return block::blockOfLink(s.rover[cls]); }
inline void setRover(FreeStore& s, int cls, Byte* member) { s.rover[cls] = block::linkField(member); }

// Zeroes the listHead, links it to itself and points the rover at it.
inline void init(FreeStore& s, int cls) {
  Byte* h = head(s, cls);
  for (Byte& x : s.listHead[cls].bytes) x = Byte{0};
  block::setNextMember(h, h);
  block::setPrevMember(h, h);
  setRover(s, cls, h);
}

// --- link queries ------------------------------------------------------------
//
// Read-only: what the list changes check before they rewrite a member's
// links, and what the checkers ask of a member.

// Whether a link that names m may be followed: m is one of s's list heads,
// or a block start whose links lie where a chunk of the module keeps the
// memory mapped (the link queries then ask that m point back). A link that
// a stale write has set to anything else (null, most often) is damage,
// found before it is read through.
[[gnu::always_inline]] inline bool followable(const FreeStore& s, const Byte* m) {
  const auto at = reinterpret_cast<uintptr_t>(m);
  const auto store = reinterpret_cast<uintptr_t>(&s);
  return at - store < sizeof(FreeStore) || chunkmap::readable(m, block::kPrevLinkOffset + 8);
}

// m's previous member points at m.
inline bool linkedBackward(const FreeStore& s, const Byte* m) {
  const Byte* prev = block::prevMember(m);
  return followable(s, prev) && block::nextMember(prev) == m;
}
// m's next member points back at m, and so does its previous one.
inline bool linkedBothWays(const FreeStore& s, const Byte* m) {
  const Byte* next = block::nextMember(m);
  return followable(s, next) && block::prevMember(next) == m && linkedBackward(s, m);
}

// --- raw links ---------------------------------------------------------------
//
// The four link rewrites below follow no rule of their own: they are the
// building blocks of the list changes (store/free_list.h), and what tests use
// to plant damage. Nothing else calls them.

inline void insertAfter(Byte* anchor, Byte* b) {
  Byte* next = block::nextMember(anchor);
  QDMM_ASSERT(block::prevMember(next) == anchor, "the anchor's next member links back at the anchor");
  block::setNextMember(b, next);
  block::setPrevMember(b, anchor);
  block::setPrevMember(next, b);
  block::setNextMember(anchor, b);
}

inline void insertBefore(Byte* anchor, Byte* b) { insertAfter(block::prevMember(anchor), b); }

inline void unlink(Byte* b) {
  Byte* prev = block::prevMember(b);
  Byte* next = block::nextMember(b);
  QDMM_ASSERT(block::nextMember(prev) == b && block::prevMember(next) == b, "b's neighbours link back at b");
  block::setNextMember(prev, next);
  block::setPrevMember(next, prev);
}

// b takes old's place in the list (same neighbours); old's entry is gone.
inline void replace(Byte* old, Byte* b) {
  Byte* prev = block::prevMember(old);
  Byte* next = block::nextMember(old);
  QDMM_ASSERT(block::nextMember(prev) == old && block::prevMember(next) == old, "old's neighbours link back at old");
  block::setNextMember(b, next);
  block::setPrevMember(b, prev);
  block::setNextMember(prev, b);
  block::setPrevMember(next, b);
}

}  // namespace freelist
}  // namespace qdmm
