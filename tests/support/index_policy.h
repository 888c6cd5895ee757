// Sets when owners keep their size index for the life of a test, and puts
// the module's own policy back afterwards.
#pragma once

#include <cstdint>

#include "store/size_index.h"

namespace qdmm::test {

// Every class keeps its index from its first search on and never drops it
// (best-fit classes count their sizes too; the upkeep costs nothing).
inline constexpr sizeindex::Policy kAlwaysIndexed{0, 0, 0, 0, 0, 0};
// Classes keep and drop their index after a few steps (by length and by
// upkeep), so that a randomised run passes through both states many times;
// best-fit classes count their sizes from their first search.
inline constexpr sizeindex::Policy kChurningIndex{2, 4, 0, 12, 0, 4};
// No class builds the tree; best-fit classes count their sizes from their
// first search, so every search of theirs is the census's.
inline constexpr sizeindex::Policy kCountedOnly{UINT32_MAX, 0, 0, 0, 0, 0};
// Neither census nor tree: every search walks its whole list.
inline constexpr sizeindex::Policy kWalkOnly{UINT32_MAX, 0, 0, 0, UINT32_MAX, 0};

class IndexPolicyScope {
 public:
  explicit IndexPolicyScope(sizeindex::Policy p) : saved_(sizeindex::g_policy) { sizeindex::g_policy = p; }
  ~IndexPolicyScope() { sizeindex::g_policy = saved_; }
  IndexPolicyScope(const IndexPolicyScope&) = delete;
  IndexPolicyScope& operator=(const IndexPolicyScope&) = delete;

 private:
  sizeindex::Policy saved_;
};

}  // namespace qdmm::test
