#include "store/size_tree.h"

#include "store/free_store.h"

namespace qdmm::sizeindex::tree {

namespace {

// The in-order successor of n, or null. Unchecked: the checker follows the
// tree as it stands and judges every node it meets.
const Byte* successor(const Byte* n) {
  if (right(n) != nullptr) {
    n = right(n);
    while (left(n) != nullptr) n = left(n);
    return n;
  }
  while (parent(n) != nullptr && right(parent(n)) == n) n = parent(n);
  return parent(n);
}

bool isMember(const Byte* n) {
  return block::isFree(n) && block::tagsAgree(n) && freelist::linkedBothWays(n);
}

// What is wrong with node n itself and its ties to its children, or null.
const char* nodeProblem(const Byte* n, Fit fit, const Byte*& where) {
  where = n;
  if (!isMember(n)) return "a tree node is not a free list member";
  if (block::blockSize(n) <= block::kMinBlock) return "a 32-byte block is in the tree";
  if (keySize(n) != block::blockSize(n)) return "a tree node is entered under another size than its own";
  if (fit == Fit::kFirst && maxSize(n) != subtreeMax(n)) return "a tree node's subtree maximum is wrong";
  for (const Byte* ch : {left(n), right(n)}) {
    if (ch == nullptr) continue;
    where = ch;
    if (parent(ch) != n) return "a tree node's child does not name it as parent";
    if (priority(ch) > priority(n)) return "a tree node outranks its parent";
  }
  return nullptr;
}

}  // namespace

const char* verify(const Byte* root, Fit fit, uint64_t expected, const Byte*& where) {
  constexpr const char* kMissing = "members of 64 bytes or more missing from the tree";
  where = root;
  if (root == nullptr) return expected == 0 ? nullptr : kMissing;
  if (parent(root) != nullptr) return "the tree's root has a parent";
  const Byte* n = root;
  while (left(n) != nullptr) n = left(n);
  uint64_t seen = 0;
  const Byte* prev = nullptr;
  for (; n != nullptr; prev = n, n = successor(n)) {
    where = n;
    if (++seen > expected) return "the tree holds more nodes than the list has members of 64 bytes or more";
    if (const char* e = nodeProblem(n, fit, where)) return e;
    where = n;
    if (prev != nullptr && !nodeBelow(fit, prev, keyOf(n))) return "the tree is out of order";
  }
  where = nullptr;
  return seen == expected ? nullptr : kMissing;
}

}  // namespace qdmm::sizeindex::tree
