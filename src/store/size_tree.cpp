#include "store/size_tree.h"

#include "store/free_store.h"

namespace qdmm::sizeindex::tree {

namespace {

constexpr const char* kLeftTheChunks = "a tree link names memory outside the module's chunks";

// Whether n's node fields may be read: it lies in a chunk of the module.
bool readable(const Byte* n) { return chunkmap::holdsRange(n, block::kMinIndexNodeBlock); }

// A successor that left the module's chunks: the walk stops on it.
const Byte* const kOutside = reinterpret_cast<const Byte*>(uintptr_t{1});

// The in-order successor of n, null, or kOutside when a link on the way
// names no chunk's memory. The checker follows the tree as it stands and
// judges every node it meets, reading only nodes the map bounds.
const Byte* successor(const Byte* n) {
  if (right(n) != nullptr) {
    n = right(n);
    if (!readable(n)) return kOutside;
    while (left(n) != nullptr) {
      n = left(n);
      if (!readable(n)) return kOutside;
    }
    return n;
  }
  for (;;) {
    const Byte* p = parent(n);
    if (p == nullptr) return nullptr;
    if (!readable(p)) return kOutside;
    if (right(p) != n) return p;
    n = p;
  }
}

bool isMember(const FreeStore& s, const Byte* n) {
  return block::isFree(n) && block::tagsAgree(n) && freelist::linkedBothWays(s, n);
}

// What is wrong with node n itself and its ties to its children, or null.
const char* nodeProblem(const FreeStore& s, const Byte* n, Fit fit, const Byte*& where) {
  where = n;
  if (!isMember(s, n)) return "a tree node is not a free list member";
  if (block::blockSize(n) <= block::kMinBlock) return "a 32-byte block is in the tree";
  if (keySize(n) != block::blockSize(n)) return "a tree node is entered under another size than its own";
  if (fit == Fit::kFirst && maxSize(n) != subtreeMax(n)) return "a tree node's subtree maximum is wrong";
  for (const Byte* ch : {left(n), right(n)}) {
    if (ch == nullptr) continue;
    where = ch;
    if (!readable(ch)) return kLeftTheChunks;
    if (parent(ch) != n) return "a tree node's child does not name it as parent";
    if (priority(ch) > priority(n)) return "a tree node outranks its parent";
  }
  return nullptr;
}

}  // namespace

const char* verify(const FreeStore& s, const Byte* root, Fit fit, uint64_t expected, const Byte*& where) {
  constexpr const char* kMissing = "members of 64 bytes or more missing from the tree";
  where = root;
  if (root == nullptr) return expected == 0 ? nullptr : kMissing;
  if (!readable(root)) return kLeftTheChunks;
  if (parent(root) != nullptr) return "the tree's root has a parent";
  const Byte* n = root;
  while (left(n) != nullptr) {
    where = n;
    n = left(n);
    if (!readable(n)) return kLeftTheChunks;
  }
  uint64_t seen = 0;
  const Byte* prev = nullptr;
  for (; n != nullptr; prev = n, n = successor(n)) {
    if (n == kOutside) return kLeftTheChunks;
    where = n;
    if (++seen > expected) return "the tree holds more nodes than the list has members of 64 bytes or more";
    if (const char* e = nodeProblem(s, n, fit, where)) return e;
    where = n;
    if (prev != nullptr && !nodeBelow(fit, prev, keyOf(n))) return "the tree is out of order";
  }
  where = nullptr;
  return seen == expected ? nullptr : kMissing;
}

}  // namespace qdmm::sizeindex::tree
