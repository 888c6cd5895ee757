#include "store/size_index.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "store/free_list.h"
#include "store/order_label.h"
#include "pools/chunk_descriptor.h"
#include "qdos/qdos.h"

namespace qdmm::sizeindex {

using namespace block;

namespace {

constexpr uint32_t kSmall = 32;  // the one size kept beside the chunks
constexpr uint32_t kSpareRecords = 4;  // records of returned chunks kept for reuse
// The bytes of a class's chunks the labels can order: a list holds at most
// one member per 64 bytes (no two free blocks are adjacent).
constexpr uint64_t kMaxClassBytes = label::kMaxMembers * 64;

// --- treap node fields (in the body of a free block of >= 64 bytes) ---------

// The fields fill +24..+55 around the six bytes a block that merged into
// this one from offset +32 still reads: its sizeWord (+32..+35) and its
// zone word (+46..+47). They keep their values, so that a second release of
// that block reads its zone and its free mark and is refused as already
// free, as it was before the block had tree fields. Node addresses are
// 48-bit like the next link; maxSize is split in two halves.
//
//   +24 left (6)  +30 maxSize low (2)  +32 kept (4)  +36 right (6)
//   +42 keySize (4)  +46 kept (2)  +48 parent (6)  +54 maxSize high (2)
constexpr uint32_t kLeft = 24, kMaxLow = 30, kRight = 36, kKeySize = 42, kParent = 48, kMaxHigh = 54;
static_assert(kMaxLow + 2 == 32 && kKeySize + 4 == kZoneOffset + 32 && kMaxHigh + 2 == 56,
              "the tree fields keep +32..+35 and +46..+47 of the node");

// Through the block format's loads and stores, like every other access to a
// block's bytes, so that a build that poisons free blocks for the sanitizers
// lets these through too.
inline Byte* load48(const Byte* p) {
  const uint64_t v = uint64_t{load<uint32_t>(p)} | uint64_t{load<uint16_t>(p + 4)} << 32;
  return reinterpret_cast<Byte*>(v);
}
inline void store48(Byte* p, const Byte* v) {
  const uint64_t w = reinterpret_cast<uint64_t>(v);
  store<uint32_t>(p, static_cast<uint32_t>(w));
  store<uint16_t>(p + 4, static_cast<uint16_t>(w >> 32));
}
inline Byte* left(const Byte* n) { return load48(n + kLeft); }
inline Byte* right(const Byte* n) { return load48(n + kRight); }
inline Byte* parent(const Byte* n) { return load48(n + kParent); }
inline uint32_t keySize(const Byte* n) { return load<uint32_t>(n + kKeySize); }
inline uint32_t maxSize(const Byte* n) {
  return uint32_t{load<uint16_t>(n + kMaxLow)} | uint32_t{load<uint16_t>(n + kMaxHigh)} << 16;
}
inline void setLeft(Byte* n, Byte* v) { store48(n + kLeft, v); }
inline void setRight(Byte* n, Byte* v) { store48(n + kRight, v); }
inline void setParent(Byte* n, Byte* v) { store48(n + kParent, v); }
inline void setKeySize(Byte* n, uint32_t v) { store<uint32_t>(n + kKeySize, v); }
inline void setMaxSize(Byte* n, uint32_t v) {
  store<uint16_t>(n + kMaxLow, static_cast<uint16_t>(v));
  store<uint16_t>(n + kMaxHigh, static_cast<uint16_t>(v >> 16));
}

// The largest keySize in n's subtree, from its children's.
inline uint32_t subtreeMax(const Byte* n) {
  uint32_t m = keySize(n);
  if (const Byte* l = left(n)) m = std::max(m, maxSize(l));
  if (const Byte* r = right(n)) m = std::max(m, maxSize(r));
  return m;
}

// --- node checks -------------------------------------------------------------
//
// A node's fields lie in the body of a free block, where a write through a
// stale pointer lands. Before the index follows or rewrites a node pointer it
// checks the node the way the list changes check links: the block is free,
// of a plausible size above 32 bytes, entered under that size, and tied to
// the node it was reached from both ways. A node that fails is damage: the
// operation writes nothing and its caller reports it.

inline bool soundNode(const Byte* n, uint32_t limit) {
  const uint32_t word = sizeWord(n);
  const uint32_t size = sizeOf(word);
  return freeMark(word) && size > kSmall && plausibleFreeSize(size, limit) && keySize(n) == size;
}
// c, read from a child field of n, is a sound node that names n as parent.
inline bool soundChild(const Byte* n, const Byte* c, uint32_t limit) {
  return soundNode(c, limit) && parent(c) == n;
}
// n's parent (null for the root) names n as a child and is sound.
inline bool soundParent(const Byte* root, const Byte* n, uint32_t limit) {
  const Byte* p = parent(n);
  if (p == nullptr) return root == n;
  return soundNode(p, limit) && (left(p) == n || right(p) == n);
}
// No sound treap of fewer than 2^31 nodes with address-hash priorities comes
// near this depth; a longer chain is a cycle planted by damage.
constexpr int kMaxDepth = 1024;

// A bijective mix of the address: distinct blocks never share a priority.
inline uint64_t priority(const Byte* n) {
  uint64_t z = reinterpret_cast<uint64_t>(n);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The tree order. A key is (size, label) in best-fit classes, the label
// alone in first-fit ones; labels are 64-bit here so that "rover label + 1"
// has a value above every member.
struct Key {
  uint64_t size;
  uint64_t lbl;
};
inline bool nodeBelow(Fit fit, const Byte* n, Key k) {
  if (fit == Fit::kBest && keySize(n) != k.size) return keySize(n) < k.size;
  return label::of(n) < k.lbl;
}
inline Key keyOf(const Byte* n) { return {keySize(n), label::of(n)}; }

// Replaces p by x as the child of p's parent (or as the root).
inline void relink(Byte*& root, Byte* p, Byte* x) {
  Byte* g = parent(p);
  if (x != nullptr) setParent(x, g);
  if (g == nullptr) root = x;
  else if (left(g) == p) setLeft(g, x);
  else setRight(g, x);
}

// Turns x's parent p into x's child, keeping the in-order sequence. Only
// first-fit searches read the subtree maxima: best-fit classes leave them.
void rotateUp(Byte*& root, Fit fit, Byte* x) {
  Byte* p = parent(x);
  relink(root, p, x);
  if (left(p) == x) {
    Byte* inner = right(x);
    setLeft(p, inner);
    if (inner != nullptr) setParent(inner, p);
    setRight(x, p);
  } else {
    Byte* inner = left(x);
    setRight(p, inner);
    if (inner != nullptr) setParent(inner, p);
    setLeft(x, p);
  }
  setParent(p, x);
  if (fit == Fit::kFirst) {
    setMaxSize(p, subtreeMax(p));
    setMaxSize(x, subtreeMax(x));
  }
}

// Hangs x below n (on its right side or its left), where the descent for
// x's key ended, and rotates it up to its place by priority.
void treeInsertAt(Byte*& root, Fit fit, Byte* x, Byte* n, bool rightSide) {
  const uint32_t size = blockSize(x);
  setLeft(x, nullptr);
  setRight(x, nullptr);
  setKeySize(x, size);
  setMaxSize(x, size);
  setParent(x, n);
  if (n == nullptr) {
    root = x;
    return;
  }
  if (rightSide) setRight(n, x);
  else setLeft(n, x);
  if (fit == Fit::kFirst)
    for (Byte* p = n; p != nullptr && maxSize(p) < size; p = parent(p)) setMaxSize(p, size);
  while (parent(x) != nullptr && priority(x) > priority(parent(x))) rotateUp(root, fit, x);
}

void treeInsert(Byte*& root, Fit fit, Byte* x) {
  if (root == nullptr) return treeInsertAt(root, fit, x, nullptr, false);
  const Key k{blockSize(x), label::of(x)};
  Byte* n = root;
  for (;;) {
    // Equal keys cannot occur: labels are distinct within a list.
    Byte* next = nodeBelow(fit, n, k) ? right(n) : left(n);
    if (next == nullptr) break;
    n = next;
  }
  treeInsertAt(root, fit, x, n, nodeBelow(fit, n, k));
}

void treeErase(Byte*& root, Fit fit, Byte* x) {
  while (left(x) != nullptr && right(x) != nullptr)
    rotateUp(root, fit, priority(left(x)) > priority(right(x)) ? left(x) : right(x));
  Byte* child = left(x) != nullptr ? left(x) : right(x);
  Byte* p = parent(x);
  relink(root, x, child);
  if (fit != Fit::kFirst) return;
  for (; p != nullptr; p = parent(p)) {
    const uint32_t m = subtreeMax(p);
    if (m == maxSize(p)) break;  // nothing above changes either
    setMaxSize(p, m);
  }
}

// The first node at or above k in tree order, or null. Every node passed is
// checked first; damage sets bad and answers null.
Byte* lowerBound(Byte* root, Fit fit, Key k, uint32_t limit, bool& bad) {
  Byte* found = nullptr;
  for (Byte* n = root; n != nullptr;) {
    Byte* next;
    if (nodeBelow(fit, n, k)) {
      next = right(n);
    } else {
      found = n;
      next = left(n);
    }
    if (next != nullptr && !soundChild(n, next, limit)) [[unlikely]] {
      bad = true;
      return nullptr;
    }
    n = next;
  }
  return found;
}

// The node after n in tree order, or null; every node passed is checked
// first, and damage sets bad.
Byte* nextInOrder(const Byte* root, Byte* n, uint32_t limit, bool& bad) {
  int depth = 0;
  if (Byte* r = right(n)) {
    if (!soundChild(n, r, limit)) {
      bad = true;
      return nullptr;
    }
    for (n = r; left(n) != nullptr; n = left(n)) {
      if (!soundChild(n, left(n), limit) || ++depth > kMaxDepth) {
        bad = true;
        return nullptr;
      }
    }
    return n;
  }
  for (; parent(n) != nullptr; n = parent(n)) {
    if (!soundParent(root, n, limit) || ++depth > kMaxDepth) {
      bad = true;
      return nullptr;
    }
    if (left(parent(n)) == n) return parent(n);
  }
  return nullptr;
}

// The first node of n's subtree in order whose keySize is >= need; n's
// subtree must hold one (maxSize(n) >= need), else it is damaged.
Byte* firstFitIn(Byte* n, uint32_t need, uint32_t limit, bool& bad) {
  for (;;) {
    Byte* l = left(n);
    Byte* next;
    if (l != nullptr && maxSize(l) >= need) next = l;
    else if (keySize(n) >= need) return n;
    else next = right(n);
    if (next == nullptr || !soundChild(n, next, limit)) [[unlikely]] {
      bad = true;
      return nullptr;
    }
    n = next;
  }
}

// --- chunk records and their bitmaps -----------------------------------------

struct Shape {
  uint8_t levels;
  uint32_t start[6];
  uint32_t words;
};

// Level 0: one bit per 32-byte granule of the chunk's blocks; each level
// above: one bit per word below, up to a single word.
Shape shapeOf(uint32_t size) {
  Shape s{};
  uint64_t bits = size > 2 * kSentinelBytes ? (size - 2 * kSentinelBytes) / kGranule : 0;
  if (bits == 0) bits = 1;
  uint32_t at = 0;
  for (;;) {
    const uint32_t words = static_cast<uint32_t>((bits + 63) / 64);
    s.start[s.levels++] = at;
    at += words;
    if (words == 1) break;
    bits = words;
  }
  s.words = at;
  return s;
}

inline uint64_t* level(ChunkRecord* r, int l) { return r->words() + r->levelStart[l]; }
inline const uint64_t* level(const ChunkRecord* r, int l) { return r->words() + r->levelStart[l]; }

inline uint64_t granuleOf(const ChunkRecord* r, const Byte* b) {
  return static_cast<uint64_t>(b - firstBlock(r->base)) / kGranule;
}

void setBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    const bool wasEmpty = w == 0;
    w |= uint64_t{1} << (k & 63);
    if (!wasEmpty) return;
    k >>= 6;
  }
}

void clearBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    w &= ~(uint64_t{1} << (k & 63));
    if (w != 0) return;
    k >>= 6;
  }
}

