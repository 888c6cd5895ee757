// qdos: the kernel-services stand-in (chunk memory, process heap, page size,
// stack region, process id, sleep) with the fault-injection and accounting
// controls that hosts and tests use on the same instance as the module.
//
// Every block, chunk or heap, carries a 16-byte hidden header in front of the
// pointer handed out:
//
//   malloc'd block:  [ bytes (u64) | tag (u64) ][ caller's bytes ...        ]
//                    ^ header                   ^ returned pointer (16-aligned)
//
// `bytes` is the caller's size (chunks only; it lets the live byte total be
// kept without a map), `tag` tells a live chunk from a live heap block and is
// cleared on release, so a block given to the wrong release function, or
// given back twice while its memory is still mapped, stops the process
// instead of corrupting the counts.
//
// All state is a handful of atomics; no function takes a lock and none prints.
//
// Where the memory comes from is the one thing the two builds of this file
// differ in. libqdos.so takes it from the C library's malloc; built with
// QDOS_MMAP_BACKING (libqdmalloc.so, which is itself the C library's malloc)
// it takes it from qdos_mmap.cpp: chunks straight from mmap, heap blocks
// from a small mmap-backed allocator of its own. Every count, budget and
// check below is the same in both.
#include "qdos.h"
#include "qdos_backing.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <thread>

#ifndef QDOS_MMAP_BACKING
namespace qdos_backing {
void* chunkTake(uint64_t total) { return std::malloc(total); }
void* chunkResize(void* memory, uint64_t, uint64_t newTotal) { return std::realloc(memory, newTotal); }
void chunkGive(void* memory, uint64_t) { std::free(memory); }
void* heapTake(uint64_t total) { return std::malloc(total); }
void heapGive(void* memory) { std::free(memory); }
}  // namespace qdos_backing
#endif

