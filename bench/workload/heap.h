// The three calls every workload makes, written once per allocator: the
// module's FSGET/FSRLS/FSRESIZE on a handle (module_heap.h) and
// malloc/free/realloc (malloc_heap.h), so that one workload template
// measures both.
#pragma once

#include <concepts>
#include <cstdint>

namespace bench {

template <class H>
concept Heap = std::copy_constructible<H> && requires(H h, void* block, uint32_t n) {
  { h.get(n) } -> std::same_as<void*>;
  { h.release(block) } -> std::same_as<void>;
  { h.resize(block, n) } -> std::same_as<void*>;
};

}  // namespace bench