// The lowest set bit of level 0; the record has one.
uint64_t lowestBit(const ChunkRecord* r) {
  uint64_t k = 0;
  for (int l = r->levels - 1; l >= 0; --l) k = k * 64 + static_cast<uint64_t>(std::countr_zero(level(r, l)[k]));
  return k;
}

// The index of the first record whose base is above p.
uint32_t upperIndex(const SizeIndex& x, const Byte* p) {
  uint32_t lo = 0, hi = x.chunkCount;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (x.chunks[mid]->base <= p) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The record of the chunk that holds b, or null.
ChunkRecord* recordOf(const SizeIndex& x, const Byte* b) {
  const uint32_t i = upperIndex(x, b);
  if (i == 0) return nullptr;
  ChunkRecord* r = x.chunks[i - 1];
  return b < r->base + r->size ? r : nullptr;
}

void link32(ClassIndex& c, ChunkRecord* r) {
  r->prev32 = nullptr;
  r->next32 = c.with32;
  if (c.with32 != nullptr) c.with32->prev32 = r;
  c.with32 = r;
}

void unlink32(ClassIndex& c, ChunkRecord* r) {
  if (r->prev32 != nullptr) r->prev32->next32 = r->next32;
  else c.with32 = r->next32;
  if (r->next32 != nullptr) r->next32->prev32 = r->prev32;
  r->next32 = r->prev32 = nullptr;
}

// The member after the rover, passing over the listHead; null on an empty list.
inline Byte* afterRover(Byte* head, Byte* rover) {
  Byte* m = nextMember(rover);
  if (m == head) m = nextMember(m);
  return m == head ? nullptr : m;
}

}  // namespace

