#include "fs/order_label.h"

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

uint64_t assign(Byte* head, Byte* b, uint64_t members) {
  Byte* const a = prevMember(b);
  Byte* const c = nextMember(b);
  const uint64_t la = a == head ? 0 : of(a);
  const uint64_t lc = c == head ? kEnd : of(c);
  if (lc - la >= 2) {
    set(b, static_cast<uint32_t>(la + (lc - la) / 2));
    return 0;
  }

  // The aligned range of 2^i labels around b's place may hold at most
  // 2^i / T^i members, T^32 = 2^32 / (2 * members): the whole label space
  // always qualifies, and a range is relabelled only once it is dense, which
  // keeps the relabelled members per insertion amortised O(log n).
  const double slope = 1.0 - std::clamp((32.0 - std::log2(2.0 * static_cast<double>(members))) / 32.0, 0.0, 1.0);
  Byte* left = b;
  Byte* right = b;
  uint64_t count = 1;  // members in [left, right], b included
  for (int i = 1; i <= 32; ++i) {
    const uint64_t span = uint64_t{1} << i;
    const uint64_t lo = la & ~(span - 1);
    const uint64_t hi = lo + span - 1;
    for (Byte* p = prevMember(left); p != head && of(p) >= lo; p = prevMember(left)) {
      left = p;
      ++count;
    }
    for (Byte* n = nextMember(right); n != head && of(n) <= hi; n = nextMember(right)) {
      right = n;
      ++count;
    }
    const uint64_t first = std::max<uint64_t>(lo, 1);  // label 0 is the listHead's
    const uint64_t width = hi - first + 1;
    const double capacity = std::exp2(slope * i);
    if (count <= width && (static_cast<double>(count) <= capacity || i == 32)) {
      spread(left, count, first, width);
      return count;
    }
  }
  // Unreachable while the list holds fewer than kMaxMembers members: the
  // whole label space (i = 32) has room for them.
  return 0;
}

}  // namespace qdmm::label
