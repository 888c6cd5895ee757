/*
 * Turns SIGINT and SIGTERM into a stop flag for as long as an InterruptGuard exists.
 */
#include "interrupt.h"

namespace qdmm::tool {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores to it");

// There is one slot for the flag, so guards must not overlap.
std::atomic<bool>* g_stop = nullptr;
std::atomic<bool> g_interrupted{false};

void onSignal(int) {
  g_interrupted.store(true, std::memory_order_relaxed);
  if (std::atomic<bool>* stop = g_stop) stop->store(true, std::memory_order_relaxed);
}

}  // namespace

InterruptGuard::InterruptGuard(std::atomic<bool>& stop) {
  g_interrupted.store(false, std::memory_order_relaxed);
  // Set before the handlers are installed, so the first signal already finds its flag.
  g_stop = &stop;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // The reset is per signal: a SIGTERM after a SIGINT still reaches onSignal.
  sa.sa_flags = SA_RESETHAND;  // the second signal ends the process
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

InterruptGuard::~InterruptGuard() {
  // The old handlers return first; g_interrupted is kept, so interrupted() still answers
  // afterwards.
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  g_stop = nullptr;
}

bool InterruptGuard::interrupted() { return g_interrupted.load(std::memory_order_relaxed); }

}  // namespace qdmm::tool