namespace {

struct alignas(16) BlockHeader {
  uint64_t bytes;  // caller's size of a chunk; 0 for heap blocks
  uint64_t tag;    // kChunkTag / kHeapTag while live, 0 once released
};
static_assert(sizeof(BlockHeader) == 16, "the header must keep the 16-byte alignment of malloc");
static_assert(alignof(std::max_align_t) >= 16,
              "malloc must return 16-byte-aligned memory for chunks to be 16-byte aligned");

constexpr uint64_t kChunkTag = 0x4B4E4843534F4451ull;  // "QDOSCHNK"
constexpr uint64_t kHeapTag = 0x50414548534F4451ull;   // "QDOSHEAP"

// A budget is the number of allocations still allowed; any negative value
// means unlimited. Budgets and counters are independent of each other, so
// relaxed ordering is enough: no other memory is published through them.
std::atomic<int64_t> chunkBudget{-1};
std::atomic<int64_t> heapBudget{-1};
std::atomic<int64_t> tableBudget{-1};

std::atomic<uint64_t> liveChunks{0};
std::atomic<uint64_t> liveChunkBytes{0};
std::atomic<uint64_t> peakChunkBytes{0};
std::atomic<uint64_t> liveHeapBlocks{0};
std::atomic<uint64_t> chunkAttempts{0};
std::atomic<uint64_t> chunksTaken{0};  // the ones returned are those taken less the live ones
std::atomic<uint64_t> heapAttempts{0};
std::atomic<uint64_t> tableAttempts{0};
std::atomic<uint64_t> liveTables{0};

std::atomic<double> sleepScale{1.0};
std::atomic<uint64_t> sleepRequestedMs{0};
std::atomic<uint64_t> sleptMicroseconds{0};

// Counts one attempt and takes one unit of the budget. The decrement is a
// single compare-and-swap from a positive value, so concurrent callers never
// take more units than the budget held.
bool admit(std::atomic<int64_t>& budget, std::atomic<uint64_t>& attempts) {
  attempts.fetch_add(1, std::memory_order_relaxed);
  int64_t left = budget.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) return true;
    if (left == 0) return false;
    if (budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
}

void raisePeak(uint64_t live) {
  uint64_t peak = peakChunkBytes.load(std::memory_order_relaxed);
  while (live > peak &&
         !peakChunkBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void addChunkBytes(uint64_t bytes) {
  raisePeak(liveChunkBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void subChunkBytes(uint64_t bytes) { liveChunkBytes.fetch_sub(bytes, std::memory_order_relaxed); }

// Sizes that would overflow header + bytes in size_t are refused like a
// failed allocation.
bool fits(uint64_t bytes) { return bytes <= static_cast<uint64_t>(PTRDIFF_MAX) - sizeof(BlockHeader); }

BlockHeader* headerOf(void* memory, uint64_t expectedTag) {
  BlockHeader* header = static_cast<BlockHeader*>(memory) - 1;
  if (header->tag != expectedTag) std::abort();  // wrong release function or released twice
  return header;
}

}  // namespace

extern "C" {

void* qdosChunkAlloc(uint64_t bytes) {
  if (bytes == 0) return nullptr;  // refused before the budget: not an attempt
  if (!admit(chunkBudget, chunkAttempts) || !fits(bytes)) return nullptr;
  auto* header = static_cast<BlockHeader*>(qdos_backing::chunkTake(sizeof(BlockHeader) + bytes));
  if (header == nullptr) return nullptr;
  header->bytes = bytes;
  header->tag = kChunkTag;
  liveChunks.fetch_add(1, std::memory_order_relaxed);
  chunksTaken.fetch_add(1, std::memory_order_relaxed);
  addChunkBytes(bytes);
  return header + 1;
}

void qdosChunkFree(void* memory) {
  if (memory == nullptr) return;
  BlockHeader* header = headerOf(memory, kChunkTag);
  header->tag = 0;
  subChunkBytes(header->bytes);
  liveChunks.fetch_sub(1, std::memory_order_relaxed);
  qdos_backing::chunkGive(header, sizeof(BlockHeader) + header->bytes);
}

void* qdosChunkRealloc(void* memory, uint64_t bytes) {
  if (memory == nullptr) return qdosChunkAlloc(bytes);
  if (bytes == 0) return nullptr;  // refused; the old block stays valid
  BlockHeader* header = headerOf(memory, kChunkTag);
  const uint64_t old = header->bytes;
  if (bytes == old) return memory;
  if (bytes > old && (!admit(chunkBudget, chunkAttempts) || !fits(bytes))) return nullptr;
  // A failed resize leaves the old block untouched, header included.
  auto* moved = static_cast<BlockHeader*>(
      qdos_backing::chunkResize(header, sizeof(BlockHeader) + old, sizeof(BlockHeader) + bytes));
  if (moved == nullptr) return nullptr;
  moved->bytes = bytes;
  if (bytes > old) {
    addChunkBytes(bytes - old);
  } else {
    subChunkBytes(old - bytes);
  }
  return moved + 1;
}

void* qdosHeapAlloc(uint64_t bytes) {
  if (!admit(heapBudget, heapAttempts) || !fits(bytes)) return nullptr;
  auto* header = static_cast<BlockHeader*>(qdos_backing::heapTake(sizeof(BlockHeader) + bytes));
  if (header == nullptr) return nullptr;
  header->bytes = 0;
  header->tag = kHeapTag;
  liveHeapBlocks.fetch_add(1, std::memory_order_relaxed);
  return header + 1;
}

void qdosHeapFree(void* memory) {
  if (memory == nullptr) return;
  BlockHeader* header = headerOf(memory, kHeapTag);
  header->tag = 0;
  liveHeapBlocks.fetch_sub(1, std::memory_order_relaxed);
  qdos_backing::heapGive(header);
}

// Tables come from mmap in both builds: anonymous mappings are zero-filled
// and committed page by page as they are written, which a sparse address
// table needs, and they keep the tables out of the heap's counts.
void* qdosTableAlloc(uint64_t bytes) {
  if (bytes == 0 || !fits(bytes)) return nullptr;
  if (!admit(tableBudget, tableAttempts)) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  liveTables.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void qdosTableFree(void* memory, uint64_t bytes) {
  if (memory == nullptr) return;
  if (munmap(memory, bytes) != 0) std::abort();  // not a table, or the wrong size
  liveTables.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t qdosPageSize(void) {
  static const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

// The calling thread's usable stack as pthread reports it: [low, low + size).
// For the main thread glibc derives it from /proc/self/maps and RLIMIT_STACK.
// The low end is the lowest usable address, above any guard area.
int qdosStackRegion(const void* addr, uintptr_t* allocationBase, uintptr_t* pageStart) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr || size == 0) return -1;

  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t base = reinterpret_cast<uintptr_t>(low);
  if (a < base || a - base >= size) return -1;
  if (allocationBase != nullptr) *allocationBase = base;
  if (pageStart != nullptr) *pageStart = a & ~static_cast<uintptr_t>(qdosPageSize() - 1);
  return 0;
}

uint32_t qdosProcessId(void) { return static_cast<uint32_t>(getpid()); }

void qdosSleep(uint32_t ms) {
  sleepRequestedMs.fetch_add(ms, std::memory_order_relaxed);
  const double scaled = ms * sleepScale.load(std::memory_order_relaxed);
  if (!(scaled > 0)) return;  // 0, negative or NaN: no sleep
  // The one duration both counted and slept, so the count is what was slept.
  const std::chrono::duration<double, std::milli> pause(scaled);
  sleptMicroseconds.fetch_add(
      static_cast<uint64_t>(std::llround(std::chrono::duration<double, std::micro>(pause).count())),
      std::memory_order_relaxed);
  std::this_thread::sleep_for(pause);
}

int qdosEnableProcessFence(void) {
  // Registration is per process and idempotent; it fails on kernels
  // without the expedited command.
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 0 : -1;
}

void qdosProcessFence(void) { syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

void qdosSetChunkBudget(int64_t n) { chunkBudget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
void qdosSetHeapBudget(int64_t n) { heapBudget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
void qdosSetTableBudget(int64_t n) { tableBudget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
uint64_t qdosLiveTables(void) { return liveTables.load(std::memory_order_relaxed); }

uint64_t qdosLiveChunks(void) { return liveChunks.load(std::memory_order_relaxed); }
uint64_t qdosLiveChunkBytes(void) { return liveChunkBytes.load(std::memory_order_relaxed); }
uint64_t qdosLiveHeapBlocks(void) { return liveHeapBlocks.load(std::memory_order_relaxed); }

void qdosSetSleepScale(double factor) { sleepScale.store(factor, std::memory_order_relaxed); }
uint64_t qdosSleepRequestedMs(void) { return sleepRequestedMs.load(std::memory_order_relaxed); }
uint64_t qdosSleptMicroseconds(void) { return sleptMicroseconds.load(std::memory_order_relaxed); }

uint64_t qdosChunkAllocAttempts(void) { return chunkAttempts.load(std::memory_order_relaxed); }
uint64_t qdosHeapAllocAttempts(void) { return heapAttempts.load(std::memory_order_relaxed); }
uint64_t qdosChunksTaken(void) { return chunksTaken.load(std::memory_order_relaxed); }
uint64_t qdosChunksReturned(void) {
  // The live count first: a chunk taken in between then raises both reads
  // alike or only the later one, never making the difference wrap.
  const uint64_t live = liveChunks.load(std::memory_order_relaxed);
  return chunksTaken.load(std::memory_order_relaxed) - live;
}

uint64_t qdosPeakChunkBytes(void) { return peakChunkBytes.load(std::memory_order_relaxed); }
void qdosResetPeakChunkBytes(void) {
  peakChunkBytes.store(liveChunkBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // extern "C"
