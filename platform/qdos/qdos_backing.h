// Where qdos.cpp takes its memory: the C library's malloc in libqdos.so, or
// mmap in the variant linked into libqdmalloc.so (qdos_mmap.cpp). Private to
// the platform and that library; not installed.
#pragma once

#include <cstdint>

namespace qdos_backing {
// `total` is always the header plus the caller's bytes. Chunk memory is
// 16-byte aligned; resizing leaves the old memory intact when it fails.
void* chunkTake(uint64_t total);
void* chunkResize(void* memory, uint64_t oldTotal, uint64_t newTotal);
void chunkGive(void* memory, uint64_t total);
void* heapTake(uint64_t total);
void heapGive(void* memory);
}  // namespace qdos_backing

// The mmap-backed variant only: takes and releases the lock of its heap
// allocator around fork(), after every lock of the module.
extern "C" {
void qdosHeapLockForFork(void);
void qdosHeapUnlockAfterFork(void);
}
