#include "pools/locks.h"

#include <sched.h>

namespace qdmm {

ModuleLocks g_locks;

void Section::enter() {
  for (;;) {
    waitForReport();
    busy_->store(1, std::memory_order_seq_cst);
    if (g_locks.reportInProgress.load(std::memory_order_seq_cst) == 0) return;
    // A report started between the check and the store: step back and let it run.
    busy_->store(0, std::memory_order_seq_cst);
    // The report holds reportLock for writing while the flag is set, so the
    // next waitForReport blocks until it is over.
    sched_yield();
  }
}

sltsmx& ParkedLock::lockParked(sltsmx& m, std::atomic<uint32_t>* busy) {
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

void waitUntilParked(const std::atomic<uint32_t>& busy) {
  while (busy.load(std::memory_order_seq_cst) != 0) sched_yield();
}

}  // namespace qdmm
