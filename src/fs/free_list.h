// The list changes: every change of an owner's free lists goes through these,
// and each keeps its class's size index (fs/size_index.h) and order labels
// (fs/order_label.h) in step with the list, so no algorithm calls an index
// hook itself.
//
// Each change keeps the list rules of fs/free_store.h (the rover stays on its
// list) and first checks everything it will follow or rewrite: the links
// (m's neighbours must point back at m), the tree nodes the index will pass
// (sizeindex::canDetach / canAttach) and the members a relabelling would
// write (label::plan). A stale write into a free block's links or body would
// otherwise make the change store a pointer wherever the writer chose. On a
// failed check a change writes nothing and answers false; the caller reports
// damage.
//
// Hook order inside a change: detach while the block's head and body are
// still its own; attach once its tags, links and label are final; a new
// member gets its label right after it is linked; a block that takes a
// member's place takes its label.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "fs/block.h"
#include "fs/free_store.h"
#include "fs/order_label.h"
#include "fs/size_index.h"

namespace qdmm {

// An owner's free lists with their index: what every list change works on.
struct FreeLists {
  FreeStore& store;
  sizeindex::SizeIndex& index;
};

namespace freelist {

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

namespace detail {

// The position a new member linked right after a takes in label order.
inline uint64_t positionAfter(Byte* head, const Byte* a) { return a == head ? 1 : uint64_t{label::of(a)} + 1; }

// Links b (of size bytes, zone z, tags not yet written) between a and c = a's
// next member, once the tree and the labels were checked.
[[nodiscard]] inline bool insertBetween(FreeLists l, int cls, Byte* a, Byte* b, uint32_t size, uint16_t z) {
  Byte* const h = head(l.store, cls);
  const uint32_t limit = blockLimitOfClass(cls);
  sizeindex::Slot slot;
  if (!sizeindex::canAttach(l.index, cls, b, size, positionAfter(h, a), limit, slot)) [[unlikely]]
    return false;
  const label::Plan plan = label::plan(h, a, block::nextMember(a), l.index.cls[cls].members + 1, limit);
  if (!plan.sound) [[unlikely]]
    return false;
  block::writeTags(b, size, true);
  block::setZone(b, z);
  insertAfter(a, b);
  l.index.relabelled += label::apply(plan, b);
  sizeindex::attachAt(l.index, cls, b, slot);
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
[[nodiscard]] inline bool take(FreeLists l, int cls, Byte* m) {
  if (!linkedBothWays(m) || !sizeindex::canDetach(l.index, cls, m, blockLimitOfClass(cls))) [[unlikely]]
    return false;
  Byte* pred = block::prevMember(m);
  sizeindex::detach(l.index, cls, m);
  unlink(m);
  setRover(l.store, cls, pred);
  return true;
}

// m leaves the list; the rover stays where it is unless it was m, and then
// moves to m's predecessor.
[[nodiscard]] inline bool drop(FreeLists l, int cls, Byte* m) {
  if (!linkedBothWays(m) || !sizeindex::canDetach(l.index, cls, m, blockLimitOfClass(cls))) [[unlikely]]
    return false;
  Byte* pred = block::prevMember(m);
  sizeindex::detach(l.index, cls, m);
  unlink(m);
  if (roverMember(l.store, cls) == m) setRover(l.store, cls, pred);
  return true;
}

// Where the rover goes after a change of a member in place: to the member
// (a split leaves it on the part that stayed free) or to its predecessor (a
// merge).
enum class RoverTo { kMember, kPredecessor };

inline void moveRover(FreeStore& s, int cls, Byte* m, RoverTo rover) {
  setRover(s, cls, rover == RoverTo::kMember ? m : block::prevMember(m));
}

// b takes old's place in the list and its label, as a free block of size
// bytes and zone z (b's tags are written here; b may start below old, and
// b's body may cover old's head).
[[nodiscard]] inline bool substitute(FreeLists l, int cls, Byte* old, Byte* b, uint32_t size, uint16_t z,
                                     RoverTo rover) {
  const uint32_t limit = blockLimitOfClass(cls);
  const uint32_t kept = label::of(old);
  if (!linkedBothWays(old) || !sizeindex::canDetach(l.index, cls, old, limit) ||
      !sizeindex::canAttach(l.index, cls, b, size, kept, limit)) [[unlikely]]
    return false;
  sizeindex::detach(l.index, cls, old);
  replace(old, b);
  block::writeTags(b, size, true);
  block::setZone(b, z);
  label::set(b, kept);
  sizeindex::attach(l.index, cls, b);
  moveRover(l.store, cls, b, rover);
  return true;
}

// Member m keeps its place and label and now holds size bytes (its free tags
// are rewritten). absorbed, when not null, is the member above m that m
// grows over: it leaves the list.
[[nodiscard]] inline bool resize(FreeLists l, int cls, Byte* m, uint32_t size, RoverTo rover,
                                 Byte* absorbed = nullptr) {
  const uint32_t limit = blockLimitOfClass(cls);
  if (absorbed != nullptr && (!linkedBothWays(absorbed) || !sizeindex::canDetach(l.index, cls, absorbed, limit)))
    [[unlikely]]
    return false;
  // The common case, a split of or a merge into the one large block that
  // every change reshapes, keeps m's node where it stands. With a member
  // absorbed the tree changes around m, so m is entered again.
  if (absorbed == nullptr) {
    const sizeindex::Rekey how = sizeindex::rekey(l.index, cls, m, size, limit);
    if (how == sizeindex::Rekey::kDamaged) [[unlikely]]
      return false;
    if (how == sizeindex::Rekey::kInPlace) {
      block::writeTags(m, size, true);
      moveRover(l.store, cls, m, rover);
      return true;
    }
  }
  if (!sizeindex::canDetach(l.index, cls, m, limit) ||
      !sizeindex::canAttach(l.index, cls, m, size, label::of(m), limit)) [[unlikely]]
    return false;
  sizeindex::detach(l.index, cls, m);
  if (absorbed != nullptr) {
    sizeindex::detach(l.index, cls, absorbed);
    unlink(absorbed);
  }
  block::writeTags(m, size, true);
  sizeindex::attach(l.index, cls, m);
  moveRover(l.store, cls, m, rover);
  return true;
}

}  // namespace freelist
}  // namespace qdmm
