// Sets when owners keep their size index for the life of a test, and puts
// the module's own policy back afterwards.
#pragma once

#include "fs/size_index.h"

namespace qdmm::test {

// Every class keeps its index from its first search on and never drops it.
inline constexpr sizeindex::Policy kAlwaysIndexed{0, 0, 0, 0};
// Classes keep and drop their index after a few steps, so that a randomised
// run passes through both states many times.
inline constexpr sizeindex::Policy kChurningIndex{2, 4, 0, 12};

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
