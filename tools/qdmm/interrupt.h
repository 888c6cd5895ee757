// Ctrl-C during `qdmm run`: the first SIGINT (or SIGTERM) only asks the
// workers to stop, so the run still tears the module down, proves what came
// back and prints its partial summary; a second one ends the process as
// usual.
#pragma once

#include <atomic>
#include <csignal>

namespace qdmm::tool {

// Exit status of a run stopped by Ctrl-C (128 + SIGINT, as the shell's).
constexpr int kExitInterrupted = 130;

class InterruptGuard {
 public:
  // While the guard lives, the signals set stop (lock-free, so the handler
  // may store to it).
  explicit InterruptGuard(std::atomic<bool>& stop);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // A signal arrived while a guard lived (since the last guard was made).
  static bool interrupted();

 private:
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace qdmm::tool
