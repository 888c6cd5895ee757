#include "pools/locks.h"

#include <sched.h>

#include <cstdio>

#include "qdos/qdos.h"

namespace qdmm {

// Constant-initialised: a program whose C allocator is the module
// (libqdmalloc.so) may allocate before this library's initialisers run.
constinit ModuleLocks g_locks{};

void lockAllForFork() {
  // The rank verifier is bypassed: it allows one global-pool lock per
  // thread, and the forking thread takes them all. Taking every lock in
  // rank order (and the global-pool locks in index order) cannot deadlock
  // with a thread that holds one and waits for a later one.
  SltsContext* ctx = g_locks.threadContext;
  for (uint32_t i = 0; i < g_settings.globalSubPools; ++i) sltsmna(ctx, &g_locks.globalPoolLocks[i].mutex);
  for (sltsmx& c : g_locks.classLocks) sltsmna(ctx, &c);
  SltsPrRead(ctx, &g_locks.reportLock);
  sltsmna(ctx, &g_locks.registryLock);
  sltsmna(ctx, &g_locks.chunkMapLock);
}

void unlockAllAfterFork() {
  SltsContext* ctx = g_locks.threadContext;
  sltsmnr(ctx, &g_locks.chunkMapLock);
  sltsmnr(ctx, &g_locks.registryLock);
  SltsPrUnlock(ctx, &g_locks.reportLock);
  for (int c = kClassCount - 1; c >= 0; --c) sltsmnr(ctx, &g_locks.classLocks[c]);
  for (uint32_t i = g_settings.globalSubPools; i-- > 0;) sltsmnr(ctx, &g_locks.globalPoolLocks[i].mutex);
}

#if QDMM_CHECKING >= 1
namespace lockrank {

namespace {

constexpr int kRanks = static_cast<int>(LockRank::kCount);

// What this thread holds: the lock at each rank (ranks are taken strictly
// increasing, so one at most), and how deep it is in set-up or tear-down.
struct Held {
  const void* lock[kRanks];
  int alone;
};
thread_local Held t_held;

// "classLocks[2]" and the like, into a caller's buffer (the failure path
// allocates nothing).
const char* nameOf(const void* lock, char (&buffer)[32]) {
  for (int c = 0; c < kClassCount; ++c)
    if (lock == &g_locks.classLocks[c]) {
      std::snprintf(buffer, sizeof buffer, "classLocks[%d]", c);
      return buffer;
    }
  for (uint32_t i = 0; i < kMostSubPools; ++i)
    if (lock == &g_locks.globalPoolLocks[i].mutex) {
      if (i == 0) return "globalPoolLock";
      std::snprintf(buffer, sizeof buffer, "globalPoolLock of sub-pool %u", i);
      return buffer;
    }
  if (lock == &g_locks.reportLock) return "reportLock";
  if (lock == &g_locks.registryLock) return "registryLock";
  if (lock == &g_locks.chunkMapLock) return "chunkMapLock";
  return "a mutex outside the lock order";
}

const char* rankName(LockRank r) {
  switch (r) {
    case LockRank::kGlobalPool: return "globalPoolLock";
    case LockRank::kClass: return "a class lock";
    case LockRank::kReport: return "reportLock";
    case LockRank::kRegistry: return "registryLock";
    case LockRank::kChunkMap: return "chunkMapLock";
    case LockRank::kCount: break;
  }
  return "a lock of no rank";
}

}  // namespace

void acquiring(LockRank r, const void* lock) {
  char wanted[32], held[32], message[128];
  if (r == LockRank::kCount) {
    std::snprintf(message, sizeof message, "%s has no rank in the lock order", nameOf(lock, wanted));
    checking::fail(__FILE__, __LINE__, "lock order", message);
  }
  for (int i = kRanks - 1; i >= static_cast<int>(r); --i) {
    if (t_held.lock[i] == nullptr) continue;
    std::snprintf(message, sizeof message, "taking %s while holding %s", nameOf(lock, wanted),
                  nameOf(t_held.lock[i], held));
    checking::fail(__FILE__, __LINE__, "lock order", message);
  }
  t_held.lock[static_cast<int>(r)] = lock;
}

void released(LockRank r, const void* lock) {
  QDMM_ASSERT(r != LockRank::kCount && t_held.lock[static_cast<int>(r)] == lock,
              "the lock released is the one this thread holds at its rank");
  t_held.lock[static_cast<int>(r)] = nullptr;
}

void assertHeld(const sltsmx& m) {
  if (t_held.alone > 0) return;
  const LockRank r = rankOf(m);
  if (r != LockRank::kCount && t_held.lock[static_cast<int>(r)] == &m) return;
  char name[32], message[96];
  std::snprintf(message, sizeof message, "the caller holds %s", nameOf(&m, name));
  checking::fail(__FILE__, __LINE__, "lock held", message);
}

void assertHeld(LockRank r) {
  if (t_held.alone > 0) return;
  if (r != LockRank::kCount && t_held.lock[static_cast<int>(r)] != nullptr) return;
  char message[96];
  std::snprintf(message, sizeof message, "the caller holds %s", rankName(r));
  checking::fail(__FILE__, __LINE__, "lock held", message);
}

void assertNoneHeld() {
  for (const void* lock : t_held.lock) {
    if (lock == nullptr) continue;
    char name[32], message[96];
    std::snprintf(message, sizeof message, "a signal leaves the module while it holds %s", nameOf(lock, name));
    checking::fail(__FILE__, __LINE__, "lock held", message);
  }
}

void enterAlone() { ++t_held.alone; }
void leaveAlone() { --t_held.alone; }

}  // namespace lockrank
#endif

void Section::enterAfterReport() {
  do {
    // The report holds reportLock for writing while the flag is set, so this
    // waits until it is over.
    waitForReport();
  } while (!tryEnter());
}

sltsmx& ParkedLock::lockParked(sltsmx& m, std::atomic<uint32_t>* busy) {
  // Verified before the wait, so that a reversed order stops here rather
  // than in a deadlock.
  lockrank::acquiring(rankOf(m), &m);
  // Only an owner inside its section parks; the busy word is written by its
  // owner alone, so the owner reads it exactly.
  if (busy == nullptr || busy->load(std::memory_order_relaxed) == 0) {
    sltsmna(g_locks.threadContext, &m);
    return m;
  }
  Section s(*busy);
  s.leave();
  sltsmna(g_locks.threadContext, &m);
  s.enter();
  return m;
}

void chooseSectionFence() {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer cannot see the process-wide barrier: use fences it
  // understands.
  g_locks.asymmetricFence = false;
#else
  g_locks.asymmetricFence = qdosEnableProcessFence() == 0;
#endif
}

void beginFullReport() {
  lockrank::acquiring(LockRank::kReport, &g_locks.reportLock);
  SltsPrWrite(g_locks.threadContext, &g_locks.reportLock);
  g_locks.reportInProgress.store(1, std::memory_order_seq_cst);
  if (g_locks.asymmetricFence) qdosProcessFence();
}

void endFullReport() {
  g_locks.reportInProgress.store(0, std::memory_order_seq_cst);
  SltsPrUnlock(g_locks.threadContext, &g_locks.reportLock);
  lockrank::released(LockRank::kReport, &g_locks.reportLock);
}

void waitUntilParked(const std::atomic<uint32_t>& busy) {
  // Only a full report may wait for owners: it holds reportLock for writing.
  assertHeld(LockRank::kReport);
  while (busy.load(std::memory_order_seq_cst) != 0) sched_yield();
}

}  // namespace qdmm
