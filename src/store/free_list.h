// The list changes: every change of an owner's free lists goes through these.
// A class that keeps its size index (store/size_index.h) has it and its order
// labels (store/order_label.h) kept in step here, so no algorithm calls an index
// hook itself; a class that keeps none (the common case: a short list) only
// has its links rewritten. A class that keeps its size census
// (store/size_census.h) has it follow every change here too.
//
// Each change keeps the list rules of store/free_store.h (the rover stays on its
// list) and first checks everything it will follow or rewrite: the links
// (m's neighbours must point back at m: the link queries of
// store/free_store.h) and, with an index, the tree nodes the index will pass
// (sizeindex::canDetach / canAttach) and the members a relabelling would
// write (label::plan). A stale write into a free block's links or body would
// otherwise make the change store a pointer wherever the writer chose. On a
// failed check a change writes nothing and answers false; the caller reports
// damage.
//
// Hook order inside an indexed change (free_list.cpp): detach while the
// block's head and body are still its own; attach once its tags, links and
// label are final; a new member gets its label right after it is linked; a
// block that takes a member's place takes its label.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "store/free_store.h"
#include "store/size_index.h"

namespace qdmm {

// An owner's free lists with the slot of their index: what every list change
// works on. A workspace gets its index with its first walk at length; until
// then the slot is null and no class keeps one. The global pool's is always
// there.
struct FreeLists {
  FreeStore& store;
  sizeindex::SizeIndex** slot;
  sizeindex::SizeIndex& index() const { return **slot; }
};

namespace freelist {

// The rover and the member after it point at each other: an insertion after
// the rover rewrites both.
inline bool roverLinkedForward(const FreeStore& s, int cls) {
  const Byte* r = roverMember(s, cls);
  const Byte* next = block::nextMember(r);
  return followable(s, next) && block::prevMember(next) == r;
}
inline bool roverLinkedBackward(const FreeStore& s, int cls) { return linkedBackward(s, roverMember(s, cls)); }

// Where the rover goes after a change of a member in place: to the member
// (a split leaves it on the part that stayed free) or to its predecessor (a
// merge).
enum class RoverTo { kMember, kPredecessor };

inline void moveRover(FreeStore& s, int cls, Byte* m, RoverTo rover) {
  setRover(s, cls, rover == RoverTo::kMember ? m : block::prevMember(m));
}

inline bool kept(FreeLists l, int cls) { return *l.slot != nullptr && sizeindex::kept(**l.slot, cls); }

// The index of an owner whose class cls keeps its size census; else null.
inline sizeindex::SizeIndex* counting(FreeLists l, int cls) {
  sizeindex::SizeIndex* x = *l.slot;
  return x != nullptr && sizeindex::counted(*x, cls) ? x : nullptr;
}

// After a list change that succeeded, the census of the class (x, from
// counting before the change; null: none, and nothing to do) follows it:
// the sizes of the members that left (0: none), then the size of the one
// that came. Removals go first, so that the count of distinct sizes never
// passes what the chunks can hold. A census that disagrees with the change
// (damage the change's own checks did not meet) is dropped: the class walks
// its list again.
[[gnu::always_inline]] inline void recount(sizeindex::SizeIndex* x, int cls, uint32_t gone, uint32_t alsoGone,
                                           uint32_t came) {
  if (x == nullptr) [[likely]]
    return;
  if (!census::change(x->census[cls], gone, alsoGone, came)) [[unlikely]]
    sizeindex::dropCensus(*x, cls);
}

namespace indexed {

// The changes below for a class that keeps its index (free_list.cpp); the
// inline ones call them only then. Their preconditions are the callers'.
[[nodiscard]] bool insertBetween(FreeLists l, int cls, Byte* a, Byte* b, uint32_t size, uint16_t z);
[[nodiscard]] bool remove(FreeLists l, int cls, Byte* m, bool roverAlwaysFollows);
[[nodiscard]] bool substitute(FreeLists l, int cls, Byte* old, Byte* b, uint32_t size, uint16_t z, RoverTo rover);
[[nodiscard]] bool resize(FreeLists l, int cls, Byte* m, uint32_t size, RoverTo rover, Byte* absorbed);

}  // namespace indexed

namespace detail {

// Links b (of size bytes, zone z, tags not yet written) between a and a's
// next member; a's link to it was checked.
[[nodiscard]] inline bool insertBetween(FreeLists l, int cls, Byte* a, Byte* b, uint32_t size, uint16_t z) {
  sizeindex::SizeIndex* const counts = counting(l, cls);
  if (kept(l, cls)) [[unlikely]] {
    if (!indexed::insertBetween(l, cls, a, b, size, z)) return false;
  } else {
    block::writeTags(b, size, true);
    block::setZone(b, z);
    insertAfter(a, b);
  }
  recount(counts, cls, 0, 0, size);
  return true;
}

// m leaves the list; the rover moves to its predecessor when it is m or
// when every removal moves it (take).
[[nodiscard]] inline bool remove(FreeLists l, int cls, Byte* m, bool roverAlwaysFollows) {
  sizeindex::SizeIndex* const counts = counting(l, cls);
  const uint32_t size = counts != nullptr ? block::blockSize(m) : 0;
  if (kept(l, cls)) [[unlikely]] {
    if (!indexed::remove(l, cls, m, roverAlwaysFollows)) return false;
  } else {
    if (!linkedBothWays(l.store, m)) [[unlikely]]
      return false;
    Byte* pred = block::prevMember(m);
    if (roverAlwaysFollows || roverMember(l.store, cls) == m) setRover(l.store, cls, pred);
    unlink(m);
  }
  recount(counts, cls, size, 0, 0);
  return true;
}

}  // namespace detail

// A release that merges with nothing: b, size bytes of zone z, goes right
// after the rover, which stays where it is.
[[nodiscard]] inline bool insertAfterRover(FreeLists l, int cls, Byte* b, uint32_t size, uint16_t z) {
  if (!roverLinkedForward(l.store, cls)) [[unlikely]]
    return false;
  return detail::insertBetween(l, cls, roverMember(l.store, cls), b, size, z);
}

// The tail a shrink gives back goes right before the rover, which stays.
[[nodiscard]] inline bool insertBeforeRover(FreeLists l, int cls, Byte* b, uint32_t size, uint16_t z) {
  if (!roverLinkedBackward(l.store, cls)) [[unlikely]]
    return false;
  return detail::insertBetween(l, cls, block::prevMember(roverMember(l.store, cls)), b, size, z);
}

// m leaves the list to be handed out or absorbed; the rover moves to the
// member that preceded it.
[[nodiscard]] inline bool take(FreeLists l, int cls, Byte* m) { return detail::remove(l, cls, m, true); }

// m leaves the list; the rover stays where it is unless it was m, and then
// moves to m's predecessor.
[[nodiscard]] inline bool drop(FreeLists l, int cls, Byte* m) { return detail::remove(l, cls, m, false); }

// b takes old's place in the list (and its label), as a free block of size
// bytes and zone z (b's tags are written here; b may start below old, and
// b's body may cover old's head).
[[nodiscard]] inline bool substitute(FreeLists l, int cls, Byte* old, Byte* b, uint32_t size, uint16_t z,
                                     RoverTo rover) {
  // Read before b's tags may cover old's head.
  sizeindex::SizeIndex* const counts = counting(l, cls);
  const uint32_t oldSize = counts != nullptr ? block::blockSize(old) : 0;
  if (kept(l, cls)) [[unlikely]] {
    if (!indexed::substitute(l, cls, old, b, size, z, rover)) return false;
  } else {
    if (!linkedBothWays(l.store, old)) [[unlikely]]
      return false;
    replace(old, b);
    block::writeTags(b, size, true);
    block::setZone(b, z);
    moveRover(l.store, cls, b, rover);
  }
  recount(counts, cls, oldSize, 0, size);
  return true;
}

// Member m keeps its place (and label) and now holds size bytes (its free
// tags are rewritten). absorbed, when not null, is the member above m that m
// grows over: it leaves the list.
[[nodiscard]] [[gnu::always_inline]] inline bool resize(FreeLists l, int cls, Byte* m, uint32_t size, RoverTo rover,
                                 Byte* absorbed = nullptr) {
  sizeindex::SizeIndex* const counts = counting(l, cls);
  const uint32_t oldSize = counts != nullptr ? block::blockSize(m) : 0;
  const uint32_t absorbedSize = counts != nullptr && absorbed != nullptr ? block::blockSize(absorbed) : 0;
  if (kept(l, cls)) [[unlikely]] {
    if (!indexed::resize(l, cls, m, size, rover, absorbed)) return false;
  } else {
    if (absorbed != nullptr) {
      if (!linkedBothWays(l.store, absorbed)) [[unlikely]]
        return false;
      unlink(absorbed);
    }
    block::writeTags(m, size, true);
    moveRover(l.store, cls, m, rover);
  }
  recount(counts, cls, oldSize, absorbedSize, size);
  return true;
}

}  // namespace freelist
}  // namespace qdmm
