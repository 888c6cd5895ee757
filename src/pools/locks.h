// The module's locks and thread-services state, created by GlobalConstructor
// and destroyed by GlobalDestructor.
//
// Lock order. Every lock has a rank (LockRank below) and a thread that holds
// several took them in strictly increasing rank:
//
//     globalPoolLock  ->  classLocks[c]  ->  reportLock  ->  registryLock  ->  chunkMapLock
//
// No thread ever waits for a lock while holding one of the same or a higher
// rank. Each sub-pool of the global pool has its own globalPoolLock; they
// share one rank, so a thread holds at most one of them. The four class locks share one rank: a thread holds at most one of
// them (every move of a chunk concerns one class), so holding two is a
// fault. reportLock has one rank for both sides: a full report takes it for
// writing under the class lock (and globalPoolLock) of a shortage, and an
// owner that re-enters its section after a report takes and at once drops
// the read side while it holds a class lock or globalPoolLock; nothing is
// ever taken under the read side, and a thread that holds either side and
// asks for the other (or for the read side again) would wait for itself.
// The checking build verifies the order on every acquisition through the
// guards below, and functions that need a lock held assert it (assertHeld).
//
// Report sections. A full report (code 4582) walks every workspace's chunks
// and the global pool while other threads keep running, so every change to
// a workspace's blocks or chunk list, and every change to the global pool,
// happens inside a section of its owner (Section below): a busy word set on
// entry and cleared on exit. A full report first sets reportInProgress, then
// waits until each owner it walks is outside its section; an owner that
// wants to enter while a report runs waits until the report is over.
// An owner stores its busy word and then reads reportInProgress; a report
// raises reportInProgress and then reads the busy words. Either both sides
// order store before load with a full fence (sequentially consistent
// atomics), or, where the kernel offers a process-wide barrier, the report
// issues that barrier and the owner needs only a compiler fence, which keeps
// the owner's fast path free of locked instructions. Either way an owner and
// a report never both proceed.
// An owner leaves its section (parks) before it waits for a class lock, the
// global pool lock or the report lock, and enters it again once it holds the
// lock; its state is consistent at those points. A report therefore never
// waits for a thread that waits for the report.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/settings.h"
#include "services/checking.h"
#include "zelcore9/zelcore9.h"

namespace qdmm {

// A mutex alone on its cache line, so that threads that take different
// ones never contend for the line.
struct alignas(64) LineMutex {
  sltsmx mutex;
};

struct ModuleLocks {
  SltsContext* threadContext;
  sltsky stackLimitKey;
  sltsky subPoolKey;  // each thread's global sub-pool + 1 (0: none chosen yet); created at set-up,
                      // deleted at tear-down
  sltsmx classLocks[kClassCount];
  // globalPoolLock of each sub-pool of the global pool, the first
  // g_settings.globalSubPools of them created; [0] is the whole pool's when
  // it is not split.
  LineMutex globalPoolLocks[kMostSubPools];
  sltsrw reportLock;
  sltsmx registryLock;  // guards publishing and retiring WorkspaceMemory records
  sltsmx chunkMapLock;  // guards every change of the chunk map (pools/chunk_map.h); nothing is
                        // taken under it
  std::atomic<uint16_t> reportInProgress;
  // Set once at set-up: reports pair their process-wide barrier with the
  // owners' compiler fences (see above).
  bool asymmetricFence;
};

extern ModuleLocks g_locks;

enum class LockRank : uint8_t {
  kGlobalPool,  // globalPoolLock
  kClass,       // classLocks[c], any c: at most one held by a thread
  kReport,      // reportLock, for reading or for writing
  kRegistry,    // registryLock
  kChunkMap,    // chunkMapLock
  kCount,       // not a lock: what rankOf answers for a mutex of no rank
};

// The rank of one of g_locks' mutexes.
inline bool isGlobalPoolLock(const sltsmx& m) {
  const auto at = reinterpret_cast<uintptr_t>(&m);
  return at >= reinterpret_cast<uintptr_t>(&g_locks.globalPoolLocks[0]) &&
         at < reinterpret_cast<uintptr_t>(&g_locks.globalPoolLocks[kMostSubPools]);
}

inline LockRank rankOf(const sltsmx& m) {
  if (isGlobalPoolLock(m)) return LockRank::kGlobalPool;
  for (const sltsmx& c : g_locks.classLocks)
    if (&m == &c) return LockRank::kClass;
  if (&m == &g_locks.registryLock) return LockRank::kRegistry;
  if (&m == &g_locks.chunkMapLock) return LockRank::kChunkMap;
  return LockRank::kCount;
}

// The ranks verifier: a per-thread record of the lock held at each rank.
// Only the checking build keeps it; in release these are empty.
namespace lockrank {
#if QDMM_CHECKING >= 1
// Before waiting for lock (of rank r): aborts, naming both locks, when the
// thread holds a lock of rank r or higher; then records lock as held.
void acquiring(LockRank r, const void* lock);
// After releasing lock: it must be the one recorded at rank r.
void released(LockRank r, const void* lock);
// Aborts unless the thread holds m (or runs set-up or tear-down).
void assertHeld(const sltsmx& m);
// Aborts unless the thread holds a lock of rank r (or runs set-up or
// tear-down); for reportLock, whose two sides share a rank.
void assertHeld(LockRank r);
void enterAlone();
void leaveAlone();
// Aborts, naming the lock, when the thread holds any lock of the order (a
// signal is about to leave the module).
void assertNoneHeld();
#else
inline void acquiring(LockRank, const void*) {}
inline void released(LockRank, const void*) {}
inline void assertHeld(const sltsmx&) {}
inline void assertHeld(LockRank) {}
inline void enterAlone() {}
inline void leaveAlone() {}
inline void assertNoneHeld() {}
#endif
}  // namespace lockrank

using lockrank::assertHeld;

// Set-up and tear-down run while no other thread may be inside the module
// (GlobalConstructor, GlobalDestructor): for their scope, functions that
// need a lock held accept a caller that holds none, as OSAlloc in the first
// fill of the pools and ReleasePoolChunk in FreeCommonPools do. The order of
// the locks they do take is verified as always.
class AloneScope {
 public:
  AloneScope() { lockrank::enterAlone(); }
  ~AloneScope() { lockrank::leaveAlone(); }
  AloneScope(const AloneScope&) = delete;
  AloneScope& operator=(const AloneScope&) = delete;
};

struct AdoptLock {};

class MutexGuard {
 public:
  explicit MutexGuard(sltsmx& m) : m_(&m) {
    lockrank::acquiring(rankOf(m), m_);
    sltsmna(g_locks.threadContext, m_);
  }
  // Takes over a mutex the caller already holds and recorded as acquired
  // (ParkedLock).
  MutexGuard(sltsmx& m, AdoptLock) : m_(&m) {}
  ~MutexGuard() { release(); }
  void release() {
    if (m_ == nullptr) return;
    sltsmnr(g_locks.threadContext, m_);
    lockrank::released(rankOf(*m_), m_);
    m_ = nullptr;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  sltsmx* m_;
};

// The owner side of the report protocol: one busy word per workspace and one
// for the global pool.
class Section {
 public:
  explicit Section(std::atomic<uint32_t>& busy) : busy_(&busy) {}
  // Enters; while a full report runs, waits for it on reportLock first.
  void enter() {
    if (!tryEnter()) enterAfterReport();
  }
  void leave() { busy_->store(0, std::memory_order_release); }
  bool inside() const { return busy_->load(std::memory_order_relaxed) != 0; }

