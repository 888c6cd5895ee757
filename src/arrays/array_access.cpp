// Element access, deletion, the zone query and the overflow signal.
#include <cstring>

#include "arrays/array_block.h"
#include "arrays/array_ops.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "fs/workspace_memory.h"
#include "qdmm/fs.h"

namespace qdmm::arrays {

// Also null for a handle that names nothing of ours: its signals go direct.
const WorkspaceMemory* errorRouteOf(QdHandle h) { return recordOf(h); }

void overflow(QdHandle h) { signalRoutedNoMemory(h, directRoute(errorRouteOf(h)), QD_NOMEMORY_ARRAY); }

int32_t remove(QdHandle h, QdArrayRef ref, int64_t index) {
  void* data = arrayOf(ref);
  // No array holds no element: every index is out of range.
  const int64_t count = data != nullptr ? headerOf(data)->count : 0;
  if (index < 0 || index >= count) signalRoutedError(h, directRoute(errorRouteOf(h)), "ARDELETE01");

  QdArrayHeader* a = headerOf(data);
  const int64_t later = count - index - 1;
  if (later > 0) {
    std::memmove(elementAt(data, a->elementSize, index), elementAt(data, a->elementSize, index + 1),
                 static_cast<size_t>(later * a->elementSize));
  }
  a->count = static_cast<int32_t>(count - 1);
  return a->count;
}

void* last(QdArrayRef ref) {
  void* data = arrayOf(ref);
  if (data == nullptr) return nullptr;
  const QdArrayHeader* a = headerOf(data);
  return a->count > 0 ? elementAt(data, a->elementSize, a->count - 1) : nullptr;
}

void* element(QdArrayRef ref, int64_t index) {
  void* data = arrayOf(ref);
  if (data == nullptr || index < 0) return nullptr;
  const QdArrayHeader* a = headerOf(data);
  return index < a->count ? elementAt(data, a->elementSize, index) : nullptr;
}

int16_t zone(QdHandle h, QdArrayRef ref) {
  void* data = arrayOf(ref);
  // No array, no block: the zone query answers a null block with its own
  // signal ("FSOZONE01") rather than read a header that is not there.
  return fsOZone(h, data != nullptr ? blockOf(data) : nullptr);
}

}  // namespace qdmm::arrays
