#include "fs/in_core_class.h"

#include "fs/fs_ops.h"
#include "qdmm/qdmm.h"

namespace qdmm {

namespace {

constexpr uint32_t kNodeSize = 72;
constexpr uint16_t kType = QD_TYPE_IN_CORE;
constexpr uint16_t kZone = 4;

// Sizes of this class are 16-bit: only the low 16 bits of the argument count.
uint32_t low16(uint32_t size) { return size & 0xFFFFu; }

void* nodeAlloc(QdHandle h) { return FSGET(h, kNodeSize, kType, kZone); }
void nodeRelease(QdHandle h, void* node) { FSRLS(h, node); }
void* blockAlloc(QdHandle h, uint32_t, uint32_t size) { return FSGET(h, low16(size), kType, kZone); }
void blockRelease(QdHandle h, uint32_t, void* block) { FSRLS(h, block); }

void* blockResize(QdHandle h, uint32_t, void* block, uint32_t, uint32_t size) {
  const uint32_t n = low16(size);
  if (void* resized = FSRESIZE(h, block, n)) return resized;
  // Without a new block the old one serves if it is already big enough.
  return fsOSize(h, block) >= n ? block : nullptr;
}

}  // namespace

const QdStorageClassDescriptor kInCoreStorageClass = {
    "Free Storage (in-core)", 3, nodeAlloc, nodeRelease, {nullptr, nullptr, nullptr, nullptr, nullptr},
    blockAlloc, blockRelease, blockResize,
};

}  // namespace qdmm
