#include "pools/locks.h"

#include <sched.h>

#include "qdos/qdos.h"

namespace qdmm {

ModuleLocks g_locks;

void Section::enterAfterReport() {
  do {
    // The report holds reportLock for writing while the flag is set, so this
    // waits until it is over.
    waitForReport();
  } while (!tryEnter());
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
  SltsPrWrite(g_locks.threadContext, &g_locks.reportLock);
  g_locks.reportInProgress.store(1, std::memory_order_seq_cst);
  if (g_locks.asymmetricFence) qdosProcessFence();
}

void endFullReport() {
  g_locks.reportInProgress.store(0, std::memory_order_seq_cst);
  SltsPrUnlock(g_locks.threadContext, &g_locks.reportLock);
}

void waitUntilParked(const std::atomic<uint32_t>& busy) {
  while (busy.load(std::memory_order_seq_cst) != 0) sched_yield();
}

}  // namespace qdmm
