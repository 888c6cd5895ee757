// Waiting for another thread of the same benchmark without a lock: a few
// spins with the processor's pause hint, then a yield, so that a waiting
// thread gives its core to the one it waits for when the benchmark runs more
// threads than it has cores.
#pragma once

#include <cstdint>
#include <thread>

namespace bench {

class Backoff {
 public:
  void pause() {
    if (spins_ < kSpinsBeforeYield) {
      ++spins_;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr uint32_t kSpinsBeforeYield = 64;
  uint32_t spins_ = 0;
};

}  // namespace bench
