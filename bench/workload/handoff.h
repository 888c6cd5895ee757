// P8, producer and consumer: the threads work in pairs. In each pair the
// producer allocates blocks of 16 bytes to 1 KiB (uniform, its own fixed
// sequence), writes their first and last byte and hands them through a
// bounded ring to the consumer, which writes them too and releases them, the
// way a server's request threads hand their results to a writer thread. So
// every release is of a block another thread allocated, and the blocks in
// flight are at most the ring's 64 per pair. 1, 2 and 4 pairs (2, 4 and 8
// threads). An item is one block, its allocation and its release; the
// figure is the wall time per block of all pairs together.
//
// How a run stops: Google Benchmark runs the same number of iterations in
// every thread of a run, and an iteration is one block on either side, so the
// consumer takes exactly the blocks its producer put in, neither waits for
// the other when the loop ends, and the ring is empty again for the next run.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "workload/heap.h"
#include "workload/sizes.h"
#include "workload/spin.h"
#include "workload/touch.h"

namespace bench {

constexpr uint32_t kHandoffSmallest = 16;
constexpr uint32_t kHandoffLargest = 1024;
constexpr uint32_t kHandoffSizes = 4096;  // a producer's sequence, repeated
constexpr int kMostPairs = 4;

// One producer, one consumer; no lock and no allocation. Each side keeps
// the last index it read of the other's, and reads the shared one again only
// when that copy says the ring is full (producer) or empty (consumer).
class HandoffRing {
 public:
  struct Entry {
    void* block;
    uint32_t size;
  };

  void push(Entry e) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head - tailSeen_ == kSlots) {
      Backoff backoff;
      while (head - (tailSeen_ = tail_.load(std::memory_order_acquire)) == kSlots) backoff.pause();
    }
    slots_[head & (kSlots - 1)] = e;
    head_.store(head + 1, std::memory_order_release);
  }

  Entry pop() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == headSeen_) {
      Backoff backoff;
      while (tail == (headSeen_ = head_.load(std::memory_order_acquire))) backoff.pause();
    }
    const Entry e = slots_[tail & (kSlots - 1)];
    tail_.store(tail + 1, std::memory_order_release);
    return e;
  }

 private:
  static constexpr uint64_t kSlots = 64;
  // The producer's line, the consumer's line, then the entries.
  alignas(64) std::atomic<uint64_t> head_{0};
  uint64_t tailSeen_ = 0;
  alignas(64) std::atomic<uint64_t> tail_{0};
  uint64_t headSeen_ = 0;
  alignas(64) Entry slots_[kSlots];
};

// Thread 2k produces for thread 2k + 1 through ring k; the thread count is
// even.
template <Heap H>
void handoff(benchmark::State& state, H heap, HandoffRing& ring, const uint32_t* sizes) {
  if (state.thread_index() % 2 == 0) {
    uint32_t i = 0;
    for (auto _ : state) {
      const uint32_t n = sizes[i++ % kHandoffSizes];
      void* b = heap.get(n);
      touch(b, n);
      ring.push({b, n});
    }
    state.SetItemsProcessed(state.iterations());
  } else {
    for (auto _ : state) {
      const HandoffRing::Entry e = ring.pop();
      touch(e.block, e.size);
      heap.release(e.block);
    }
  }
}

// P8/handoff/real_time/threads:<2 x pairs>
template <Heap H>
void registerHandoff(H heap) {
  static const std::vector<uint32_t> sizes =
      uniformSizes(size_t{kHandoffSizes} * kMostPairs, kHandoffSmallest, kHandoffLargest, 0x5EED0008);
  static HandoffRing rings[kMostPairs];
  benchmark::RegisterBenchmark("P8/handoff", [heap](benchmark::State& state) {
    const int pair = state.thread_index() / 2;
    handoff(state, heap, rings[pair], sizes.data() + size_t{kHandoffSizes} * pair);
  })->Threads(2)->Threads(4)->Threads(2 * kMostPairs)->UseRealTime();
}

}  // namespace bench
