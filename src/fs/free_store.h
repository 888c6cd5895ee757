// The free-storage state that a workspace and the global pool share in
// layout: one circular, doubly linked free list per chunk class anchored by a
// 32-byte listHead, a rover per list, the zone table and the chunk list.
//
// List rules (the list changes at the end of this file are the only code
// that links and unlinks free blocks):
//  - an empty list is its listHead linked to itself;
//  - the listHead reads as a block of size 0 in use, so no search takes it;
//  - rover[c] always designates a member of list c (or its listHead);
//  - a block is on the list of its zone's class exactly while it is free.
#pragma once

#include <cstdint>

#include "fs/block.h"
#include "fs/zone_table.h"
#include "services/checking.h"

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

// --- raw links ---------------------------------------------------------------
//
// The four link rewrites below follow no rule of their own: they are the
// building blocks of the list changes further down, and what tests use to
// plant damage. Nothing else calls them.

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

// --- list changes --------------------------------------------------------------
//
// Every change of a list goes through these. Each keeps the rules above
// (the rover stays on its list) and first checks the links it will follow
// or rewrite: m's neighbours must point back at m. A stale write into a free
// block's links would otherwise make the change store a pointer wherever the
// writer chose. On a failed check a change writes nothing and answers false;
// the caller reports damage.

// m's next member points back at m, and so does its previous one.
inline bool linkedBothWays(const Byte* m) {
  return block::prevMember(block::nextMember(m)) == m && block::nextMember(block::prevMember(m)) == m;
}
// The rover and the member after it point at each other: an insertion after
// the rover rewrites both.
inline bool roverLinkedForward(const FreeStore& s, int cls) {
  const Byte* r = roverMember(s, cls);
  return block::prevMember(block::nextMember(r)) == r;
}
inline bool roverLinkedBackward(const FreeStore& s, int cls) {
  const Byte* r = roverMember(s, cls);
  return block::nextMember(block::prevMember(r)) == r;
}

// A release that merges with nothing: b goes right after the rover, which
// stays where it is.
[[nodiscard]] inline bool insertAfterRover(FreeStore& s, int cls, Byte* b) {
  if (!roverLinkedForward(s, cls)) [[unlikely]]
    return false;
  insertAfter(roverMember(s, cls), b);
  return true;
}

// The tail a shrink gives back goes right before the rover, which stays.
[[nodiscard]] inline bool insertBeforeRover(FreeStore& s, int cls, Byte* b) {
  if (!roverLinkedBackward(s, cls)) [[unlikely]]
    return false;
  insertBefore(roverMember(s, cls), b);
  return true;
}

// m leaves the list to be handed out or absorbed; the rover moves to the
// member that preceded it.
[[nodiscard]] inline bool take(FreeStore& s, int cls, Byte* m) {
  if (!linkedBothWays(m)) [[unlikely]]
    return false;
  Byte* pred = block::prevMember(m);
  unlink(m);
  setRover(s, cls, pred);
  return true;
}

// m leaves the list; the rover stays where it is unless it was m, and then
// moves to m's predecessor.
[[nodiscard]] inline bool drop(FreeStore& s, int cls, Byte* m) {
  if (!linkedBothWays(m)) [[unlikely]]
    return false;
  Byte* pred = block::prevMember(m);
  unlink(m);
  if (roverMember(s, cls) == m) setRover(s, cls, pred);
  return true;
}

// b, a free block written by the caller, takes old's place in the list; a
// rover on old moves to b.
[[nodiscard]] inline bool substitute(FreeStore& s, int cls, Byte* old, Byte* b) {
  if (!linkedBothWays(old)) [[unlikely]]
    return false;
  replace(old, b);
  if (roverMember(s, cls) == old) setRover(s, cls, b);
  return true;
}

// Member m keeps its place and now holds size bytes (its free tags are
// rewritten); the rover moves to m (a split leaves it on the part that
// stayed free) or to m's predecessor (a merge).
enum class RoverTo { kMember, kPredecessor };
inline void resize(FreeStore& s, int cls, Byte* m, uint32_t size, RoverTo rover) {
  block::writeTags(m, size, true);
  setRover(s, cls, rover == RoverTo::kMember ? m : block::prevMember(m));
}

}  // namespace freelist
}  // namespace qdmm
