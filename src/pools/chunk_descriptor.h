// Chunk descriptors and the one set of rules every descriptor list follows
// (the common pools, each workspace's chunk list, the global pool's list).
//
// A list is circular and doubly linked and known by a single head pointer;
// null is the empty list.
//  - append: always at the tail, just before the head; an empty list gets
//    the descriptor as its head, linked to itself; the head does not move;
//  - remove d: if d is the only element the head becomes null; otherwise, if
//    d is the head, the head moves to d->prev; then d is unlinked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "block/chunk_class.h"

namespace qdmm {

struct ChunkDescriptor {
  ChunkDescriptor* next;  // next descriptor in the list that holds it
  ChunkDescriptor* prev;  // previous descriptor in that list
  std::byte* base;        // start of the chunk's memory
  uint32_t size;          // bytes obtained from the OS
  int16_t chunkClass;     // ChunkClass, 0..3
  uint8_t seenWholeFree;  // 0 from assignment until first seen wholly free; always 1 for a big chunk
  bool held;              // an owner (a workspace or a global sub-pool) holds it: not in a common
                          // pool, not staged
  int32_t owner;          // owner id of the holding workspace; -1 in a common pool or the global pool
  bool big;               // a big chunk: what a release, a report and tear-down go by
  uint16_t lastHolder;    // the chunkTag of the owner it was last handed to (0: a workspace);
                          // kept in the common pool, so that a split global pool's sub-pool
                          // gets back the chunks its own threads last touched
};

// Whether d is held by the owner whose descriptors carry chunkOwner and
// whose chunks carry chunkTag (store/owner.h): what tells a block released
// through its own owner from one of another owner's, or of no owner's.
inline bool heldBy(const ChunkDescriptor* d, int32_t chunkOwner, uint16_t chunkTag) {
  return d->held && d->owner == chunkOwner && d->lastHolder == chunkTag;
}
static_assert(sizeof(ChunkDescriptor) == 40, "the flags fit the descriptor's padding");

constexpr int32_t kNoOwner = -1;

// The global sub-pool that holds d (its chunks carry the sub-pool's number
// + 1 as lastHolder), or -1 when no sub-pool does: a workspace's chunk, or
// one in a common pool.
inline int32_t subPoolHolding(const ChunkDescriptor* d) {
  return d->held && d->owner == kNoOwner ? int32_t{d->lastHolder} - 1 : -1;
}

namespace chunklist {

inline void append(ChunkDescriptor*& head, ChunkDescriptor* d) {
  if (head == nullptr) {
    d->next = d->prev = d;
    head = d;
    return;
  }
  ChunkDescriptor* tail = head->prev;
  d->next = head;
  d->prev = tail;
  tail->next = d;
  head->prev = d;
}

inline void remove(ChunkDescriptor*& head, ChunkDescriptor* d) {
  if (d->next == d) {
    head = nullptr;
  } else {
    if (d == head) head = d->prev;
    d->prev->next = d->next;
    d->next->prev = d->prev;
  }
  d->next = d->prev = nullptr;
}

// Whether body lies inside the chunk's memory (more than 0 and less than
// size bytes after its base).
inline bool holds(const ChunkDescriptor* d, const void* body) {
  auto p = static_cast<const std::byte*>(body);
  return p > d->base && p < d->base + d->size;
}

// Whether the block that starts at b is d's: anywhere inside a regular
// chunk (after its sentinel), at the base of a big chunk, its one block.
inline bool holdsBlockAt(const ChunkDescriptor* d, const void* b) { return d->big ? d->base == b : holds(d, b); }

// Walks from the head, following next, for the first descriptor that
// satisfies pred; null when the walk comes back to the head.
template <class Pred>
inline ChunkDescriptor* find(ChunkDescriptor* head, Pred pred) {
  if (head == nullptr) return nullptr;
  ChunkDescriptor* d = head;
  do {
    if (pred(d)) return d;
    d = d->next;
  } while (d != head);
  return nullptr;
}

// The descriptor whose memory starts at base, or null.
inline ChunkDescriptor* findByBase(ChunkDescriptor* head, const void* base) {
  return find(head, [base](const ChunkDescriptor* d) { return d->base == base; });
}

enum class ListWalk : uint8_t {
  complete,   // back at the head: every descriptor visited once
  byVisitor,  // the visitor asked to stop
  broken,     // a next link that is null or whose target's prev link is not
              // the descriptor it came from; the walk stopped before it
};

// Visits every descriptor from the head along next, each at most once, as
// visit(ChunkDescriptor*), which returns nothing or a bool (false: stop).
// The visitor must not change the links. A damaged list cannot make the walk
// loop: in a sound list d->next->prev is d at every step, and the first step
// into a cycle that bypasses the head lands on a descriptor whose prev link
// names the descriptor it was first reached from, so checking that link at
// each step stops the walk before any descriptor comes round a second time.
template <class Visit>
inline ListWalk forEach(ChunkDescriptor* head, Visit visit) {
  if (head == nullptr) return ListWalk::complete;
  ChunkDescriptor* d = head;
  do {
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, ChunkDescriptor*>, bool>) {
      if (!visit(d)) return ListWalk::byVisitor;
    } else {
      visit(d);
    }
    ChunkDescriptor* next = d->next;
    if (next == nullptr || next->prev != d) return ListWalk::broken;
    d = next;
  } while (d != head);
  return ListWalk::complete;
}

}  // namespace chunklist
}  // namespace qdmm
