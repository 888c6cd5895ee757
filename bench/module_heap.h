// The module as a workload's heap: FSGET, FSRLS and FSRESIZE through the
// registered FsInterface table, as every other module of the server calls
// them, on a workspace handle or on a global handle (the global pool).
// Blocks are of one type in zone 3, the Temp chunk class.
#pragma once

#include <cstdint>

#include "qdmm/fs.h"
#include "workload/heap.h"

namespace bench {

struct ModuleHeap {
  static constexpr uint16_t kType = 7;
  static constexpr uint16_t kZone = 3;

  const QdFsInterface* fs;
  QdHandle handle;

  void* get(uint32_t n) const { return fs->FSGET(handle, n, kType, kZone); }
  void release(void* block) const { fs->FSRLS(handle, block); }
  void* resize(void* block, uint32_t n) const { return fs->FSRESIZE(handle, block, n); }
};
static_assert(Heap<ModuleHeap>);

}  // namespace bench
