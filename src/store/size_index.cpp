#include "store/size_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pools/chunk_descriptor.h"
#include "qdos/qdos.h"
#include "store/order_label.h"

namespace qdmm::sizeindex {

using namespace block;
using namespace tree;

namespace {

// The bytes of a class's chunks the labels can order: a list holds at most
// one member per 64 bytes (no two free blocks are adjacent).
constexpr uint64_t kMaxClassBytes = label::kMaxMembers * 64;

// The record of the chunk that holds b, or null.
inline ChunkRecord* recordOf(const SizeIndex& x, const Byte* b) {
  return smallblocks::recordOf(x.chunks, x.chunkCount, b);
}

// The member after the rover, passing over the listHead; null on an empty list.
inline Byte* afterRover(Byte* head, Byte* rover) {
  Byte* m = nextMember(rover);
  if (m == head) m = nextMember(m);
  return m == head ? nullptr : m;
}

// The root of the tree a node of size bytes belongs to: in a best-fit class
// the bin of its size in the census (store/size_census.h), in a first-fit
// class the one tree of the class. rootOf only looks; binOf makes the bin
// (a change checked with canAttach that it can).
inline Byte* rootOf(const SizeIndex& x, int cls, uint32_t size) {
  const ClassIndex& c = x.cls[cls];
  return c.fit == Fit::kBest ? census::binRoot(x.census[cls], size) : c.root;
}
inline Byte*& binOf(SizeIndex& x, int cls, uint32_t size) {
  ClassIndex& c = x.cls[cls];
  return c.fit == Fit::kBest ? *census::binOf(x.census[cls], size) : c.root;
}

}  // namespace

// --- lifetime -------------------------------------------------------------------

void init(SizeIndex& x) {
  std::memset(static_cast<void*>(&x), 0, sizeof x);
  for (int c = 0; c < kClassCount; ++c) x.cls[c].fit = fitOf(c);
}

void clear(SizeIndex& x) {
  for (int c = 0; c < kClassCount; ++c) census::destroy(x.census[c]);
  for (uint32_t i = 0; i < x.chunkCount; ++i) smallblocks::destroy(x.chunks[i]);
  smallblocks::destroySpares(x.spare);
  qdosHeapFree(x.chunks);
  init(x);
}

SizeIndex* create() {
  auto* x = static_cast<SizeIndex*>(qdosHeapAlloc(sizeof(SizeIndex)));
  if (x == nullptr) return nullptr;
  init(*x);
  return x;
}

void destroy(SizeIndex* x) {
  if (x == nullptr) return;
  clear(*x);
  qdosHeapFree(x);
}

uint64_t chunkSideBytes(uint32_t size) { return smallblocks::recordBytes(size) + sizeof(ChunkRecord*); }

uint64_t sideBytes(const SizeIndex& x) {
  uint64_t bytes = sizeof(SizeIndex) + uint64_t{x.chunkCapacity} * sizeof(ChunkRecord*);
  for (const census::Census& c : x.census) bytes += census::bytes(c);
  for (uint32_t i = 0; i < x.chunkCount; ++i) bytes += smallblocks::recordBytes(x.chunks[i]->size);
  for (const ChunkRecord* r = x.spare; r != nullptr; r = r->next32) bytes += smallblocks::recordBytes(r->size);
  return bytes;
}

bool reserveChunk(SizeIndex& x, int cls, Byte* base, uint32_t size) {
  ClassIndex& c = x.cls[cls];
  if (c.chunkBytes + size > kMaxClassBytes) return false;
  if (x.chunkCount == x.chunkCapacity) {
    const uint32_t capacity = x.chunkCapacity == 0 ? 8 : x.chunkCapacity * 2;
    auto* grown = static_cast<ChunkRecord**>(qdosHeapAlloc(uint64_t{capacity} * sizeof(ChunkRecord*)));
    if (grown == nullptr) return false;
    if (x.chunkCount != 0) std::memcpy(grown, x.chunks, x.chunkCount * sizeof(ChunkRecord*));
    qdosHeapFree(x.chunks);
    x.chunks = grown;
    x.chunkCapacity = capacity;
  }
  ChunkRecord* r = smallblocks::make(x.spare, cls, base, size);
  if (r == nullptr) return false;
  const uint32_t at = smallblocks::upperIndex(x.chunks, x.chunkCount, base);
  std::memmove(x.chunks + at + 1, x.chunks + at, (x.chunkCount - at) * sizeof(ChunkRecord*));
  x.chunks[at] = r;
  ++x.chunkCount;
  c.chunkBytes += size;
  return true;
}

void dropChunk(SizeIndex& x, Byte* base) {
  const uint32_t i = smallblocks::upperIndex(x.chunks, x.chunkCount, base);
  if (i == 0 || x.chunks[i - 1]->base != base) return;
  ChunkRecord* r = x.chunks[i - 1];
  ClassIndex& c = x.cls[r->cls];
  if (r->free32 != 0) smallblocks::unlink(c.with32, r);  // only when blocks were left attached
  c.chunkBytes -= r->size;
  std::memmove(x.chunks + i - 1, x.chunks + i, (x.chunkCount - i) * sizeof(ChunkRecord*));
  --x.chunkCount;
  smallblocks::retire(x.spare, r);
}

// --- keeping and dropping --------------------------------------------------------

Policy g_policy = kDefaultPolicy;

namespace {

// Walks class cls's list from its head, checking each member as the walk
// does (a plausible size, the free mark, tags that agree), that it links
// back to the one before it, that there are at most `most` of them (the
// chunks' bytes bound a sound list), and that the list closes; visit(m)
// sees each sound member and may refuse it. False on the first damage or
// refusal: what is built from the list is built only from sound members.
template <class Visit>
bool forEachSoundMember(FreeStore& s, int cls, uint32_t limit, uint64_t most, Visit visit) {
  Byte* const head = freelist::head(s, cls);
  uint64_t n = 0;
  Byte* prev = head;
  for (Byte* m = nextMember(head); m != head; prev = m, m = nextMember(m))
    if (++n > most || !freelist::followable(s, m) || !soundFreeBlock(m, limit) || prevMember(m) != prev || !visit(m))
      return false;
  return prevMember(head) == prev;
}

}  // namespace

bool countSizes(SizeIndex& x, FreeStore& s, int cls, uint32_t limit) {
  if (counted(x, cls) || fitOf(cls) != Fit::kBest) return counted(x, cls);
  uint64_t bytes = 0;
  chunklist::forEach(s.chunks, [&](ChunkDescriptor* d) {
    if (d->chunkClass == cls && !d->big) bytes += d->size;
  });
  census::Census& c = x.census[cls];
  if (!census::make(c, limit, bytes)) return false;
  const auto count = [&c](const Byte* m) { return census::add(c, blockSize(m)); };
  if (!forEachSoundMember(s, cls, limit, bytes / 64 + 1, count)) {
    census::destroy(c);
    return false;
  }
  x.countedClasses |= 1u << cls;
  return true;
}

void dropCensus(SizeIndex& x, int cls) {
  // A best-fit class's trees are the census's bins.
  if (kept(x, cls)) drop(x, cls);
  census::destroy(x.census[cls]);
  x.countedClasses &= ~(1u << cls);
}

void chunkArrives(SizeIndex& x, int cls, uint32_t size) {
  if (counted(x, cls) && !census::fit(x.census[cls], x.census[cls].chunkBytes + size)) dropCensus(x, cls);
}

void chunkLeaves(SizeIndex& x, int cls, uint32_t size) {
  if (!counted(x, cls)) return;
  census::Census& c = x.census[cls];
  c.chunkBytes -= std::min<uint64_t>(c.chunkBytes, size);
  if (c.chunkBytes == 0) dropCensus(x, cls);
}

bool keep(SizeIndex& x, FreeStore& s, int cls, uint32_t limit) {
  ClassIndex& c = x.cls[cls];
  x.searchDebt[cls] = 0;
  if (kept(x, cls)) return true;
  // Only the chunks of a class that keeps its index have records: those it
  // holds now get theirs here, and chunk assignment reserves the record of
  // every later one. Memory that cannot be had leaves the class walking. The
  // chunks' bytes also bound the list: no two free blocks are adjacent.
  bool reserved = true;
  uint64_t bytes = 0;
  chunklist::forEach(s.chunks, [&](ChunkDescriptor* d) {
    if (d->chunkClass != cls) return;
    bytes += d->size;
    if (!reserved || d->big) return;
    const ChunkRecord* r = recordOf(x, d->base);
    if (r == nullptr || r->base != d->base) reserved = reserveChunk(x, cls, d->base, d->size);
  });
  if (!reserved) return false;
  // A best-fit class keeps a tree per size, in its census's bins.
  if (c.fit == Fit::kBest && (!countSizes(x, s, cls, limit) || !census::makeRoots(x.census[cls]))) return false;

  // The length first, for the labels' spacing; every member is checked on
  // the way, so that the build below meets only sound ones.
  const uint64_t most = std::min<uint64_t>(bytes / 64 + 1, label::kMaxMembers - 1);
  uint64_t n = 0;
  const bool sound = forEachSoundMember(s, cls, limit, most, [&](const Byte* m) {
    ++n;
    if (blockSize(m) > kSmall) return true;
    const ChunkRecord* r = recordOf(x, m);
    return r != nullptr && r->cls == cls;
  });
  if (!sound) return false;

  // Labels i * spacing for i = 1..n keep a gap of at least 2 (n < 2^31).
  Byte* const head = freelist::head(s, cls);
  const uint64_t spacing = label::kEnd / (n + 1);
  uint64_t i = 0;
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
    label::set(m, static_cast<uint32_t>(++i * spacing));
    if (blockSize(m) > kSmall) tree::insert(binOf(x, cls, blockSize(m)), c.fit, m);
    else smallblocks::add(c.with32, recordOf(x, m), m);
  }
  c.members = n;
  x.indexedClasses |= 1u << cls;
  return true;
}

