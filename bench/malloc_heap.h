// The C library's heap as a workload's heap. Which allocator answers is
// chosen when the peer program starts: glibc's own, or the one LD_PRELOAD
// puts in front of it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "workload/heap.h"

namespace bench {

struct MallocHeap {
  void* get(uint32_t n) const { return std::malloc(n); }
  void release(void* block) const { std::free(block); }
  void* resize(void* block, uint32_t n) const { return std::realloc(block, n); }
};
static_assert(Heap<MallocHeap>);

}  // namespace bench
