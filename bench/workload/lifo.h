// Batches allocated in order and released last first, the pattern of a call
// that builds its temporary structures and drops them on return.
//
// P1 (the fast path): one thread, batches of 1 to 1,600 blocks of 32 bytes
// to 4 KiB. P4 (the shared pool): batches of 100 from 1, 2, 4, 8 and 16
// threads at once, each thread with its own sizes; and the same threads
// each taking one block at a time and giving it back before the next, with
// no other block held (a server's temporary buffer), which makes a pool
// whose only block goes trade its chunk on every call. An item is one call
// (allocation or release); the figure is the wall time per call of all
// threads together. When the timed loop has ended in every thread, thread 0
// reports what the heap holds then (workload/held.h): every block is
// released by then, so that is what the pool keeps for the next batches.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "workload/heap.h"
#include "workload/held.h"
#include "workload/sizes.h"
#include "workload/touch.h"

namespace bench {

constexpr uint32_t kLifoSmallest = 32;
constexpr uint32_t kLifoLargest = 4096;
constexpr int kLifoLongestBatch = 1600;
constexpr int kThreadedBatch = 100;
constexpr int kMostThreads = 16;

template <Heap H>
void lifoBatches(benchmark::State& state, H heap, const uint32_t* sizes, int batch) {
  std::vector<void*> blocks(static_cast<size_t>(batch));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      void* b = heap.get(sizes[i]);
      touch(b, sizes[i]);
      blocks[i] = b;
    }
    for (int i = batch - 1; i >= 0; --i) heap.release(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 2 * batch);
}

// P1/lifo/<batch>
template <Heap H>
void registerLifo(H heap) {
  static const std::vector<uint32_t> sizes =
      uniformSizes(kLifoLongestBatch, kLifoSmallest, kLifoLargest, 0x5EED0001);
  benchmark::RegisterBenchmark("P1/lifo", [heap](benchmark::State& state) {
    lifoBatches(state, heap, sizes.data(), static_cast<int>(state.range(0)));
  })->Arg(1)->Arg(25)->Arg(100)->Arg(400)->Arg(kLifoLongestBatch)->UseRealTime();
}

// P4/threads/real_time/threads:<n>
// Thread i takes the i-th 100 sizes of one sequence, so that a thread's sizes
// do not depend on how many threads run.
template <Heap H, class Held = NothingHeld>
void registerThreadedLifo(H heap, Held held = {}) {
  static const std::vector<uint32_t> sizes =
      uniformSizes(kThreadedBatch * kMostThreads, kLifoSmallest, kLifoLargest, 0x5EED0004);
  benchmark::RegisterBenchmark("P4/threads", [heap, held](benchmark::State& state) {
    lifoBatches(state, heap, sizes.data() + kThreadedBatch * state.thread_index(), kThreadedBatch);
    if (state.thread_index() == 0) held.report(state);
  })->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(kMostThreads)->UseRealTime();
  // P4/oneblock/real_time/threads:<n>: batches of one, each thread going
  // round its own 100 sizes.
  benchmark::RegisterBenchmark("P4/oneblock", [heap, held](benchmark::State& state) {
    const uint32_t* own = sizes.data() + kThreadedBatch * state.thread_index();
    int next = 0;
    for (auto _ : state) {
      const uint32_t size = own[next];
      next = next + 1 == kThreadedBatch ? 0 : next + 1;
      void* b = heap.get(size);
      touch(b, size);
      heap.release(b);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    if (state.thread_index() == 0) held.report(state);
  })->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(kMostThreads)->UseRealTime();
}

}  // namespace bench
