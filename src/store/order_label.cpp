#include "store/order_label.h"

#include <algorithm>
#include <cmath>

namespace qdmm::label {

using block::nextMember;
using block::prevMember;

namespace {

// Spreads count members, from first on along the next links, evenly over
// the labels [lo, lo + width).
void spread(Byte* first, uint64_t count, uint64_t lo, uint64_t width) {
  const uint64_t spacing = width / count;  // >= 1: count <= width
  Byte* m = first;
  for (uint64_t j = 0; j < count; ++j) {
    set(m, static_cast<uint32_t>(lo + spacing * j + spacing / 2));
    m = nextMember(m);
  }
}

}  // namespace

namespace {

// m is a free block whose tail sits where its size says: label::set writes
// both of its tags.
bool relabellable(const Byte* m, uint32_t limit) { return block::soundFreeBlock(m, limit); }

}  // namespace

Plan plan(Byte* head, Byte* a, Byte* c, uint64_t members, uint32_t limit) {
  const uint64_t la = a == head ? 0 : of(a);
  const uint64_t lc = c == head ? kEnd : of(c);
  if (lc > la + 1) return {true, false, static_cast<uint32_t>(la + (lc - la) / 2), nullptr, 0, 0, 0};

  // The aligned range of 2^i labels around the new place may hold at most
  // 2^i / T^i members, T^32 = 2^32 / (2 * members): the whole label space
  // always qualifies, and a range is relabelled only once it is dense, which
  // keeps the relabelled members per insertion amortised O(log n).
  const double slope = 1.0 - std::clamp((32.0 - std::log2(2.0 * static_cast<double>(members))) / 32.0, 0.0, 1.0);
  Byte* left = nullptr;  // the first member of the range; null: the new one
  Byte* lp = a;          // the next candidates on either side
  Byte* rp = c;
  uint64_t count = 1;    // members in the range, the new one included
  for (int i = 1; i <= 32; ++i) {
    const uint64_t span = uint64_t{1} << i;
    const uint64_t lo = la & ~(span - 1);
    const uint64_t hi = lo + span - 1;
    for (; lp != head && of(lp) >= lo; ++count) {
      Byte* p = prevMember(lp);
      if (!relabellable(lp, limit) || (p != head && nextMember(p) != lp)) return {};
      left = lp;
      lp = p;
    }
    for (; rp != head && of(rp) <= hi; ++count) {
      Byte* n = nextMember(rp);
      if (!relabellable(rp, limit) || (n != head && prevMember(n) != rp)) return {};
      rp = n;
    }
    const uint64_t first = std::max<uint64_t>(lo, 1);  // label 0 is the listHead's
    const uint64_t width = hi - first + 1;
    const double capacity = std::exp2(slope * i);
    if (count <= width && (static_cast<double>(count) <= capacity || i == 32))
      return {true, true, 0, left, count, first, width};
  }
  // Unreachable while the list holds fewer than kMaxMembers members: the
  // whole label space (i = 32) has room for them.
  return {};
}

uint64_t apply(const Plan& p, Byte* b) {
  if (!p.spread) {
    set(b, p.value);
    return 0;
  }
  spread(p.left != nullptr ? p.left : b, p.count, p.first, p.width);
  return p.count;
}

uint64_t assign(Byte* head, Byte* b, uint64_t members) {
  // b is linked already: its neighbours' links to it are the ones the plan
  // follows past a and c.
  const Plan p = plan(head, prevMember(b), nextMember(b), members, block::kMaxBlockSize);
  return p.sound ? apply(p, b) : 0;
}

}  // namespace qdmm::label
