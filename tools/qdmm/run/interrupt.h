// Ctrl-C during `qdmm run`: the first SIGINT (or SIGTERM) only asks the
// workers to stop, so the run still tears the module down, proves what came
// back and prints its partial summary; a second one during the workload
// ends the process as usual.
//
// No handler runs asynchronously: while the guard lives the two signals are
// blocked in the thread that made it and in every thread started after it,
// and the run polls for them (sigtimedwait), on the progress thread.
#pragma once

#include <csignal>

namespace qdmm::tool {

// Exit status of a run stopped by Ctrl-C (128 + SIGINT, as the shell's).
constexpr int kExitInterrupted = 130;

class InterruptGuard {
 public:
  InterruptGuard();
  // Takes signals that arrived meanwhile, so that none ends the process
  // after the guard; restores the thread's signal mask.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Whether a signal has arrived. The first time it has, the calling thread
  // lets the next one through, which then ends the process.
  bool poll();
  bool interrupted() const { return interrupted_; }

 private:
  sigset_t signals_{};
  sigset_t oldMask_{};
  bool interrupted_ = false;
};

}  // namespace qdmm::tool