void drop(SizeIndex& x, int cls) {
  ClassIndex& c = x.cls[cls];
  smallblocks::clearAll(c.with32);
  c.root = nullptr;
  census::dropRoots(x.census[cls]);
  c.members = 0;
  x.indexedClasses &= ~(1u << cls);
  x.searchDebt[cls] = 0;
}

// --- list changes -----------------------------------------------------------------

void labelInserted(SizeIndex& x, int cls, Byte* head, Byte* b) {
  x.relabelled += label::assign(head, b, x.cls[cls].members + 1);
}

void attach(SizeIndex& x, int cls, Byte* b) {
  ClassIndex& c = x.cls[cls];
  ++c.members;
  if (blockSize(b) > kSmall) tree::insert(binOf(x, cls, blockSize(b)), c.fit, b);
  else smallblocks::add(c.with32, recordOf(x, b), b);
}

uint32_t detach(SizeIndex& x, int cls, Byte* b) {
  ClassIndex& c = x.cls[cls];
  --c.members;
  if (blockSize(b) > kSmall) tree::erase(binOf(x, cls, blockSize(b)), c.fit, b);
  else smallblocks::remove(c.with32, recordOf(x, b), b);
  return label::of(b);
}

// --- checks before a change -----------------------------------------------------

bool canDetach(const SizeIndex& x, int cls, const Byte* b, uint32_t limit) {
  const ClassIndex& c = x.cls[cls];
  if (blockSize(b) <= kSmall) {
    const ChunkRecord* r = recordOf(x, b);
    return r != nullptr && r->cls == cls && smallblocks::hasBit(r, smallblocks::granuleOf(r, b));
  }
  // Erasing b rotates it down along the right spine of its left subtree and
  // the left spine of its right one, rewriting its parent's child link; in
  // first-fit classes it also rewrites its ancestors' maxSize. A reinsertion
  // in the same change passes only nodes of these and of its own descent
  // (canAttach).
  if (!soundNode(b, limit)) return false;
  int depth = 0;
  if (c.fit == Fit::kFirst) {
    for (const Byte* n = b; parent(n) != nullptr; n = parent(n))
      if (!soundParent(c.root, n, limit) || ++depth > kMaxDepth) return false;
    if (c.root == nullptr || parent(c.root) != nullptr) return false;
    if (depth == 0 && c.root != b) return false;
  } else if (!soundParent(rootOf(x, cls, blockSize(b)), b, limit)) {
    return false;
  }
  for (int side = 0; side < 2; ++side) {
    const Byte* n = b;
    Byte* next = side == 0 ? left(b) : right(b);
    for (depth = 0; next != nullptr; ++depth) {
      if (!soundChild(n, next, limit) || depth > kMaxDepth) return false;
      n = next;
      next = side == 0 ? right(n) : left(n);
    }
  }
  return true;
}

