// qdos's memory for a build in which qdos itself sits underneath the C
// library's malloc (libqdmalloc.so): nothing here may call malloc.
//
// Chunks come straight from mmap, one mapping each, rounded up to whole
// pages; a chunk's mapping starts with qdos's 16-byte header, so the
// caller's bytes are 16-byte aligned. Resizing is mremap, which may move
// the mapping and leaves it intact when it fails.
//
// Heap blocks (chunk descriptors, index records and their arrays) come from
// a small allocator of its own: power-of-two classes of 32 bytes to 64 KiB,
// each a free list refilled from 1 MiB mmap'd slabs, under one spin lock
// (the module asks for heap blocks only while it changes its chunks, a rare
// event beside block traffic). Larger blocks get a mapping of their own.
// Every heap block starts with a 16-byte prefix holding its class (or its
// mapping's length), which keeps the 16-byte alignment of what follows.
//
// The spin lock is taken and released by qdosHeapLockForFork and
// qdosHeapUnlockAfterFork around fork(), after every module lock, so that a
// child never inherits it held by a thread that does not exist there.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qdos.h"
#include "qdos_backing.h"

namespace qdos_backing {

namespace {

uint64_t pageRound(uint64_t bytes) {
  const uint64_t page = qdosPageSize();
  return (bytes + page - 1) & ~(page - 1);
}

void* mapped(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// --- heap ---------------------------------------------------------------

constexpr uint32_t kPrefix = 16;
constexpr int kClasses = 12;                           // 32 B .. 64 KiB
constexpr uint64_t kLargestClass = uint64_t{32} << (kClasses - 1);
constexpr uint64_t kSlabBytes = uint64_t{1} << 20;
constexpr uint64_t kOwnMapping = 0xFFFFFFFFull;        // class word of a block with a mapping of its own
constexpr uint64_t kPrefixTag = 0x50414548504D4451ull;  // "QDMPHEAP"

struct alignas(16) Prefix {
  uint64_t classOrLength;  // class index, or (kOwnMapping, length in the next word's place)
  uint64_t tagOrLength;    // kPrefixTag for a class block; the mapping's length for an own mapping
};
static_assert(sizeof(Prefix) == kPrefix);

struct FreeBlock {
  FreeBlock* next;
};

std::atomic<bool> heapLock{false};
FreeBlock* freeLists[kClasses] = {};
char* slabCursor = nullptr;  // the rest of the newest slab
uint64_t slabLeft = 0;

void lockHeap() {
  while (heapLock.exchange(true, std::memory_order_acquire)) {
    while (heapLock.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}
void unlockHeap() { heapLock.store(false, std::memory_order_release); }

int classOf(uint64_t total) {
  int c = 0;
  while ((uint64_t{32} << c) < total) ++c;
  return c;
}

// Under the heap lock: a block of class c, or null when the system refuses
// a new slab.
void* takeFromClass(int c) {
  if (FreeBlock* b = freeLists[c]) {
    freeLists[c] = b->next;
    return b;
  }
  const uint64_t bytes = uint64_t{32} << c;
  if (slabLeft < bytes) {
    // The rest of the old slab is cut into blocks of the classes it holds,
    // so that no slab space is lost.
    for (int k = c - 1; k >= 0 && slabLeft >= 32; --k) {
      while (slabLeft >= (uint64_t{32} << k)) {
        auto* rest = reinterpret_cast<FreeBlock*>(slabCursor);
        rest->next = freeLists[k];
        freeLists[k] = rest;
        slabCursor += uint64_t{32} << k;
        slabLeft -= uint64_t{32} << k;
      }
    }
    void* slab = mapped(kSlabBytes);
    if (slab == nullptr) return nullptr;
    slabCursor = static_cast<char*>(slab);
    slabLeft = kSlabBytes;
  }
  void* b = slabCursor;
  slabCursor += bytes;
  slabLeft -= bytes;
  return b;
}

}  // namespace

// --- chunks -----------------------------------------------------------------

void* chunkTake(uint64_t total) { return mapped(pageRound(total)); }

void* chunkResize(void* memory, uint64_t oldTotal, uint64_t newTotal) {
  const uint64_t oldBytes = pageRound(oldTotal);
  const uint64_t newBytes = pageRound(newTotal);
  if (oldBytes == newBytes) return memory;
  void* p = mremap(memory, oldBytes, newBytes, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void chunkGive(void* memory, uint64_t total) { munmap(memory, pageRound(total)); }

// --- heap blocks --------------------------------------------------------------

void* heapTake(uint64_t total) {
  const uint64_t need = total + kPrefix;
  if (need > kLargestClass) {
    const uint64_t bytes = pageRound(need);
    auto* prefix = static_cast<Prefix*>(mapped(bytes));
    if (prefix == nullptr) return nullptr;
    *prefix = Prefix{kOwnMapping, bytes};
    return prefix + 1;
  }
  const int c = classOf(need);
  lockHeap();
  auto* prefix = static_cast<Prefix*>(takeFromClass(c));
  unlockHeap();
  if (prefix == nullptr) return nullptr;
  *prefix = Prefix{static_cast<uint64_t>(c), kPrefixTag};
  return prefix + 1;
}

void heapGive(void* memory) {
  Prefix* prefix = static_cast<Prefix*>(memory) - 1;
  if (prefix->classOrLength == kOwnMapping) {
    munmap(prefix, prefix->tagOrLength);
    return;
  }
  const uint64_t c = prefix->classOrLength;
  if (prefix->tagOrLength != kPrefixTag || c >= kClasses) std::abort();  // not a heap block of ours, or given back twice
  prefix->tagOrLength = 0;
  auto* b = reinterpret_cast<FreeBlock*>(prefix);
  lockHeap();
  b->next = freeLists[c];
  freeLists[c] = b;
  unlockHeap();
}

}  // namespace qdos_backing

extern "C" {

void qdosHeapLockForFork(void) { qdos_backing::lockHeap(); }
void qdosHeapUnlockAfterFork(void) { qdos_backing::unlockHeap(); }

}  // extern "C"
