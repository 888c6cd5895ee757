// The size index's tree: an intrusive treap whose nodes are free list
// members of 64 bytes and more, its fields kept in their bodies while they
// are free (the second in-block layout of block/block.h).
//
// Ordered by (keySize, order label) in best-fit classes, whose trees each
// hold the members of one size, and by the label alone in first-fit classes
// (store/order_label.h); labels are distinct within a list, so no two keys
// are equal. The priority is a hash of the
// node's address. First-fit classes also keep in every node the largest
// keySize of its subtree, which their search descends by.
//
// A node's fields lie in the body of a free block, where a write through a
// stale pointer lands. Before the index follows or rewrites a node pointer it
// checks the node the way the list changes check links: the block is free,
// of a plausible size above 32 bytes, entered under that size, and tied to
// the node it was reached from both ways. A node that fails is damage: the
// operation writes nothing and its caller reports it.
//
// Everything a search or a list change runs per operation is inline here:
// these are the allocator's hottest paths. The checker's walk over the whole
// tree is in size_tree.cpp.
#pragma once

#include <algorithm>
#include <cstdint>

#include "block/block.h"
#include "pools/chunk_map.h"
#include "store/order_label.h"

namespace qdmm {
struct FreeStore;
}

namespace qdmm::sizeindex {

using block::Byte;

enum class Fit : uint8_t { kBest, kFirst };

namespace tree {

// --- node fields ---------------------------------------------------------------

// Through the block format's loads and stores, like every other access to a
// block's bytes, so that a build that poisons free blocks for the sanitizers
// lets these through too.
inline Byte* load48(const Byte* p) {
  const uint64_t v = uint64_t{block::load<uint32_t>(p)} | uint64_t{block::load<uint16_t>(p + 4)} << 32;
  return reinterpret_cast<Byte*>(v);
}
inline void store48(Byte* p, const Byte* v) {
  const uint64_t w = reinterpret_cast<uint64_t>(v);
  block::store<uint32_t>(p, static_cast<uint32_t>(w));
  block::store<uint16_t>(p + 4, static_cast<uint16_t>(w >> 32));
}
static_assert(block::kIndexNodeAddressBytes == 4 + 2, "a node address is stored as a u32 and a u16");

inline Byte* left(const Byte* n) { return load48(n + block::kIndexNodeLeftOffset); }
inline Byte* right(const Byte* n) { return load48(n + block::kIndexNodeRightOffset); }
inline Byte* parent(const Byte* n) { return load48(n + block::kIndexNodeParentOffset); }
inline uint32_t keySize(const Byte* n) { return block::load<uint32_t>(n + block::kIndexNodeKeySizeOffset); }
inline uint32_t maxSize(const Byte* n) {
  return uint32_t{block::load<uint16_t>(n + block::kIndexNodeMaxLowOffset)} |
         uint32_t{block::load<uint16_t>(n + block::kIndexNodeMaxHighOffset)} << 16;
}
inline void setLeft(Byte* n, Byte* v) { store48(n + block::kIndexNodeLeftOffset, v); }
inline void setRight(Byte* n, Byte* v) { store48(n + block::kIndexNodeRightOffset, v); }
inline void setParent(Byte* n, Byte* v) { store48(n + block::kIndexNodeParentOffset, v); }
inline void setKeySize(Byte* n, uint32_t v) { block::store<uint32_t>(n + block::kIndexNodeKeySizeOffset, v); }
inline void setMaxSize(Byte* n, uint32_t v) {
  block::store<uint16_t>(n + block::kIndexNodeMaxLowOffset, static_cast<uint16_t>(v));
  block::store<uint16_t>(n + block::kIndexNodeMaxHighOffset, static_cast<uint16_t>(v >> 16));
}

// The largest keySize in n's subtree, from its children's.
inline uint32_t subtreeMax(const Byte* n) {
  uint32_t m = keySize(n);
  if (const Byte* l = left(n)) m = std::max(m, maxSize(l));
  if (const Byte* r = right(n)) m = std::max(m, maxSize(r));
  return m;
}

// --- node checks -------------------------------------------------------------

// A node is read only once the map bounds it: a forged link is damage, not
// an address to read.
inline bool soundNode(const Byte* n, uint32_t limit) {
  if (!chunkmap::readable(n, block::kMinIndexNodeBlock)) [[unlikely]]
    return false;
  const uint32_t word = block::sizeWord(n);
  const uint32_t size = block::sizeOf(word);
  return block::freeMark(word) && size > block::kMinBlock && block::plausibleFreeSize(size, limit) &&
         keySize(n) == size;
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
// The root of a tree that holds a node is sound and has no parent.
inline bool soundRoot(const Byte* root, uint32_t limit) { return soundNode(root, limit) && parent(root) == nullptr; }
// No sound treap of fewer than 2^31 nodes with address-hash priorities comes
// near this depth; a longer chain is a cycle planted by damage.
constexpr int kMaxDepth = 1024;

// --- order ---------------------------------------------------------------------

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

// --- changes ---------------------------------------------------------------------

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
inline void rotateUp(Byte*& root, Fit fit, Byte* x) {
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
// x's key ended, and rotates it up to its place by priority. A null n makes
// x the root of an empty tree.
inline void insertAt(Byte*& root, Fit fit, Byte* x, Byte* n, bool rightSide) {
  const uint32_t size = block::blockSize(x);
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

// Enters x under its own size and label. The nodes passed are not checked
// here: a list change checked them before it wrote anything (canDetach,
// canAttach), and a build meets only members it checked.
inline void insert(Byte*& root, Fit fit, Byte* x) {
  if (root == nullptr) return insertAt(root, fit, x, nullptr, false);
  const Key k{block::blockSize(x), label::of(x)};
  Byte* n = root;
  for (;;) {
    // Equal keys cannot occur: labels are distinct within a list.
    Byte* next = nodeBelow(fit, n, k) ? right(n) : left(n);
    if (next == nullptr) break;
    n = next;
  }
  insertAt(root, fit, x, n, nodeBelow(fit, n, k));
}

// Takes x out: it rotates down to a leaf by its children's priorities and
// leaves; first-fit classes then repair the maxima above it.
inline void erase(Byte*& root, Fit fit, Byte* x) {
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

// --- searches ---------------------------------------------------------------------

// The first node at or above k in tree order, or null. Every node passed is
// checked first; damage sets bad and answers null.
inline Byte* lowerBound(Byte* root, Fit fit, Key k, uint32_t limit, bool& bad) {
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
inline Byte* nextInOrder(const Byte* root, Byte* n, uint32_t limit, bool& bad) {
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
inline Byte* firstFitIn(Byte* n, uint32_t need, uint32_t limit, bool& bad) {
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

// --- the checker's view ---------------------------------------------------------------

// Null when the tree of a class of the given fit holds exactly `expected`
// nodes, each a sound free list member of 64 bytes or more entered under its
// own size, in key order, below a parent of higher priority that it names,
// with the right maximum where the fit keeps one. Otherwise what is wrong,
// and in where the block it was found at (null when there is none).
const char* verify(const FreeStore& s, const Byte* root, Fit fit, uint64_t expected, const Byte*& where);

}  // namespace tree
}  // namespace qdmm::sizeindex
