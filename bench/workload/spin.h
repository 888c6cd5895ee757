// Waiting for another thread of the same benchmark without a lock: a few
// spins with the processor's pause hint, then a yield, so that a waiting
// thread gives its core to the one it waits for when the benchmark runs more
// threads than it has cores.
#pragma once

#include <atomic>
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

// The threads of one run meet here, none going on before all have arrived.
// Used again by the next run: every thread of a run passes the same count,
// and a run's threads have all left before the next run's arrive (Google
// Benchmark joins them in between).
class Rendezvous {
 public:
  void wait(int threads) {
    const uint32_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      return;
    }
    Backoff backoff;
    while (round_.load(std::memory_order_acquire) == round) backoff.pause();
  }

 private:
  std::atomic<int> arrived_{0};
  std::atomic<uint32_t> round_{0};
};

}  // namespace bench
