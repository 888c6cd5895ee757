// What a caller does with a fresh block at the least: write its first and
// last byte. The stores are volatile so that no allocation can be optimised
// away, and they make every allocator pay for the cache lines (and pages) its
// blocks occupy.
#pragma once

#include <cstdint>

namespace bench {

inline void touch(void* block, uint32_t n) {
  if (n == 0) return;
  auto* bytes = static_cast<volatile unsigned char*>(block);
  bytes[0] = 1;
  bytes[n - 1] = 1;
}

}  // namespace bench