// --- lifetime -------------------------------------------------------------------

void init(SizeIndex& x) {
  std::memset(static_cast<void*>(&x), 0, sizeof x);
  for (int c = 0; c < kClassCount; ++c) x.cls[c].fit = fitOf(c);
}

void clear(SizeIndex& x) {
  for (int c = 0; c < kClassCount; ++c) census::destroy(x.census[c]);
  for (uint32_t i = 0; i < x.chunkCount; ++i) qdosHeapFree(x.chunks[i]);
  while (ChunkRecord* r = x.spare) {
    x.spare = r->next32;
    qdosHeapFree(r);
  }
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

uint64_t chunkSideBytes(uint32_t size) {
  return sizeof(ChunkRecord) + uint64_t{shapeOf(size).words} * 8 + sizeof(ChunkRecord*);
}

uint64_t sideBytes(const SizeIndex& x) {
  uint64_t bytes = sizeof(SizeIndex) + uint64_t{x.chunkCapacity} * sizeof(ChunkRecord*);
  for (const census::Census& c : x.census) bytes += census::bytes(c);
  for (uint32_t i = 0; i < x.chunkCount; ++i)
    bytes += sizeof(ChunkRecord) + uint64_t{shapeOf(x.chunks[i]->size).words} * 8;
  for (const ChunkRecord* r = x.spare; r != nullptr; r = r->next32)
    bytes += sizeof(ChunkRecord) + uint64_t{shapeOf(r->size).words} * 8;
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
  const Shape shape = shapeOf(size);
  // A chunk that comes and goes with each batch of work (a workspace's
  // only chunk, say) takes its predecessor's record instead of the heap's.
  ChunkRecord* r = nullptr;
  for (ChunkRecord** at = &x.spare; *at != nullptr; at = &(*at)->next32) {
    if ((*at)->size == size) {
      r = *at;
      *at = r->next32;
      break;
    }
  }
  if (r == nullptr) r = static_cast<ChunkRecord*>(qdosHeapAlloc(sizeof(ChunkRecord) + uint64_t{shape.words} * 8));
  if (r == nullptr) return false;
  std::memset(static_cast<void*>(r), 0, sizeof(ChunkRecord) + uint64_t{shape.words} * 8);
  r->base = base;
  r->size = size;
  r->cls = static_cast<int16_t>(cls);
  r->levels = shape.levels;
  std::memcpy(r->levelStart, shape.start, sizeof shape.start);

  const uint32_t at = upperIndex(x, base);
  std::memmove(x.chunks + at + 1, x.chunks + at, (x.chunkCount - at) * sizeof(ChunkRecord*));
  x.chunks[at] = r;
  ++x.chunkCount;
  c.chunkBytes += size;
  return true;
}

void dropChunk(SizeIndex& x, Byte* base) {
  const uint32_t i = upperIndex(x, base);
  if (i == 0 || x.chunks[i - 1]->base != base) return;
  ChunkRecord* r = x.chunks[i - 1];
  ClassIndex& c = x.cls[r->cls];
  if (r->free32 != 0) unlink32(c, r);  // only when blocks were left attached
  c.chunkBytes -= r->size;
  std::memmove(x.chunks + i - 1, x.chunks + i, (x.chunkCount - i) * sizeof(ChunkRecord*));
  --x.chunkCount;
  // At most a few records wait for reuse: beyond them a returned chunk's
  // record goes back to the heap.
  uint32_t waiting = 0;
  for (const ChunkRecord* s = x.spare; s != nullptr && waiting < kSpareRecords; s = s->next32) ++waiting;
  if (waiting == kSpareRecords) {
    qdosHeapFree(r);
    return;
  }
  r->next32 = x.spare;
  x.spare = r;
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
    if (++n > most || !soundFreeBlock(m, limit) || prevMember(m) != prev || !visit(m)) return false;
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
    if (blockSize(m) > kSmall) {
      treeInsert(c.root, c.fit, m);
    } else {
      ChunkRecord* r = recordOf(x, m);
      setBit(r, granuleOf(r, m));
      if (r->free32++ == 0) link32(c, r);
    }
  }
  c.members = n;
  x.indexedClasses |= 1u << cls;
  return true;
}