bool canAttach(const SizeIndex& x, int cls, const Byte* b, uint32_t size, uint64_t pos, uint32_t limit, Slot& slot) {
  const ClassIndex& c = x.cls[cls];
  slot = {nullptr, nullptr, false};
  if (size <= kSmall) {
    ChunkRecord* r = recordOf(x, b);
    slot.record = r;
    return r != nullptr && r->cls == cls;
  }
  if (c.fit == Fit::kBest && !census::hasBinFor(x.census[cls], size)) return false;
  Byte* const root = rootOf(x, cls, size);
  if (root == nullptr) return true;
  if (!soundRoot(root, limit)) return false;
  const Key k{size, pos};
  Byte* n = root;
  for (int depth = 0;; ++depth) {
    const bool below = nodeBelow(c.fit, n, k);
    Byte* next = below ? right(n) : left(n);
    if (next == nullptr) {
      slot = {n, nullptr, below};
      return true;
    }
    if (!soundChild(n, next, limit) || depth > kMaxDepth) return false;
    n = next;
  }
}

bool canAttach(const SizeIndex& x, int cls, const Byte* b, uint32_t size, uint64_t pos, uint32_t limit) {
  Slot slot;
  return canAttach(x, cls, b, size, pos, limit, slot);
}

void attachAt(SizeIndex& x, int cls, Byte* b, const Slot& slot) {
  ClassIndex& c = x.cls[cls];
  ++c.members;
  if (blockSize(b) > kSmall) tree::insertAt(binOf(x, cls, blockSize(b)), c.fit, b, slot.above, slot.right);
  else smallblocks::add(c.with32, slot.record, b);
}

