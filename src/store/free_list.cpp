#include "store/free_list.h"

#include "config/settings.h"
#include "store/order_label.h"

namespace qdmm::freelist::indexed {

namespace {

// The position a new member linked right after a takes in label order.
inline uint64_t positionAfter(Byte* head, const Byte* a) { return a == head ? 1 : uint64_t{label::of(a)} + 1; }

// A change that descended the tree is complete: the class drops its index
// when its list fell below what repays one, or when the index's upkeep has
// outrun the searches it answered (sizeindex::Policy).
inline void afterChange(FreeLists l, int cls) {
  sizeindex::SizeIndex& x = l.index();
  if (x.cls[cls].members < sizeindex::g_policy.dropBelow || sizeindex::upkeepOverdrawn(x, cls)) sizeindex::drop(x, cls);
}

}  // namespace

bool insertBetween(FreeLists l, int cls, Byte* a, Byte* b, uint32_t size, uint16_t z) {
  Byte* const h = head(l.store, cls);
  const uint32_t limit = blockLimitOfClass(cls);
  sizeindex::Slot slot;
  if (!sizeindex::canAttach(l.index(), cls, b, size, positionAfter(h, a), limit, slot)) [[unlikely]]
    return false;
  const label::Plan plan = label::plan(h, a, block::nextMember(a), l.index().cls[cls].members + 1, limit);
  if (!plan.sound) [[unlikely]]
    return false;
  block::writeTags(b, size, true);
  block::setZone(b, z);
  insertAfter(a, b);
  l.index().relabelled += label::apply(plan, b);
  sizeindex::attachAt(l.index(), cls, b, slot);
  afterChange(l, cls);
  return true;
}

bool remove(FreeLists l, int cls, Byte* m, bool roverAlwaysFollows) {
  if (!linkedBothWays(l.store, m) || !sizeindex::canDetach(l.index(), cls, m, blockLimitOfClass(cls))) [[unlikely]]
    return false;
  Byte* pred = block::prevMember(m);
  sizeindex::detach(l.index(), cls, m);
  unlink(m);
  if (roverAlwaysFollows || roverMember(l.store, cls) == m) setRover(l.store, cls, pred);
  afterChange(l, cls);
  return true;
}

bool substitute(FreeLists l, int cls, Byte* old, Byte* b, uint32_t size, uint16_t z, RoverTo rover) {
  const uint32_t limit = blockLimitOfClass(cls);
  const uint32_t kept = label::of(old);
  if (!linkedBothWays(l.store, old) || !sizeindex::canDetach(l.index(), cls, old, limit) ||
      !sizeindex::canAttach(l.index(), cls, b, size, kept, limit)) [[unlikely]]
    return false;
  sizeindex::detach(l.index(), cls, old);
  replace(old, b);
  block::writeTags(b, size, true);
  block::setZone(b, z);
  label::set(b, kept);
  sizeindex::attach(l.index(), cls, b);
  moveRover(l.store, cls, b, rover);
  afterChange(l, cls);
  return true;
}

bool resize(FreeLists l, int cls, Byte* m, uint32_t size, RoverTo rover, Byte* absorbed) {
  const uint32_t limit = blockLimitOfClass(cls);
  if (absorbed != nullptr && (!linkedBothWays(l.store, absorbed) || !sizeindex::canDetach(l.index(), cls, absorbed, limit)))
    [[unlikely]]
    return false;
  // A first-fit class keeps m's node where it stands (only its key and the
  // maxima above it change); a best-fit class keeps it when the size stays,
  // else m moves to the tree of its new size. With a member absorbed the
  // tree changes around m, so m is entered again.
  if (absorbed == nullptr) {
    const sizeindex::Rekey how = sizeindex::rekey(l.index(), cls, m, size, limit);
    if (how == sizeindex::Rekey::kDamaged) [[unlikely]]
      return false;
    if (how == sizeindex::Rekey::kInPlace) {
      block::writeTags(m, size, true);
      moveRover(l.store, cls, m, rover);
      return true;
    }
  }
  sizeindex::Slot slot;
  if (!sizeindex::canDetach(l.index(), cls, m, limit) ||
      !sizeindex::canAttach(l.index(), cls, m, size, label::of(m), limit, slot)) [[unlikely]]
    return false;
  // A 32-byte member that grows (a split's remainder merging back) leaves
  // only its bitmap: the tree is as canAttach saw it, and m hangs where the
  // descent ended.
  if (absorbed == nullptr && block::blockSize(m) <= block::kMinBlock) {
    sizeindex::detach(l.index(), cls, m);
    block::writeTags(m, size, true);
    sizeindex::attachAt(l.index(), cls, m, slot);
    moveRover(l.store, cls, m, rover);
    afterChange(l, cls);
    return true;
  }
  sizeindex::detach(l.index(), cls, m);
  if (absorbed != nullptr) {
    sizeindex::detach(l.index(), cls, absorbed);
    unlink(absorbed);
  }
  block::writeTags(m, size, true);
  sizeindex::attach(l.index(), cls, m);
  moveRover(l.store, cls, m, rover);
  afterChange(l, cls);
  return true;
}

}  // namespace qdmm::freelist::indexed
