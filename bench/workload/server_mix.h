// P9, a server's mix: every thread keeps a table of 1,000 live blocks of
// power-law sizes from 16 bytes to 2 KiB (its own fixed sequence), and each
// step releases the block of a random slot and allocates a new one in its
// place. Every 64 steps the thread also moves the blocks of 16 random slots
// to the next thread's mailbox (allocating new ones in their place) and
// releases what the thread before it left in its own: sessions that pass
// results to one another, so that 16 of every 80 releases are of blocks
// another thread allocated. 1, 2, 4, 8 and 16 threads; with one thread the
// mailbox is its own. An item is one call (allocation or release); the
// figure is the wall time per call of all threads together.
//
// A mailbox is a list linked through the first word of its blocks (every
// block is at least 16 bytes): a thread pushes its batch as one chain with
// one compare-and-swap and takes all of its own with one exchange, so the
// timed path takes no lock and allocates nothing beside the heap's calls.
// A mailbox that holds 64 blocks or more takes no more: its sender releases
// that hand-over itself, so that a thread that falls behind (two threads on
// one core) does not make the live set grow with the length of the run.
// When the loop has ended in every thread, thread 0 reports what the heap
// holds then (workload/held.h); after that every thread releases its
// mailbox and its table, so nothing stays allocated.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "workload/heap.h"
#include "workload/held.h"
#include "workload/rng.h"
#include "workload/sizes.h"
#include "workload/spin.h"
#include "workload/touch.h"

namespace bench {

constexpr uint32_t kServerLive = 1000;  // blocks per thread
constexpr uint32_t kServerSmallest = 16;
constexpr uint32_t kServerLargest = 2048;
constexpr uint32_t kServerSteps = 64;  // steps between two hand-overs
constexpr uint32_t kServerMoved = 16;  // blocks per hand-over
constexpr int kServerMostThreads = 16;
// Blocks a mailbox holds at most before its sender releases its hand-over
// itself: threads that share a core fall behind the others, and an
// unbounded mailbox would make the live set grow with the run's length.
constexpr uint32_t kServerMostWaiting = 4 * kServerMoved;

class Mailbox {
 public:
  // Puts the chain first .. last (linked by link()) in front of the list.
  void post(void* first, void* last, uint32_t n) {
    waiting_.fetch_add(n, std::memory_order_relaxed);
    void* head = head_.load(std::memory_order_relaxed);
    do {
      link(last, head);
    } while (!head_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  // Releases every block in the box; answers how many.
  template <Heap H>
  uint32_t releaseAll(H& heap) {
    void* b = head_.exchange(nullptr, std::memory_order_acquire);
    uint32_t n = 0;
    while (b != nullptr) {
      void* next;
      std::memcpy(&next, b, sizeof next);
      heap.release(b);
      b = next;
      ++n;
    }
    waiting_.fetch_sub(n, std::memory_order_relaxed);
    return n;
  }

  uint32_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  static void link(void* block, void* next) { std::memcpy(block, &next, sizeof next); }

 private:
  alignas(64) std::atomic<void*> head_{nullptr};
  std::atomic<uint32_t> waiting_{0};  // blocks posted and not yet released
};

struct ServerShared {
  Mailbox boxes[kServerMostThreads];
  Rendezvous ended;
};

template <Heap H, class Held>
void serverMix(benchmark::State& state, H heap, ServerShared& shared, const Held& held) {
  static const PowerLawSizes sizes(kServerSmallest, kServerLargest);
  struct Slot {
    void* block;
    uint32_t size;
  };
  const int self = state.thread_index();
  Mailbox& inbox = shared.boxes[self];
  Mailbox& outbox = shared.boxes[(self + 1) % state.threads()];
  Rng rng(0x5EED0009 + 0x100 * static_cast<uint64_t>(self));
  auto fresh = [&]() -> Slot {
    const uint32_t n = sizes.draw(rng);
    void* b = heap.get(n);
    touch(b, n);
    return {b, n};
  };
  std::vector<Slot> table(kServerLive);
  for (Slot& s : table) s = fresh();

  int64_t calls = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kServerSteps; ++k) {
      Slot& s = table[rng.below(kServerLive)];
      heap.release(s.block);
      s = fresh();
    }
    // A full mailbox: the hand-over's blocks are released here instead.
    const bool full = outbox.waiting() >= kServerMostWaiting;
    void* first = nullptr;
    void* last = nullptr;
    for (uint32_t k = 0; k < kServerMoved; ++k) {
      Slot& s = table[rng.below(kServerLive)];
      if (full) {
        heap.release(s.block);
        ++calls;
      } else {
        Mailbox::link(s.block, first);
        if (last == nullptr) last = s.block;
        first = s.block;
      }
      s = fresh();
    }
    if (!full) outbox.post(first, last, kServerMoved);
    calls += 2 * kServerSteps + kServerMoved + inbox.releaseAll(heap);
  }
  state.SetItemsProcessed(calls);

  // Every thread has left the loop (Google Benchmark's promise), so no block
  // is on its way any more; the count is taken before anyone releases.
  if (self == 0) held.report(state);
  shared.ended.wait(state.threads());
  inbox.releaseAll(heap);
  for (const Slot& s : table) heap.release(s.block);
}

// P9/server_mix/real_time/threads:<n>
template <Heap H, class Held = NothingHeld>
void registerServerMix(H heap, Held held = {}) {
  static ServerShared shared;
  benchmark::RegisterBenchmark("P9/server_mix", [heap, held](benchmark::State& state) {
    serverMix(state, heap, shared, held);
  })->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(kServerMostThreads)->UseRealTime();
}

}  // namespace bench