// In best-fit classes a node's tree is that of its size: a member whose size
// changes moves to another tree and is entered again. In first-fit classes
// the key is the label, which does not change, and the subtree maxima change
// from m up to the first ancestor whose maximum stays; those ancestors are
// checked before they are rewritten.
Rekey rekey(SizeIndex& x, int cls, Byte* m, uint32_t size, uint32_t limit) {
  const ClassIndex& c = x.cls[cls];
  const uint32_t old = blockSize(m);
  if (old <= kSmall || size <= kSmall) return Rekey::kReenter;
  if (!soundNode(m, limit) || !plausibleFreeSize(size, limit)) return Rekey::kDamaged;
  if (c.fit == Fit::kBest) return size == old ? Rekey::kInPlace : Rekey::kReenter;
  // The maxima: m's own, then each ancestor's while it changes. Every node
  // whose maximum is read is checked too.
  uint32_t below = size;
  for (const Byte* ch : {left(m), right(m)}) {
    if (ch == nullptr) continue;
    if (!soundChild(m, ch, limit)) return Rekey::kDamaged;
    below = std::max(below, maxSize(ch));
  }
  int depth = 0;
  for (const Byte* n = m; below != maxSize(n) && parent(n) != nullptr; n = parent(n)) {
    if (!soundParent(c.root, n, limit) || ++depth > kMaxDepth) return Rekey::kDamaged;
    const Byte* p = parent(n);
    const Byte* other = left(p) == n ? right(p) : left(p);
    if (other != nullptr && !soundChild(p, other, limit)) return Rekey::kDamaged;
    below = std::max({keySize(p), below, other != nullptr ? maxSize(other) : 0u});
  }
  // Every node written below was checked above.
  setKeySize(m, size);
  for (Byte* n = m; n != nullptr; n = parent(n)) {
    const uint32_t v = subtreeMax(n);
    if (v == maxSize(n)) break;
    setMaxSize(n, v);
  }
  return Rekey::kInPlace;
}

