/*
 * Indexes the free lists of each chunk class so that a best-fit or first-fit search need not walk
 * a list. Blocks above 32 bytes are nodes of a treap whose fields lie in the free blocks
 * themselves; 32-byte blocks are bits in a bitmap kept beside their chunk. A list label gives both
 * searches their order relative to the rover. A chunk must be reserved before its 32-byte blocks
 * are attached, and a block needs its label before attach, because the tree is ordered by it. A
 * block is detached while its size and tree fields are still intact. The checker at the end
 * compares tree and bitmaps with the list.
 */
#include "fs/size_index.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "fs/order_label.h"
#include "qdos/qdos.h"

namespace qdmm::sizeindex {

using namespace block;

namespace {

// The tree fields end at byte 56 of a block, so a 32-byte block cannot hold them; this size goes
// into the bitmaps instead.
constexpr uint32_t kSmall = 32;  // the one size kept beside the chunks
// The bytes of a class's chunks the labels can order: a list holds at most
// one member per 64 bytes (no two free blocks are adjacent).
constexpr uint64_t kMaxClassBytes = label::kMaxMembers * 64;

// --- treap node fields (in the body of a free block of >= 64 bytes) ---------

constexpr uint32_t kLeft = 24, kRight = 32, kParent = 40, kKeySize = 48, kMaxSize = 52;

inline Byte* left(const Byte* n) { return load<Byte*>(n + kLeft); }
inline Byte* right(const Byte* n) { return load<Byte*>(n + kRight); }
inline Byte* parent(const Byte* n) { return load<Byte*>(n + kParent); }
// A copy of the block size taken on insertion. The tree is ordered by this copy, so a block whose
// size changes has to be detached first and attached again.
inline uint32_t keySize(const Byte* n) { return load<uint32_t>(n + kKeySize); }
inline uint32_t maxSize(const Byte* n) { return load<uint32_t>(n + kMaxSize); }
inline void setLeft(Byte* n, Byte* v) { store<Byte*>(n + kLeft, v); }
inline void setRight(Byte* n, Byte* v) { store<Byte*>(n + kRight, v); }
inline void setParent(Byte* n, Byte* v) { store<Byte*>(n + kParent, v); }
inline void setKeySize(Byte* n, uint32_t v) { store<uint32_t>(n + kKeySize, v); }
inline void setMaxSize(Byte* n, uint32_t v) { store<uint32_t>(n + kMaxSize, v); }

// The largest keySize in n's subtree, from its children's.
inline uint32_t subtreeMax(const Byte* n) {
  uint32_t m = keySize(n);
  if (const Byte* l = left(n)) m = std::max(m, maxSize(l));
  if (const Byte* r = right(n)) m = std::max(m, maxSize(r));
  return m;
}

// A bijective mix of the address: distinct blocks never share a priority.
inline uint64_t priority(const Byte* n) {
  // Computed from the address at each use, so it takes no field. With no ties possible, the tree's
  // shape depends only on which blocks it holds and their keys, not on the order of insertions.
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
// True when n sorts strictly before k. In a first-fit class k.size is ignored, which is why
// findFirst can pass 0 there. In a best-fit class the key {need, 0} has every smaller block below
// it and no block of size need or more.
inline bool nodeBelow(Fit fit, const Byte* n, Key k) {
  if (fit == Fit::kBest && keySize(n) != k.size) return keySize(n) < k.size;
  return label::of(n) < k.lbl;
}
inline Key keyOf(const Byte* n) { return {keySize(n), label::of(n)}; }

// Replaces p by x as the child of p's parent (or as the root).
inline void relink(Byte*& root, Byte* p, Byte* x) {
  // Read before x's parent is overwritten. x may be null, when a leaf is erased. The subtree
  // maxima are left to the caller.
  Byte* g = parent(p);
  if (x != nullptr) setParent(x, g);
  if (g == nullptr) root = x;
  else if (left(g) == p) setLeft(g, x);
  else setRight(g, x);
}

// Turns x's parent p into x's child, keeping the in-order sequence.
void rotateUp(Byte*& root, Byte* x) {
  // x must have a parent. The subtree of x that lies between the two in order changes sides and
  // becomes p's child.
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
  // p comes first because it is now below x, and x's maximum is taken from p's. The pair spans the
  // same nodes as before, so no maximum above x changes.
  setMaxSize(p, subtreeMax(p));
  setMaxSize(x, subtreeMax(x));
}

// Enters x as a leaf at its place in key order, then rotates it up while its priority beats its
// parent's. The label must be set by now, since keyOf reads it.
void treeInsert(Byte*& root, Fit fit, Byte* x) {
  const uint32_t size = blockSize(x);
  setLeft(x, nullptr);
  setRight(x, nullptr);
  setKeySize(x, size);
  setMaxSize(x, size);
  if (root == nullptr) {
    setParent(x, nullptr);
    root = x;
    return;
  }
  const Key k = keyOf(x);
  Byte* n = root;
  for (;;) {
    // Equal keys cannot occur: labels are distinct within a list.
    Byte* next = nodeBelow(fit, n, k) ? right(n) : left(n);
    if (next == nullptr) break;
    n = next;
  }
  if (nodeBelow(fit, n, k)) setRight(n, x);
  else setLeft(n, x);
  setParent(x, n);
  // The maxima are raised before the rotations, which rely on correct ones. The climb can stop at
  // the first ancestor that already has size or more, since maxima never shrink towards the root.
  for (Byte* p = n; p != nullptr && maxSize(p) < size; p = parent(p)) setMaxSize(p, size);
  while (parent(x) != nullptr && priority(x) > priority(parent(x))) rotateUp(root, x);
}

// Rotates x down until it has at most one child, which then takes its place. Lifting the child of
// higher priority each time keeps the priority order among the remaining nodes.
void treeErase(Byte*& root, Byte* x) {
  while (left(x) != nullptr && right(x) != nullptr)
    rotateUp(root, priority(left(x)) > priority(right(x)) ? left(x) : right(x));
  Byte* child = left(x) != nullptr ? left(x) : right(x);
  Byte* p = parent(x);
  relink(root, x, child);
  // The ancestors still count x in their maxima. If x was 256 bytes, p is 96 and p's other child
  // has a maximum of 64, p's maximum drops from 256 to 96 and the climb goes on.
  for (; p != nullptr; p = parent(p)) {
    const uint32_t m = subtreeMax(p);
    if (m == maxSize(p)) break;  // nothing above changes either
    setMaxSize(p, m);
  }
}

// The first node at or above k in tree order, or null.
Byte* lowerBound(Byte* root, Fit fit, Key k) {
  Byte* found = nullptr;
  for (Byte* n = root; n != nullptr;) {
    if (nodeBelow(fit, n, k)) {
      n = right(n);
    } else {
      found = n;
      n = left(n);
    }
  }
  return found;
}

// The first node of n's subtree in order whose keySize is >= need; n's
// subtree must hold one (maxSize(n) >= need).
Byte* firstFitIn(Byte* n, uint32_t need) {
  // The left subtree comes first in order, then n, then the right one. When neither the left
  // maximum nor n itself suffices, the precondition proves that the right subtree exists and holds
  // a fit, so it needs no null test.
  for (;;) {
    Byte* l = left(n);
    if (l != nullptr && maxSize(l) >= need) n = l;
    else if (keySize(n) >= need) return n;
    else n = right(n);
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
  // For 5000 granules, level 0 takes 79 words, level 1 takes 2 and level 2 takes 1: the starts are
  // 0, 79 and 81, and words is 82. A 32-bit size gives at most 2^27 granules, which need five
  // levels, so the six starts suffice.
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

// Granule 4100 sets bit 4 of word 64 on level 0, then bit 0 of word 1 on level 1, then bit 1 of
// word 0 on level 2.
void setBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    const bool wasEmpty = w == 0;
    w |= uint64_t{1} << (k & 63);
    // A word that already held a bit is already marked on the level above, and so on up to the
    // top.
    if (!wasEmpty) return;
    k >>= 6;
  }
}

void clearBit(ChunkRecord* r, uint64_t k) {
  for (int l = 0; l < r->levels; ++l) {
    uint64_t& w = level(r, l)[k >> 6];
    w &= ~(uint64_t{1} << (k & 63));
    // Other bits remain in the word, so its mark above must stay. Only a word that has become zero
    // clears its mark.
    if (w != 0) return;
    k >>= 6;
  }
}

// The lowest set bit of level 0; the record has one.
uint64_t lowestBit(const ChunkRecord* r) {
  // Goes from the single top word down; the bit found on one level is the index of the word to
  // read on the next. With only granule 4100 set, k becomes 1, then 64, then 4100. On an empty
  // bitmap the zero count would be 64 and lead to a wrong word.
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
  // Only the last chunk starting at or below b can hold it; the size test rejects an address in
  // the gap behind that chunk. Chunks of all classes share this one sorted array.
  const uint32_t i = upperIndex(x, b);
  if (i == 0) return nullptr;
  ChunkRecord* r = x.chunks[i - 1];
  return b < r->base + r->size ? r : nullptr;
}

// A record is on this list exactly while its free32 is above zero; attach and detach link and
// unlink it on the change from and to zero.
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
  // The rover may be a member or the listHead itself. If it is the only member, the step over the
  // listHead comes back to the rover, which is then the answer.
  Byte* m = nextMember(rover);
  if (m == head) m = nextMember(m);
  return m == head ? nullptr : m;
}

}  // namespace

// --- lifetime -------------------------------------------------------------------

void init(SizeIndex& x) {
  // Frees nothing, so an index that holds records goes through clear, which releases them first.
  std::memset(static_cast<void*>(&x), 0, sizeof x);
  for (int c = 0; c < kClassCount; ++c) x.cls[c].fit = fitOf(c);
}

void clear(SizeIndex& x) {
  for (uint32_t i = 0; i < x.chunkCount; ++i) qdosHeapFree(x.chunks[i]);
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

// Charges a chunk for one pointer slot, while sideBytes counts the whole capacity of the array.
// With three chunks reserved, that is 8 slots rather than 3.
uint64_t chunkSideBytes(uint32_t size) {
  return sizeof(ChunkRecord) + uint64_t{shapeOf(size).words} * 8 + sizeof(ChunkRecord*);
}

uint64_t sideBytes(const SizeIndex& x) {
  uint64_t bytes = sizeof(SizeIndex) + uint64_t{x.chunkCapacity} * sizeof(ChunkRecord*);
  for (uint32_t i = 0; i < x.chunkCount; ++i)
    bytes += sizeof(ChunkRecord) + uint64_t{shapeOf(x.chunks[i]->size).words} * 8;
  return bytes;
}

// Both allocations come before the record is entered, so a failure leaves the set of chunks and
// the class's byte count unchanged; at most the pointer array has grown. False stands for the
// class limit as well as for a failed allocation.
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
  auto* r = static_cast<ChunkRecord*>(qdosHeapAlloc(sizeof(ChunkRecord) + uint64_t{shape.words} * 8));
  if (r == nullptr) return false;
  std::memset(static_cast<void*>(r), 0, sizeof(ChunkRecord) + uint64_t{shape.words} * 8);
  r->base = base;
  r->size = size;
  r->cls = static_cast<int16_t>(cls);
  r->levels = shape.levels;
  std::memcpy(r->levelStart, shape.start, sizeof shape.start);

  const uint32_t at = upperIndex(x, base);
  // Only pointers move, never records, so the links between records with free 32-byte blocks stay
  // valid.
  std::memmove(x.chunks + at + 1, x.chunks + at, (x.chunkCount - at) * sizeof(ChunkRecord*));
  x.chunks[at] = r;
  ++x.chunkCount;
  c.chunkBytes += size;
  return true;
}

// A base that was never reserved is ignored. The class's tree and member count are not touched
// here; detach keeps those up to date, block by block.
void dropChunk(SizeIndex& x, Byte* base) {
  const uint32_t i = upperIndex(x, base);
  if (i == 0 || x.chunks[i - 1]->base != base) return;
  ChunkRecord* r = x.chunks[i - 1];
  ClassIndex& c = x.cls[r->cls];
  if (r->free32 != 0) unlink32(c, r);  // only when blocks were left attached
  c.chunkBytes -= r->size;
  std::memmove(x.chunks + i - 1, x.chunks + i, (x.chunkCount - i) * sizeof(ChunkRecord*));
  --x.chunkCount;
  qdosHeapFree(r);
}

// --- list changes -----------------------------------------------------------------

void labelInserted(SizeIndex& x, int cls, Byte* head, Byte* b) {
  // The added 1 stands for b, which attach counts only afterwards.
  x.relabelled += label::assign(head, b, x.cls[cls].members + 1);
}

void attach(SizeIndex& x, int cls, Byte* b) {
  ClassIndex& c = x.cls[cls];
  ++c.members;
  if (blockSize(b) > kSmall) {
    treeInsert(c.root, c.fit, b);
    return;
  }
  // Used without a null test: the chunk holding b must have been reserved.
  ChunkRecord* r = recordOf(x, b);
  setBit(r, granuleOf(r, b));
  if (r->free32++ == 0) link32(c, r);
}

// The block size selects tree or bitmap just as attach did, so the header must still carry the
// size b was attached with. The label is only read and handed back.
uint32_t detach(SizeIndex& x, int cls, Byte* b) {
  ClassIndex& c = x.cls[cls];
  --c.members;
  if (blockSize(b) > kSmall) {
    treeErase(c.root, b);
  } else {
    ChunkRecord* r = recordOf(x, b);
    clearBit(r, granuleOf(r, b));
    if (--r->free32 == 0) unlink32(c, r);
  }
  return label::of(b);
}

// --- searches -----------------------------------------------------------------------

Byte* findBest(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need) {
  const ClassIndex& c = x.cls[cls];
  // A 32-byte block is the tightest fit there is. The rover's successor is taken if it has that
  // size, otherwise the lowest free one in the first linked chunk. A linked chunk means the list
  // has a member, so m is not null.
  if (need <= kSmall && c.with32 != nullptr) {
    Byte* m = afterRover(head, rover);
    if (blockSize(m) == kSmall) return m;
    return firstBlock(c.with32->base) + lowestBit(c.with32) * kGranule;
  }
  Byte* first = lowerBound(c.root, Fit::kBest, {need, 0});
  if (first == nullptr) return nullptr;
  const uint32_t size = keySize(first);
  // Among blocks of the best size, the next one after the rover wins, or else the first. With
  // 96-byte blocks labelled 10, 40 and 70, a need of 80 and the rover at 40 gives 70; with the
  // rover at 70 it wraps to 10.
  Byte* after = lowerBound(c.root, Fit::kBest, {size, uint64_t{label::of(rover)} + 1});
  return after != nullptr && keySize(after) == size ? after : first;
}

Byte* findFirst(const SizeIndex& x, int cls, Byte* head, Byte* rover, uint32_t need) {
  const ClassIndex& c = x.cls[cls];
  if (need <= kSmall) return afterRover(head, rover);  // every member fits
  // Past this test some node is known to fit, so the wrapped search at the end cannot come back
  // empty.
  if (c.root == nullptr || maxSize(c.root) < need) return nullptr;
  // From the rover's successor in label order, each node and then its right
  // subtree come next; climbing past a right child skips what was seen.
  for (Byte* n = lowerBound(c.root, Fit::kFirst, {0, uint64_t{label::of(rover)} + 1}); n != nullptr;) {
    if (keySize(n) >= need) return n;
    if (right(n) != nullptr && maxSize(right(n)) >= need) return firstFitIn(right(n), need);
    while (parent(n) != nullptr && right(parent(n)) == n) n = parent(n);
    // n was a left child, so its parent is next in order; at the root this becomes null and ends
    // the loop.
    n = parent(n);
  }
  // Starts over from the whole tree. Nothing behind the rover fitted, so what it finds lies at or
  // before the rover.
  return firstFitIn(c.root, need);  // the wrap: from the listHead on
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
  return isFree(n) && tagsAgree(n) && nextMember(prevMember(n)) == n && prevMember(nextMember(n)) == n;
}

std::string verifyTree(const ClassIndex& c, uint64_t expected) {
  if (c.root == nullptr) return expected == 0 ? "" : "members of 64 bytes or more missing from the tree";
  if (parent(c.root) != nullptr) return problem("the tree's root has a parent", c.root);
  Byte* n = c.root;
  while (left(n) != nullptr) n = left(n);
  uint64_t seen = 0;
  Byte* prev = nullptr;
  for (; n != nullptr; prev = n, n = successor(n)) {
    // The count bounds the walk, so wrong links that lead round in a circle end in a report.
    if (++seen > expected) return problem("the tree holds more nodes than the list has members of 64 bytes or more", n);
    if (!isMember(n)) return problem("a tree node is not a free list member", n);
    if (blockSize(n) <= kSmall) return problem("a 32-byte block is in the tree", n);
    if (keySize(n) != blockSize(n)) return problem("a tree node is entered under another size than its own", n);
    if (maxSize(n) != subtreeMax(n)) return problem("a tree node's subtree maximum is wrong", n);
    for (Byte* ch : {left(n), right(n)}) {
      if (ch == nullptr) continue;
      if (parent(ch) != n) return problem("a tree node's child does not name it as parent", ch);
      if (priority(ch) > priority(n)) return problem("a tree node outranks its parent", ch);
    }
    // The order is strict, so two nodes with equal keys are reported too.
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
    // Checked before the class filter, because recordOf searches the records of all classes
    // together.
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
      // The number of words on the level below, each of which must have a matching mark. For 5000
      // granules that is 79 at level 1 and 2 at level 2.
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
    // Stops at more links than there are records with free blocks, so a circular list ends as
    // well.
    if (++linked > withAny || r->cls != cls || r->free32 == 0)
      return problem("the list of chunks with free 32-byte blocks is wrong", r->base);
  }
  if (linked != withAny) return "a chunk with free 32-byte blocks is not linked";
  // verify has already found the bit of each 32-byte member set, so equal totals leave no bit
  // without a member behind it.
  if (total != expected) return "the bitmaps hold blocks that are not free 32-byte members";
  return "";
}

}  // namespace

// Answers the first problem found, or an empty string. The list is walked first, since its counts
// of small and large members are what the tree and the bitmaps are then held to.
std::string verify(const SizeIndex& x, FreeStore& s, int cls) {
  const ClassIndex& c = x.cls[cls];
  if (c.fit != fitOf(cls)) return "a class is searched with the wrong fit";
  Byte* const head = freelist::head(s, cls);
  uint64_t members = 0, small = 0, large = 0;
  uint64_t last = 0;
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
    if (++members > c.members) return problem("the list holds more members than the index", m);
    const uint32_t size = blockSize(m);
    if (!isFree(m) || !tagsAgree(m)) return problem("a list member is not a sound free block", m);
    if (spareWord(tailOf(m, size)) != spareWord(m)) return problem("a member's tail spareWord differs from its head", m);
    // last starts at 0, so even the first member needs a label above 0.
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