 private:
  bool tryEnter() {
    if (g_locks.asymmetricFence) [[likely]] {
      // The report's process-wide barrier orders this store before this
      // load as seen from the report, so neither needs a fence. The load
      // still acquires: reading the 0 that ended a report orders that
      // report's reads of this owner's blocks before the owner's writes.
      busy_->store(1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (g_locks.reportInProgress.load(std::memory_order_acquire) == 0) [[likely]]
        return true;
    } else {
      busy_->store(1, std::memory_order_seq_cst);
      if (g_locks.reportInProgress.load(std::memory_order_seq_cst) == 0) return true;
    }
    busy_->store(0, std::memory_order_seq_cst);  // a report runs: step back
    return false;
  }
  void enterAfterReport();

  std::atomic<uint32_t>* busy_;
};

// Holds a section for a scope (also when a signal unwinds the scope).
class SectionGuard {
 public:
  explicit SectionGuard(std::atomic<uint32_t>& busy) : s_(busy) { s_.enter(); }
  ~SectionGuard() { s_.leave(); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  Section s_;
};

// Leaves the section for the time a lock is waited for: lock m, then enter
// again. The lock is released when the guard goes (the section stays).
class ParkedLock {
 public:
  ParkedLock(sltsmx& m, std::atomic<uint32_t>* busy) : lock_(lockParked(m, busy), AdoptLock{}) {}
  void release() { lock_.release(); }

 private:
  static sltsmx& lockParked(sltsmx& m, std::atomic<uint32_t>* busy);
  MutexGuard lock_;
};

// The report side. beginFullReport takes reportLock for writing and raises
// reportInProgress (in that order, so that a second full report waiting for
// the lock never runs with the flag cleared by the first); endFullReport
// drops the flag and releases the lock. waitUntilParked waits until the
// owner of busy is outside its section, and is meaningful only in between.
void beginFullReport();
void endFullReport();
void waitUntilParked(const std::atomic<uint32_t>& busy);

// fork() in a threaded process: the parent takes every lock of the order
// before it forks (the global-pool locks, the class locks, reportLock for
// reading, registryLock) and releases them after, in the parent and in the
// child, so that the child never inherits a lock held by a thread it does
// not have. reportLock is taken for reading: a full report, its only
// writer, is then not running, and the read side, unlike the write side,
// may be released by a thread other than the one that took it (the child's
// only thread). Only while the module is constructed.
void lockAllForFork();
void unlockAllAfterFork();

// Decides, once at set-up, how owners and reports fence (see above).
void chooseSectionFence();

// FSGET and FSRESIZE: wait while a full report is being written.
inline void waitForReport() {
  if (g_locks.reportInProgress.load(std::memory_order_relaxed) != 0) {
    lockrank::acquiring(LockRank::kReport, &g_locks.reportLock);
    SltsPrRead(g_locks.threadContext, &g_locks.reportLock);
    SltsPrUnlock(g_locks.threadContext, &g_locks.reportLock);
    lockrank::released(LockRank::kReport, &g_locks.reportLock);
  }
}

}  // namespace qdmm