// --- searches -----------------------------------------------------------------------

namespace {

// The members a search for a 32-byte block walks after the rover at least
// before it asks the bitmaps instead.
constexpr uint64_t kSmallWalk = 32;

// The first free 32-byte block after the rover in list order (the walk's
// answer): the first met in a walk from the rover, each member checked as
// the walk checks it; else, of every block the class's bitmaps hold, the one
// with the smallest label after the rover's, or past the list's end the
// smallest label of all (the rover itself last). Damage sets bad.
//
// The walk meets a 32-byte member every members / count32 steps on
// average, the bitmaps cost a label read per 32-byte block: where 32-byte
// blocks are dense the walk goes on to twice that distance, else it stops
// after kSmallWalk and the bitmaps answer.
Byte* firstSmallAfter(const ClassIndex& c, uint32_t count32, Byte* head, Byte* rover, uint32_t limit, bool& bad) {
  const uint64_t spacing = count32 != 0 ? c.members / count32 : c.members;
  const uint64_t walk = spacing < count32 ? 2 * spacing + kSmallWalk : kSmallWalk;
  Byte* m = rover;
  for (uint64_t steps = 0; steps < walk; ++steps) {
    m = nextMember(m);
    // Round the list: the rover itself comes last (none: the bitmaps are wrong).
    if (m == rover) return rover != head && blockSize(rover) == kSmall ? rover : nullptr;
    if (m == head) continue;
    const uint32_t word = sizeWord(m);
    const uint32_t size = sizeOf(word);
    if (!plausibleFreeSize(size, limit) || sizeWord(tailOf(m, size)) != word) {
      bad = true;
      return nullptr;
    }
    if (size == kSmall) return m;
  }
  const uint64_t after = rover == head ? 0 : uint64_t{label::of(rover)} + 1;
  Byte* firstAfter = nullptr;
  Byte* first = nullptr;
  uint64_t firstAfterLabel = UINT64_MAX, firstLabel = UINT64_MAX;
  for (const ChunkRecord* r = c.with32; r != nullptr; r = r->next32) {
    smallblocks::forEachBlock(r, [&](Byte* b) {
      const uint64_t l = label::of(b);
      if (l < firstLabel) firstLabel = l, first = b;
      if (l >= after && l < firstAfterLabel) firstAfterLabel = l, firstAfter = b;
    });
  }
  return firstAfter != nullptr ? firstAfter : first;
}

}  // namespace

