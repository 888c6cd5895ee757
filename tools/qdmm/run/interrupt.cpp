/*
 * Keeps SIGINT and SIGTERM blocked and collects them with a zero-timeout sigtimedwait, so a poll
 * never waits.
 */
#include "interrupt.h"

#include <pthread.h>

#include <ctime>

namespace qdmm::tool {

InterruptGuard::InterruptGuard() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &oldMask_);
}

InterruptGuard::~InterruptGuard() {
  const timespec now{};
  while (sigtimedwait(&signals_, nullptr, &now) > 0) interrupted_ = true;
  // Restored only after the loop has taken what was pending, or a leftover signal could end the
  // process here.
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

bool InterruptGuard::poll() {
  if (interrupted_) return true;
  const timespec now{};
  if (sigtimedwait(&signals_, nullptr, &now) <= 0) return false;
  interrupted_ = true;
  // The next one reaches this thread with its default action.
  pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
  return true;
}

}  // namespace qdmm::tool
