// Where an array lives: its block is a free-storage block of type 27 whose
// body starts with the ArrayHeader; the elements follow without a gap, and
// the caller holds the address of element 0 (the data pointer).
//
//   body (block pointer)                data = body + 24
//   | tag | elemSize | count | capacity | growth | reserved | element 0 | element 1 | ...
//     -1                                            untouched
//
// Invariant: 0 <= count <= capacity, and the block was requested as
// capacity * elemSize + 24 bytes (a shrink that got no smaller block keeps
// a larger one). The array code keeps no state outside the header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrays/capacity.h"
#include "qdmm/ar.h"

namespace qdmm::arrays {

inline constexpr uint16_t kArrayBlockType = 27;
inline constexpr int32_t kNewArrayTag = -1;

// The data pointer the caller's variable holds, or null when ref is null or
// holds null: no array.
inline void* arrayOf(const QdArrayRef ref) { return ref != nullptr ? *ref : nullptr; }

inline QdArrayHeader* headerOf(void* data) {
  return reinterpret_cast<QdArrayHeader*>(static_cast<std::byte*>(data) - kHeaderBytes);
}
inline void* blockOf(void* data) { return static_cast<std::byte*>(data) - kHeaderBytes; }
inline void* dataOf(void* block) { return static_cast<std::byte*>(block) + kHeaderBytes; }

inline void* elementAt(void* data, int32_t elementSize, int64_t index) {
  return static_cast<std::byte*>(data) + index * elementSize;
}

// A growth by n >= 0 elements that the capacity holds: stores the new count
// and returns the first new element. Null, with nothing changed, when the
// capacity does not hold them.
inline void* growWithinCapacity(void* data, int64_t n) {
  QdArrayHeader* a = headerOf(data);
  const int64_t oldCount = a->count;
  if (oldCount + n > a->capacity) return nullptr;
  a->count = static_cast<int32_t>(oldCount + n);
  return elementAt(data, a->elementSize, oldCount);
}

}  // namespace qdmm::arrays
