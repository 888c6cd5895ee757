// Creating, copying and releasing arrays.
#include <algorithm>
#include <cstring>

#include "arrays/array_block.h"
#include "arrays/array_ops.h"
#include "fs/fs_ops.h"

namespace qdmm::arrays {

void* create(QdHandle h, int32_t elementSize, int64_t count, int32_t growth, uint16_t zone) {
  // Outside the domain: an element size that is not positive describes no
  // array that a block could hold; it is refused like a block over the limit.
  if (elementSize <= 0) overflow(h);
  // Outside the domain: a negative count counts as 0, as in ARSETCOUNT.
  count = std::max<int64_t>(count, 0);

  const int64_t capacity = limitToBlockSize(creationCapacity(count, growth), elementSize);
  if (capacity < count) overflow(h);

  void* block = fsGet(h, static_cast<uint32_t>(blockBytes(capacity, elementSize)),
                      kArrayBlockType, zone);
  // No block (the soft mode, or a global pool that has none): no array, and
  // the caller's variable is the caller's to keep.
  if (block == nullptr) return nullptr;
  auto* a = static_cast<QdArrayHeader*>(block);
  a->tag = kNewArrayTag;
  a->elementSize = elementSize;
  a->count = static_cast<int32_t>(count);
  a->capacity = static_cast<int32_t>(capacity);
  a->growth = growth;
  // The reserved word stays as the block came.
  return dataOf(block);
}

void* copy(QdHandle h, QdArrayRef ref, uint16_t zone) {
  void* source = arrayOf(ref);
  if (source == nullptr) return nullptr;
  const QdArrayHeader* from = headerOf(source);
  const int64_t bytes = int64_t{from->count} * from->elementSize;

  void* block = fsGet(h, static_cast<uint32_t>(bytes + kHeaderBytes), kArrayBlockType, zone);
  if (block == nullptr) return nullptr;
  auto* to = static_cast<QdArrayHeader*>(block);
  to->tag = from->tag;
  to->elementSize = from->elementSize;
  to->count = from->count;
  to->capacity = from->count;  // no spare room
  to->growth = from->growth;
  void* data = dataOf(block);
  if (bytes > 0) std::memcpy(data, source, static_cast<size_t>(bytes));
  return data;
}

void release(QdHandle h, QdArrayRef ref) {
  void* data = arrayOf(ref);
  if (data == nullptr) return;
  fsRls(h, blockOf(data));
  *ref = nullptr;
}

}  // namespace qdmm::arrays
