// Order labels: a 32-bit number in the spareWord of every free-list member
// that says where the member stands in its list.
//
// Labels strictly increase along the next links from the listHead, whose
// spareWord is 0 and is never written: the listHead is label 0, members are
// 1 .. 2^32 - 1. So of two members the one met first after the listHead has
// the smaller label, and "the first of a set met after the rover" is the
// smallest label above the rover's, else the smallest of all.
//
// A label is written to the head and the tail tag together, so that the tail
// stays a copy of both head words. Relabelling keeps the relative order of
// every member, so nothing ordered by labels needs repair after it.
#pragma once

#include <cstdint>

#include "block/block.h"

namespace qdmm::label {

using block::Byte;

// One past the largest label: the virtual label of the listHead seen as the
// end of the list.
constexpr uint64_t kEnd = uint64_t{1} << 32;

// The most members a list may hold: the relabelling needs the whole label
// space to have room for them with gaps.
constexpr uint64_t kMaxMembers = uint64_t{1} << 31;

inline uint32_t of(const Byte* b) { return block::spareWord(b); }

inline void set(Byte* b, uint32_t value) {
  // The tail tag copies the head's two words, the label among them.
  block::setSpareWord(b, value);
  block::setSpareWord(block::tailOf(b, block::blockSize(b)), value);
}

// Where a member about to be linked between a and c (either may be the
// listHead) gets its label: the midpoint of theirs, or, when they leave no
// gap, an even spread over an enclosing range of members. Worked out before
// anything is written, so that a list change can refuse damage first: every
// member the spread would relabel is checked to be a free block of a
// plausible size (at most limit) with equal tags, tied to its neighbour both
// ways. sound is false when one is not.
struct Plan {
  bool sound;
  bool spread;      // relabel count members from left (null: from the new member) on
  uint32_t value;   // without spread: the new member's label
  Byte* left;
  uint64_t count;
  uint64_t first;   // the spread's labels: [first, first + width)
  uint64_t width;
};
// members is the list's length with the new member.
Plan plan(Byte* head, Byte* a, Byte* c, uint64_t members, uint32_t limit);
// Carries the plan out once b is linked between a and c. Returns how many
// members were relabelled (0 when the gap sufficed).
uint64_t apply(const Plan& p, Byte* b);

// Gives b, just linked into the list anchored at head, a label between its
// neighbours', relabelling an enclosing range of members when their labels
// leave no gap. members is the list's length with b. Returns how many members
// were relabelled (0 when the gap sufficed).
uint64_t assign(Byte* head, Byte* b, uint64_t members);

}  // namespace qdmm::label
