// P2, mixed churn: 100,000 live blocks of power-law sizes from 16 bytes to
// 8 KiB; each step releases a block chosen at random and allocates a new one
// in its place, and at the end the blocks go back in random order. One run
// per process (the script starts a fresh process for each repetition), so
// the footprint is that of this workload alone. P2/churn/live:N is the same
// churn with N live blocks, so that the cost per call can be read against
// the length of the lists it makes.
//
// Reported: the wall time per call (allocations and releases), the peak of
// the bytes the program asked for and still holds ("peak_live_bytes"), and
// what the footprint probe measured at that peak: the growth of the resident
// set for every allocator, and for the module also its chunk bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "workload/heap.h"
#include "workload/rng.h"
#include "workload/rss.h"
#include "workload/sizes.h"
#include "workload/touch.h"

namespace bench {

constexpr uint32_t kChurnLive = 100'000;
constexpr uint32_t kChurnReplacements = 1'000'000;
constexpr uint32_t kChurnSmallest = 16;
constexpr uint32_t kChurnLargest = 8192;
constexpr uint32_t kSampleMask = 8191;  // the footprint is sampled every 8,192 steps

// What every allocator's footprint is measured by.
class ResidentProbe {
 public:
  void start() { rss_.start(); }
  void sample() { rss_.sample(); }
  void report(benchmark::State& state) const {
    state.counters["rss_growth_bytes"] = static_cast<double>(rss_.growth());
  }

 private:
  ResidentGrowth rss_;
};

template <Heap H, class Probe>
void churn(benchmark::State& state, H heap, Probe probe, uint32_t liveBlocks) {
  static const PowerLawSizes sizes(kChurnSmallest, kChurnLargest);
  struct Slot {
    void* block;
    uint32_t size;
  };
  // Both tables are written before the footprint's base is taken.
  std::vector<Slot> slots(liveBlocks);
  std::vector<uint32_t> drainOrder(liveBlocks);
  std::iota(drainOrder.begin(), drainOrder.end(), 0u);
  Rng orderRng(0x5EED0012);
  shuffle(drainOrder.data(), drainOrder.size(), orderRng);

  uint64_t peakLive = 0;
  for (auto _ : state) {
    Rng rng(0x5EED0002);
    uint64_t live = 0;
    probe.start();
    for (uint32_t i = 0; i < liveBlocks; ++i) {
      const uint32_t n = sizes.draw(rng);
      void* b = heap.get(n);
      touch(b, n);
      slots[i] = {b, n};
      live += n;
      if ((i & kSampleMask) == 0) probe.sample();
    }
    peakLive = std::max(peakLive, live);
    probe.sample();
    for (uint32_t k = 0; k < kChurnReplacements; ++k) {
      Slot& s = slots[rng.below(liveBlocks)];
      heap.release(s.block);
      live -= s.size;
      const uint32_t n = sizes.draw(rng);
      void* b = heap.get(n);
      touch(b, n);
      s = {b, n};
      live += n;
      peakLive = std::max(peakLive, live);
      if ((k & kSampleMask) == 0) probe.sample();
    }
    probe.sample();
    for (uint32_t i : drainOrder) heap.release(slots[i].block);
  }
  state.SetItemsProcessed(state.iterations() * 2 * (int64_t{liveBlocks} + kChurnReplacements));
  state.counters["peak_live_bytes"] = static_cast<double>(peakLive);
  probe.report(state);
}

// P2/churn: one iteration, so that the footprint is that of a fresh process
// (compare.sh runs one workload per process; the live:N rows share theirs).
template <Heap H, class Probe = ResidentProbe>
void registerChurn(H heap, Probe probe = {}) {
  benchmark::RegisterBenchmark("P2/churn", [heap, probe](benchmark::State& state) {
    churn(state, heap, probe, kChurnLive);
  })->Iterations(1)->UseRealTime();
  for (const uint32_t live : {1'000u, 10'000u, 100'000u, 400'000u}) {
    benchmark::RegisterBenchmark(("P2/churn/live:" + std::to_string(live)).c_str(),
                                 [heap, probe, live](benchmark::State& state) {
                                   churn(state, heap, probe, live);
                                 })
        ->Iterations(1)
        ->UseRealTime();
  }
}

}  // namespace bench
