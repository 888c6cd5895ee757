// The module's locks and thread-services state, created by GlobalConstructor
// and destroyed by GlobalDestructor.
//
// Lock order (a thread that holds several takes them in this order):
//
//     globalPoolLock  ->  classLocks[c]  ->  reportLock (write)  ->  registryLock
//
// No thread ever waits for a lock while holding one that comes after it.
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
#include "zelcore9/zelcore9.h"

namespace qdmm {

struct ModuleLocks {
  SltsContext* threadContext;
  sltsky stackLimitKey;
  sltsmx classLocks[kClassCount];
  sltsmx globalPoolLock;
  sltsrw reportLock;
  sltsmx registryLock;  // guards publishing and retiring WorkspaceMemory records
  std::atomic<uint16_t> reportInProgress;
  // Set once at set-up: reports pair their process-wide barrier with the
  // owners' compiler fences (see above).
  bool asymmetricFence;
};

extern ModuleLocks g_locks;

struct AdoptLock {};

class MutexGuard {
 public:
  explicit MutexGuard(sltsmx& m) : m_(&m) { sltsmna(g_locks.threadContext, m_); }
  // Takes over a mutex the caller already holds.
  MutexGuard(sltsmx& m, AdoptLock) : m_(&m) {}
  ~MutexGuard() { release(); }
  void release() {
    if (m_ != nullptr) sltsmnr(g_locks.threadContext, m_);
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

// Decides, once at set-up, how owners and reports fence (see above).
void chooseSectionFence();

// FSGET and FSRESIZE: wait while a full report is being written.
inline void waitForReport() {
  if (g_locks.reportInProgress.load(std::memory_order_relaxed) != 0) {
    SltsPrRead(g_locks.threadContext, &g_locks.reportLock);
    SltsPrUnlock(g_locks.threadContext, &g_locks.reportLock);
  }
}

}  // namespace qdmm