Byte* findBest(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need, uint32_t limit, bool* damaged) {
  const ClassIndex& c = x.cls[cls];
  if (damaged != nullptr) *damaged = false;
  if (need <= kSmall && c.with32 != nullptr) {
    // An exact fit of 32 bytes: the first after the rover, as the walk takes it.
    bool bad = false;
    Byte* m = firstSmallAfter(c, census::countOf(x.census[cls], kSmall), head, rover, limit, bad);
    if (m == nullptr) bad = true;
    if (damaged != nullptr) *damaged = bad;
    return bad ? nullptr : m;
  }
  // The size the search takes is the census's; its tree holds that size's
  // members only, in list order. A size the census counts must have a sound
  // tree, and it cannot be 32 bytes when no chunk has a free 32-byte block.
  const uint32_t size = census::atLeast(x.census[cls], need);
  if (size == 0) return nullptr;
  Byte* const root = census::binRoot(x.census[cls], size);
  bool bad = size <= kSmall || root == nullptr || !soundRoot(root, limit);
  Byte* found = nullptr;
  if (!bad) {
    // Most often the member right after the rover has that size (a search
    // that splits a block leaves the rover just before it): then it is the
    // first of its size after the rover, with no descent at all. Else the
    // first of the size after the rover's label, or, past the list's end,
    // the first of the size from the listHead on (the rover itself last).
    Byte* next = nextMember(rover);
    if (next != head && blockSize(next) == size) {
      found = next;
    } else {
      const uint64_t after = rover == head ? 0 : uint64_t{label::of(rover)} + 1;
      found = lowerBound(root, Fit::kBest, {size, after}, limit, bad);
      if (found == nullptr && !bad) found = lowerBound(root, Fit::kBest, {size, 0}, limit, bad);
      if (found == nullptr) bad = true;  // the census counts members the tree does not hold
    }
  }
  if (damaged != nullptr) *damaged = bad;
  return bad ? nullptr : found;
}

Byte* findFirst(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need, uint32_t limit, bool* damaged) {
  const ClassIndex& c = x.cls[cls];
  if (damaged != nullptr) *damaged = false;
  if (need <= kSmall) return afterRover(head, rover);  // every member fits
  if (c.root == nullptr || maxSize(c.root) < need) return nullptr;
  bool bad = !soundRoot(c.root, limit);
  Byte* found = nullptr;
  // From the rover's successor in label order, each node and then its right
  // subtree come next; climbing past a right child skips what was seen.
  Byte* n = bad ? nullptr : lowerBound(c.root, Fit::kFirst, {0, uint64_t{label::of(rover)} + 1}, limit, bad);
  for (int depth = 0; n != nullptr && found == nullptr && !bad;) {
    if (keySize(n) >= need) {
      found = n;
    } else if (right(n) != nullptr && maxSize(right(n)) >= need) {
      if (soundChild(n, right(n), limit)) found = firstFitIn(right(n), need, limit, bad);
      else bad = true;
    } else {
      while (parent(n) != nullptr && right(parent(n)) == n) {
        if (!soundParent(c.root, n, limit) || ++depth > kMaxDepth) {
          bad = true;
          break;
        }
        n = parent(n);
      }
      if (!bad && parent(n) != nullptr && !soundParent(c.root, n, limit)) bad = true;
      n = parent(n);
    }
  }
  if (found == nullptr && !bad) found = firstFitIn(c.root, need, limit, bad);  // the wrap: from the listHead on
  if (damaged != nullptr) *damaged = bad;
  return bad ? nullptr : found;
}

// --- the checker's view ---------------------------------------------------------------

namespace {

std::string problem(const char* what, const Byte* b) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (block %p)", what, static_cast<const void*>(b));
  return text;
}

// A finding of the tree's or the bitmaps' checker: "" for none.
std::string described(const char* what, const Byte* where) {
  if (what == nullptr) return "";
  return where != nullptr ? problem(what, where) : what;
}

