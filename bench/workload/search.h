// P3, the cost of the free-list search against its length: L free blocks
// (10 to 100,000) that cannot merge, each held apart from the next by a small
// block in use, and then requests that fit none of them exactly.
//
// The free blocks take 16 sizes, from 128 to 1,088 bytes of block (a
// workspace block is the request plus 24, rounded up to 32), and they are
// released in random order, so that the list order is not the address order.
// Every block the module carves here is a multiple of 64 bytes (the
// separators are 64-byte blocks, and the block limit of a chunk is a multiple
// of 64 too), while a probe needs 96 bytes: no free block, nor any remainder
// at a chunk's end, is ever an exact fit. The best fit splits a 128-byte
// block and the release of the probe merges it back, so every probe meets the
// same list. An item is one probe: an allocation, its touch and its release.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "workload/heap.h"
#include "workload/rng.h"
#include "workload/touch.h"

namespace bench {

// The bytes a workspace block takes beyond its request: the block sizes
// below, all multiples of 32, less it. The peers' program shares the shape;
// module_main.cpp checks it against the module's block format.
constexpr uint32_t kWorkspaceOverhead = 24;
constexpr uint32_t kSeparatorRequest = 64 - kWorkspaceOverhead;  // a 64-byte workspace block
constexpr uint32_t kProbeRequest = 96 - kWorkspaceOverhead;      // a 96-byte workspace block
constexpr uint32_t kFreeSizeCount = 16;

// The request whose workspace block is 128 + 64 * (i mod 16) bytes.
inline uint32_t freeBlockRequest(uint32_t i) { return 128 + 64 * (i % kFreeSizeCount) - kWorkspaceOverhead; }

template <Heap H>
void searchCost(benchmark::State& state, H heap, uint32_t freeBlocks) {
  std::vector<void*> held(freeBlocks);
  std::vector<void*> separators(freeBlocks);
  for (uint32_t i = 0; i < freeBlocks; ++i) {
    held[i] = heap.get(freeBlockRequest(i));
    touch(held[i], freeBlockRequest(i));
    separators[i] = heap.get(kSeparatorRequest);
    touch(separators[i], kSeparatorRequest);
  }
  Rng rng(0x5EED0003);
  shuffle(held.data(), held.size(), rng);
  for (void* b : held) heap.release(b);

  for (auto _ : state) {
    void* probe = heap.get(kProbeRequest);
    touch(probe, kProbeRequest);
    heap.release(probe);
  }
  state.SetItemsProcessed(state.iterations());

  for (void* b : separators) heap.release(b);
}

// P3/search/<free blocks>
template <Heap H>
void registerSearch(H heap) {
  benchmark::RegisterBenchmark("P3/search", [heap](benchmark::State& state) {
    searchCost(state, heap, static_cast<uint32_t>(state.range(0)));
  })->Arg(10)->Arg(100)->Arg(1000)->Arg(10'000)->Arg(100'000)->UseRealTime();
}

}  // namespace bench