void drop(SizeIndex& x, int cls) {
  ClassIndex& c = x.cls[cls];
  // The records that hold a set bit are the linked ones: clearing their
  // bitmaps whole is bounded by their chunks' size and needs no member.
  while (ChunkRecord* r = c.with32) {
    std::memset(r->words(), 0, uint64_t{shapeOf(r->size).words} * 8);
    r->free32 = 0;
    unlink32(c, r);
  }
  c.root = nullptr;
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
  if (blockSize(b) > kSmall) {
    treeInsert(c.root, c.fit, b);
    return;
  }
  ChunkRecord* r = recordOf(x, b);
  setBit(r, granuleOf(r, b));
  if (r->free32++ == 0) link32(c, r);
}

uint32_t detach(SizeIndex& x, int cls, Byte* b) {
  ClassIndex& c = x.cls[cls];
  --c.members;
  if (blockSize(b) > kSmall) {
    treeErase(c.root, c.fit, b);
  } else {
    ChunkRecord* r = recordOf(x, b);
    clearBit(r, granuleOf(r, b));
    if (--r->free32 == 0) unlink32(c, r);
  }
  return label::of(b);
}

// --- checks before a change -----------------------------------------------------

bool canDetach(const SizeIndex& x, int cls, const Byte* b, uint32_t limit) {
  const ClassIndex& c = x.cls[cls];
  if (blockSize(b) <= kSmall) {
    const ChunkRecord* r = recordOf(x, b);
    if (r == nullptr || r->cls != cls) return false;
    const uint64_t k = granuleOf(r, b);
    return ((level(r, 0)[k >> 6] >> (k & 63)) & 1) != 0;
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
  } else if (!soundParent(c.root, b, limit)) {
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
  if (c.root == nullptr) return true;
  if (!soundNode(c.root, limit) || parent(c.root) != nullptr) return false;
  const Key k{size, pos};
  Byte* n = c.root;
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
  if (blockSize(b) > kSmall) {
    treeInsertAt(c.root, c.fit, b, slot.above, slot.right);
    return;
  }
  ChunkRecord* r = slot.record;
  setBit(r, granuleOf(r, b));
  if (r->free32++ == 0) link32(c, r);
}

// In best-fit classes the new key must still lie between m's neighbours in
// tree order: a larger size is checked against the successor only, a smaller
// one against the predecessor (the old key lay between both). Finding the
// neighbour follows a spine down from m or a chain of parents up from it,
// each node checked. In first-fit classes the key is the label, which does
// not change. In both the subtree maxima change from m up to the first
// ancestor whose maximum stays, and those ancestors are checked before they
// are rewritten.
Rekey rekey(SizeIndex& x, int cls, Byte* m, uint32_t size, uint32_t limit) {
  const ClassIndex& c = x.cls[cls];
  const uint32_t old = blockSize(m);
  if (old <= kSmall || size <= kSmall) return Rekey::kReenter;
  if (!soundNode(m, limit) || !plausibleFreeSize(size, limit)) return Rekey::kDamaged;
  if (c.fit == Fit::kBest && size != old) {
    const bool grows = size > old;
    const Key k{size, label::of(m)};
    const Byte* n = m;
    const Byte* down = grows ? right(m) : left(m);
    const Byte* neighbour = nullptr;
    int depth = 0;
    if (down != nullptr) {
      // The first node of the right subtree, or the last of the left one.
      for (; down != nullptr; n = down, down = grows ? left(n) : right(n))
        if (!soundChild(n, down, limit) || ++depth > kMaxDepth) return Rekey::kDamaged;
      neighbour = n;
    } else {
      // The nearest ancestor that m lies left of (grows) or right of.
      for (; parent(n) != nullptr; n = parent(n)) {
        if (!soundParent(c.root, n, limit) || ++depth > kMaxDepth) return Rekey::kDamaged;
        if ((grows ? left(parent(n)) : right(parent(n))) == n) {
          neighbour = parent(n);
          break;
        }
      }
      if (neighbour == nullptr && c.root != n) return Rekey::kDamaged;
    }
    // Keys are distinct (labels are), so "not below" is "above".
    if (neighbour != nullptr && nodeBelow(c.fit, neighbour, k) == grows) return Rekey::kReenter;
  }
  if (c.fit != Fit::kFirst) {
    setKeySize(m, size);
    return Rekey::kInPlace;
  }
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

Byte* findBest(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need, uint32_t limit, bool* damaged) {
  const ClassIndex& c = x.cls[cls];
  if (need <= kSmall && c.with32 != nullptr) {
    Byte* m = afterRover(head, rover);
    if (blockSize(m) == kSmall) return m;
    return firstBlock(c.with32->base) + lowestBit(c.with32) * kGranule;
  }
  bool bad = false;
  if (c.root != nullptr && (!soundNode(c.root, limit) || parent(c.root) != nullptr)) bad = true;
  Byte* first = bad ? nullptr : lowerBound(c.root, Fit::kBest, {need, 0}, limit, bad);
  Byte* found = first;
  // first has the smallest label of its size: when that lies after the
  // rover's it is the answer, with no second descent for the first of that
  // size after the rover. When first is the rover, that one is the node
  // after it in tree order, if it has the same size.
  // Most often the member right after the rover has that size (a search
  // that splits a block leaves the rover just before it): then it is the
  // first of its size after the rover, with no descent at all.
  if (first != nullptr && label::of(first) <= label::of(rover)) {
    const uint32_t size = keySize(first);
    Byte* next = nextMember(rover);
    if (next != head && blockSize(next) == size) {
      found = next;
    } else {
      Byte* after = first == rover ? nextInOrder(c.root, first, limit, bad)
                                   : lowerBound(c.root, Fit::kBest, {size, uint64_t{label::of(rover)} + 1}, limit, bad);
      if (after != nullptr && keySize(after) == size) found = after;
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
  bool bad = !soundNode(c.root, limit) || parent(c.root) != nullptr;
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

// The in-order successor of n in the tree, or null.
Byte* successor(Byte* n) {
  if (right(n) != nullptr) {
    n = right(n);
    while (left(n) != nullptr) n = left(n);
    return n;
  }
  while (parent(n) != nullptr && right(parent(n)) == n) n = parent(n);
  return parent(n);
}

bool isMember(Byte* n) {
  return isFree(n) && tagsAgree(n) && freelist::linkedBothWays(n);
}

std::string verifyTree(const ClassIndex& c, uint64_t expected) {
  if (c.root == nullptr) return expected == 0 ? "" : "members of 64 bytes or more missing from the tree";
  if (parent(c.root) != nullptr) return problem("the tree's root has a parent", c.root);
  Byte* n = c.root;
  while (left(n) != nullptr) n = left(n);
  uint64_t seen = 0;
  Byte* prev = nullptr;
  for (; n != nullptr; prev = n, n = successor(n)) {
    if (++seen > expected) return problem("the tree holds more nodes than the list has members of 64 bytes or more", n);
    if (!isMember(n)) return problem("a tree node is not a free list member", n);
    if (blockSize(n) <= kSmall) return problem("a 32-byte block is in the tree", n);
    if (keySize(n) != blockSize(n)) return problem("a tree node is entered under another size than its own", n);
    if (c.fit == Fit::kFirst && maxSize(n) != subtreeMax(n)) return problem("a tree node's subtree maximum is wrong", n);
    for (Byte* ch : {left(n), right(n)}) {
      if (ch == nullptr) continue;
      if (parent(ch) != n) return problem("a tree node's child does not name it as parent", ch);
      if (priority(ch) > priority(n)) return problem("a tree node outranks its parent", ch);
    }
    if (prev != nullptr && !nodeBelow(c.fit, prev, keyOf(n)))
      return problem("the tree is out of order", n);
  }
  return seen == expected ? "" : "members of 64 bytes or more missing from the tree";
}

std::string verifySmall(const SizeIndex& x, int cls, uint64_t expected) {
  const ClassIndex& c = x.cls[cls];
  uint64_t total = 0, linked = 0, withAny = 0;
  for (uint32_t i = 0; i < x.chunkCount; ++i) {
    const ChunkRecord* r = x.chunks[i];
    if (i > 0 && x.chunks[i - 1]->base + x.chunks[i - 1]->size > r->base)
      return problem("chunk records overlap or are out of order", r->base);
    if (r->cls != cls) continue;
    uint64_t bits = 0;
    const Shape shape = shapeOf(r->size);
    const uint32_t words0 = shape.levels > 1 ? shape.start[1] : shape.words;
    for (uint32_t w = 0; w < words0; ++w)
      bits += static_cast<uint64_t>(std::popcount(level(r, 0)[w]));
    if (bits != r->free32) return problem("a chunk's count of free 32-byte blocks differs from its bitmap", r->base);
    for (int l = 1; l < r->levels; ++l) {
      const uint32_t below = shape.start[l] - shape.start[l - 1];
      for (uint32_t w = 0; w < below; ++w) {
        const bool mark = (level(r, l)[w >> 6] >> (w & 63)) & 1;
        if (mark != (level(r, l - 1)[w] != 0)) return problem("a chunk's summary bits disagree with its bitmap", r->base);
      }
    }
    total += r->free32;
    if (r->free32 != 0) ++withAny;
  }
  for (const ChunkRecord* r = c.with32; r != nullptr; r = r->next32) {
    if (++linked > withAny || r->cls != cls || r->free32 == 0)
      return problem("the list of chunks with free 32-byte blocks is wrong", r->base);
  }
  if (linked != withAny) return "a chunk with free 32-byte blocks is not linked";
  if (total != expected) return "the bitmaps hold blocks that are not free 32-byte members";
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
  if (!kept(x, cls)) {
    // Nothing is attached: no tree, no bit, no count.
    if (c.root != nullptr) return problem("a class that keeps no index has a tree", c.root);
    if (c.members != 0) return "a class that keeps no index counts members";
    return verifySmall(x, cls, 0);
  }
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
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
    const uint64_t k = granuleOf(r, m);
    if (((level(r, 0)[k >> 6] >> (k & 63)) & 1) == 0) return problem("a 32-byte member's bit is clear", m);
  }
  if (members != c.members) return "the index counts more members than the list holds";
  if (std::string t = verifyTree(c, large); !t.empty()) return t;
  return verifySmall(x, cls, small);
}

}  // namespace qdmm::sizeindex
