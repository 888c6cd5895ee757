// Growing and shrinking arrays: ARGROW, AREXTEND, ARSETCOUNT, ARINSERT,
// ARAPPEND and ARSHRINK.
#include <algorithm>
#include <cstring>

#include "arrays/array_block.h"
#include "arrays/array_ops.h"
#include "fs/fs_ops.h"
#include "services/imports.h"

namespace qdmm::arrays {

namespace {

// Outside the domain: a negative n grows or shrinks by nothing.
int64_t nonNegative(int64_t n) { return std::max<int64_t>(n, 0); }

// AREXTEND's rule with `growth` deciding the new capacity; on success the
// (possibly moved) header gets the new count, the capacity and `growth`.
// ARGROW passes its adapted step, which thus reaches the growth word only
// together with the block it was computed for.
void* extendUnder(QdHandle h, QdArrayRef ref, int64_t n, int32_t growth) {
  void* data = *ref;
  if (void* first = growWithinCapacity(data, n)) return first;
  const QdArrayHeader* a = headerOf(data);
  const int32_t elementSize = a->elementSize;
  const int64_t oldCount = a->count;
  const int64_t newCount = oldCount + n;

  const int64_t capacity = grownCapacity(a->capacity, newCount, growth, elementSize);
  if (newCount > capacity) overflow(h);

  void* block =
      fsResize(h, blockOf(data), static_cast<uint32_t>(blockBytes(capacity, elementSize)));
  if (block == nullptr) return nullptr;  // the old block and header stand as they were
  auto* grown = static_cast<QdArrayHeader*>(block);
  grown->count = static_cast<int32_t>(newCount);
  grown->capacity = static_cast<int32_t>(capacity);
  grown->growth = growth;
  *ref = dataOf(block);
  return elementAt(*ref, elementSize, oldCount);
}

}  // namespace

int32_t countOf(QdArrayRef ref) {
  void* data = arrayOf(ref);
  return data != nullptr ? headerOf(data)->count : 0;
}

bool needsBlockFor(QdArrayRef ref, int64_t newCount) {
  void* data = arrayOf(ref);
  return data != nullptr && newCount > headerOf(data)->capacity;
}

void* extend(QdHandle h, QdArrayRef ref, int64_t n) {
  // Outside the domain: no array, nothing to extend.
  if (arrayOf(ref) == nullptr) return nullptr;
  return extendUnder(h, ref, nonNegative(n), headerOf(*ref)->growth);
}

void* grow(QdHandle h, QdArrayRef ref, int64_t n) {
  // Outside the domain: no array, nothing to grow.
  if (arrayOf(ref) == nullptr) return nullptr;
  n = nonNegative(n);
  const QdArrayHeader* a = headerOf(*ref);
  if (a->count + n <= a->capacity || a->growth < 0) return extendUnder(h, ref, n, a->growth);

  // Doubling the step at every reallocation keeps appends amortised O(1);
  // a step of at least 1/32 of the new count keeps big growths few.
  const int64_t step = adaptedStep(a->count, n, a->growth, a->elementSize);
  if (step <= 0) overflow(h);
  return extendUnder(h, ref, n, static_cast<int32_t>(step));
}

bool setCount(QdHandle h, QdArrayRef ref, int64_t count) {
  void* data = arrayOf(ref);
  if (data == nullptr) return true;
  count = std::max<int64_t>(count, 0);
  QdArrayHeader* a = headerOf(data);
  if (count > a->count) return grow(h, ref, count - a->count) != nullptr;
  a->count = static_cast<int32_t>(count);
  return true;
}

void* insert(QdHandle h, QdArrayRef ref, int64_t index) {
  // Outside the domain: no array, or a negative index, opens no slot.
  if (arrayOf(ref) == nullptr || index < 0) return nullptr;
  const int64_t newCount = std::max<int64_t>(headerOf(*ref)->count + 1, index + 1);
  if (!setCount(h, ref, newCount)) return nullptr;

  void* data = *ref;
  const int32_t elementSize = headerOf(data)->elementSize;
  const int64_t later = newCount - index - 1;
  if (later > 0) {
    memoryUtilities()->moveBytes(elementAt(data, elementSize, index + 1),
                                 elementAt(data, elementSize, index),
                                 static_cast<uint32_t>(later * elementSize));
  }
  return elementAt(data, elementSize, index);
}

void* append(QdHandle h, QdArrayRef ref, const void* source, int64_t n, bool adapt) {
  if (arrayOf(ref) == nullptr) return nullptr;
  n = nonNegative(n);
  void* first = adapt ? grow(h, ref, n) : extend(h, ref, n);
  if (first != nullptr && n > 0) {
    // Read from the source only now, after the growth, at the address given.
    std::memmove(first, source, static_cast<size_t>(n * headerOf(*ref)->elementSize));
  }
  return first;
}

void* shrink(QdHandle h, QdArrayRef ref, int64_t n) {
  void* data = arrayOf(ref);
  if (data == nullptr) return nullptr;
  QdArrayHeader* a = headerOf(data);
  const int64_t count = std::max<int64_t>(a->count - nonNegative(n), 0);
  const std::optional<int64_t> target = shrunkCapacity(count, a->capacity, a->growth);
  if (target) {
    void* block =
        fsResize(h, blockOf(data), static_cast<uint32_t>(blockBytes(*target, a->elementSize)));
    // Without a smaller block the array keeps its old one, which also covers
    // the smaller capacity.
    if (block != nullptr) {
      *ref = dataOf(block);
      a = static_cast<QdArrayHeader*>(block);
    }
    a->capacity = static_cast<int32_t>(*target);
  }
  a->count = static_cast<int32_t>(count);
  return last(ref);
}

}  // namespace qdmm::arrays