// A best-fit class's trees, one per size in its census's bins: each holds
// exactly the census's count of members of its size (64 bytes and more),
// entered under that size, and no tree hangs in a bin of 32 bytes; large:
// the list's members of 64 bytes and more.
std::string verifyBins(const SizeIndex& x, const FreeStore& s, int cls, uint64_t large) {
  const census::Census& c = x.census[cls];
  if (!counted(x, cls) || c.roots == nullptr) return "a best-fit class keeps its index without its census's bins";
  if (x.cls[cls].root != nullptr) return problem("a best-fit class has a tree outside its bins", x.cls[cls].root);
  uint64_t attached = 0;
  const Byte* where = nullptr;
  for (uint32_t g = 1; g < c.sizes; ++g) {
    const uint32_t size = g * kGranule;
    const uint32_t count = census::countOf(c, size);
    Byte* const root = count != 0 ? census::binRoot(c, size) : nullptr;
    if (size <= kSmall) {
      if (root != nullptr) return problem("a bin of 32-byte blocks has a tree", root);
      continue;
    }
    if (const char* e = tree::verify(s, root, Fit::kBest, count, where)) {
      char bin[48];
      std::snprintf(bin, sizeof bin, "the tree of %u-byte members: ", size);
      return bin + described(e, where);
    }
    // In key order, (size, label): the first and the last node bound the
    // sizes of every other.
    if (root != nullptr) {
      const Byte* lo = root;
      const Byte* hi = root;
      while (left(lo) != nullptr) lo = left(lo);
      while (right(hi) != nullptr) hi = right(hi);
      if (keySize(lo) != size || keySize(hi) != size) return problem("a tree node lies in another size's bin", keySize(lo) != size ? lo : hi);
    }
    attached += count;
  }
  // Roots of sizes the census does not count (a table slot is made only
  // for a counted size; the counts keep a root per size).
  if (census::keepsCounts(c)) {
    for (uint32_t g = 1; g < c.sizes; ++g)
      if (c.counts[g] == 0 && c.roots[g] != nullptr) return problem("a bin of a size without members has a tree", c.roots[g]);
  }
  if (attached != large) return "the bins hold another number of members than the list's of 64 bytes or more";
  return "";
}

}  // namespace

std::string verify(const SizeIndex& x, FreeStore& s, int cls) {
  if (counted(x, cls)) {
    if (fitOf(cls) != Fit::kBest) return "a first-fit class keeps a size census";
    if (std::string e = census::verify(x.census[cls], s, cls); !e.empty()) return e;
  } else if (x.census[cls].level0 != nullptr) {
    return "a class that keeps no size census holds one";
  }
  const ClassIndex& c = x.cls[cls];
  if (c.fit != fitOf(cls)) return "a class is searched with the wrong fit";
  Byte* const head = freelist::head(s, cls);
  uint64_t members = 0, small = 0, large = 0;
  uint64_t last = 0;
  const Byte* where = nullptr;
  if (!kept(x, cls)) {
    // Nothing is attached: no tree, no bit, no count.
    if (c.root != nullptr) return problem("a class that keeps no index has a tree", c.root);
    if (c.members != 0) return "a class that keeps no index counts members";
    return described(smallblocks::verify(x.chunks, x.chunkCount, c.with32, cls, 0, where), where);
  }
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
    if (!freelist::followable(s, m)) return problem("a link names memory outside the module's chunks", m);
    if (++members > c.members) return problem("the list holds more members than the index", m);
    const uint32_t size = blockSize(m);
    if (!isFree(m) || !tagsAgree(m)) return problem("a list member is not a sound free block", m);
    if (spareWord(tailOf(m, size)) != spareWord(m)) return problem("a member's tail spareWord differs from its head", m);
    if (label::of(m) <= last) return problem("labels do not increase along the list", m);
    last = label::of(m);
    if (size > kSmall) {
      ++large;
      continue;
    }
    ++small;
    ChunkRecord* r = recordOf(x, m);
    if (r == nullptr || r->cls != cls) return problem("a 32-byte member lies outside the class's reserved chunks", m);
    if (!smallblocks::hasBit(r, smallblocks::granuleOf(r, m))) return problem("a 32-byte member's bit is clear", m);
  }
  if (members != c.members) return "the index counts more members than the list holds";
  if (c.fit == Fit::kBest) {
    if (std::string e = verifyBins(x, s, cls, large); !e.empty()) return e;
  } else if (const char* e = tree::verify(s, c.root, c.fit, large, where)) {
    return described(e, where);
  }
  return described(smallblocks::verify(x.chunks, x.chunkCount, c.with32, cls, small, where), where);
}

}  // namespace qdmm::sizeindex
