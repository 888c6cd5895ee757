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
// wants to enter while a report runs waits until the report is over. The
// store of the busy word and the load of reportInProgress are sequentially
// consistent on both sides, so an owner and a report never both proceed.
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
  void enter();
  void leave() { busy_->store(0, std::memory_order_release); }
  bool inside() const { return busy_->load(std::memory_order_relaxed) != 0; }

 private:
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

// The report side: waits until the owner of busy is outside its section.
// Only meaningful while reportInProgress is set by the caller.
void waitUntilParked(const std::atomic<uint32_t>& busy);

// FSGET and FSRESIZE: wait while a full report is being written.
inline void waitForReport() {
  if (g_locks.reportInProgress.load(std::memory_order_relaxed) != 0) {
    SltsPrRead(g_locks.threadContext, &g_locks.reportLock);
    SltsPrUnlock(g_locks.threadContext, &g_locks.reportLock);
  }
}

}  // namespace qdmm
