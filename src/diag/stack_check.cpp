#include "diag/stack_check.h"

#include <atomic>
#include <cstdlib>

#include "fs/handle_scope.h"
#include "pools/locks.h"
#include "qdos/qdos.h"
#include "services/imports.h"

namespace qdmm {

namespace {

constexpr uintptr_t kReserve = 0xFFFF;

std::atomic<uint32_t> g_pageSize{0};

// The lowest address of the calling thread's stack plus the reserve, and the
// start of the probe's page; false when the stack cannot be determined.
bool stackRegion(const void* probe, uintptr_t* limit, uintptr_t* pageStart) {
  uintptr_t base = 0;
  if (qdosStackRegion(probe, &base, pageStart) != 0) return false;
  *limit = base + kReserve;
  return true;
}

// Always WorkspaceErrors, whatever the flags say, except for a handle that
// names nothing of ours: that is no workspace to signal against.
[[noreturn]] void noStack(QdHandle h) {
  signalRoutedNoMemory(h, resolveHandle(h).refused(), QD_NOMEMORY_STACK);
}

}  // namespace

uintptr_t FSSTACKCHECK(QdHandle h, uint32_t needed) {
  if (g_pageSize.load(std::memory_order_relaxed) == 0)
    g_pageSize.store(qdosPageSize(), std::memory_order_relaxed);

  volatile char probeByte = 0;
  const auto probe = reinterpret_cast<uintptr_t>(&probeByte);
  uintptr_t pageStart = 0;

  void* cached = nullptr;
  uintptr_t limit = 0;
  if (sltskyg(g_locks.threadContext, &g_locks.stackLimitKey, &cached) >= 0) limit = reinterpret_cast<uintptr_t>(cached);
  if (limit == 0) {
    if (!stackRegion(const_cast<char*>(&probeByte), &limit, &pageStart)) noStack(h);
    sltskys(g_locks.threadContext, &g_locks.stackLimitKey, reinterpret_cast<void*>(limit));
  }

  // Quick test: probe - needed > limit, without wrap-around.
  if (probe >= needed && probe - needed > limit) return limit;

  // Second test, against the stack the thread is running on now, leaving
  // out the current page and the one below it.
  uintptr_t current = 0;
  if (!stackRegion(const_cast<char*>(&probeByte), &current, &pageStart)) noStack(h);
  const uintptr_t page = g_pageSize.load(std::memory_order_relaxed);
  if (pageStart >= page) {
    const uintptr_t p = pageStart - page;
    if (p >= current + needed) return current + needed;
  }
  noStack(h);
}

}  // namespace qdmm
