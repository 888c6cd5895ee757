/*
 * Checks the consistency of a store's blocks, chunks and free lists, reporting the first problem
 * found as text with an address and returning an empty string when there is none. owner drives the
 * rest: it validates the free lists first, then walks the chunks, matching each free block against
 * what the lists held, and last compares the size index. That order matters, because each later
 * step follows links and sizes that an earlier one has already checked.
 */
#include "store/store_check.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "block/block.h"
#include "block/block_walk.h"
#include "config/settings.h"

namespace qdmm::check {

using namespace block;

namespace {

std::string describe(const char* what, const void* where) {
  char text[128];
  std::snprintf(text, sizeof text, "%s at %p", what, where);
  return text;
}

bool isBig(const ChunkDescriptor& d) { return d.big; }

// Why a walk of a regular chunk ended early, in words (a visitor's stop
// carries its own words).
const char* walkDamage(WalkEnd end) {
  // Null covers both a complete walk and one the visitor stopped; chunk then returns the visitor's
  // own text, which is empty after a complete walk.
  switch (end) {
    case WalkEnd::tooSmall: return "block smaller than 32 bytes";
    case WalkEnd::offGranule: return "block size not a multiple of 32";
    case WalkEnd::pastChunk: return "block runs past its chunk";
    default: return nullptr;
  }
}

std::string bigChunk(const ChunkDescriptor& d) {
  std::string problem;
  const WalkResult r = forBigBlock(d.base, d.size, [&](Byte* b, uint32_t, bool free) {
    if (!tagsAgree(b)) {
      problem = describe("big block tags differ", b);
    } else if (free) {
      problem = describe("big block marked free", b);
    }
  });
  // A size mismatch takes precedence over anything the visitor noted.
  if (r.end != WalkEnd::complete) return describe("big block size differs from its chunk", d.base);
  return problem;
}

}  // namespace

std::string chunk(const ChunkDescriptor& d) {
  if (isBig(d)) return bigChunk(d);
  // Must come before the sentinel reads: a smaller size would put the end sentinel below or on top
  // of the start one.
  if (d.size < 2 * kSentinelBytes) return describe("chunk too small for its sentinels", d.base);
  if (sizeWord(d.base) != 0) return describe("start sentinel not 0", d.base);
  Byte* const end = d.base + d.size - kSentinelBytes;
  if (sizeWord(end) != 0) return describe("end sentinel not 0", end);
  std::string problem;
  bool previousFree = false;
  const WalkResult r = forEachBlock(d.base, d.size, [&](Byte* b, uint32_t size, bool free) {
    if (!tagsAgree(b)) {
      problem = describe("head and tail tags differ", b);
    } else if (std::memcmp(b, tailOf(b, size), kTagBytes) != 0) {
      problem = describe("tail is not a copy of the head", b);
    } else if (free && previousFree) {
      problem = describe("two adjacent free blocks", b);
    }
    // Carries the state to the next block, so free, used, free passes, while free, free is
    // reported at the second block.
    previousFree = free;
    return problem.empty();
  });
  if (const char* damage = walkDamage(r.end)) return describe(damage, r.at);
  return problem;
}

std::string freeList(FreeStore& s, int cls) {
  Byte* head = freelist::head(s, cls);
  Byte* rover = freelist::roverMember(s, cls);
  // The loop never visits the head, so a rover resting there counts as found from the start; this
  // also covers an empty list.
  bool roverSeen = rover == head;
  Byte* prev = head;
  size_t steps = 0;
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
    if (++steps > (size_t{1} << 26)) return describe("free list does not close", head);
    // Tested before m is read; the address reported is that of prev, which holds the bad link.
    if (!freelist::followable(s, m)) return describe("a link names memory outside the module's chunks", prev);
    if (prevMember(m) != prev) return describe("previous link broken", m);
    if (!isFree(m)) return describe("list member not free", m);
    if (!tagsAgree(m)) return describe("list member tags differ", m);
    if (m == rover) roverSeen = true;
    prev = m;
  }
  // Closes the ring backwards. On an empty list prev is still the head, so the head must link to
  // itself.
  if (prevMember(head) != prev) return describe("list head's previous link broken", head);
  if (!roverSeen) return describe("rover not on its list", rover);
  return {};
}

std::string owner(FreeStore& s, const sizeindex::SizeIndex* index) {
  std::set<Byte*> listed[kClassCount];  // per class: a free block belongs on its chunk's class list
  size_t listedCount = 0;
  for (int cls = 0; cls < kClassCount; ++cls) {
    if (std::string e = freeList(s, cls); !e.empty()) return e;
    Byte* head = freelist::head(s, cls);
    // Follows links unchecked, which relies on freeList having just passed for this class.
    for (Byte* m = nextMember(head); m != head; m = nextMember(m)) listed[cls].insert(m);
    listedCount += listed[cls].size();
  }
  std::string problem;
  size_t freeInChunks = 0;
  const chunklist::ListWalk walk = chunklist::forEach(s.chunks, [&](ChunkDescriptor* d) {
    problem = chunk(*d);
    if (!problem.empty()) return false;
    if (isBig(*d)) return true;
    // The walk's result can be ignored because chunk has just accepted these same blocks.
    forEachBlock(d->base, d->size, [&](Byte* b, uint32_t, bool free) {
      if (!free) return true;
      ++freeInChunks;
      if (listed[d->chunkClass].count(b) != 0) return true;
      bool elsewhere = false;
      for (const std::set<Byte*>& other : listed) elsewhere = elsewhere || other.count(b) != 0;
      problem = describe(elsewhere ? "free block on another class's list" : "free block missing from its list", b);
      return false;
    });
    return problem.empty();
  });
  if (!problem.empty()) return problem;
  if (walk == chunklist::ListWalk::broken) return "chunk list links broken";
  // Every free block seen was on a list, so a surplus can only be on the lists: 3 listed against 2
  // found means one lies outside these chunks.
  if (freeInChunks != listedCount) return "free lists hold blocks outside the owner's chunks";
  // An owner without an index (a workspace whose walks stayed short) keeps
  // none for any class.
  for (int cls = 0; index != nullptr && cls < kClassCount; ++cls) {
    if (std::string e = sizeindex::verify(*index, s, cls); !e.empty()) {
      char where[32];
      std::snprintf(where, sizeof where, "size index of class %d: ", cls);
      return where + e;
    }
  }
  return {};
}

}  // namespace qdmm::check
