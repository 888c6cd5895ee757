// The module's footprint in P2, measured two ways: the growth of the
// resident set, as for every other allocator, and the growth of the chunk
// bytes the module holds from the operating system (qdos counts every chunk
// and big chunk; its peak is reset when the run starts). And for the
// threaded workloads (P4, P9), the chunk bytes held when the timed loop ends.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "qdos/qdos.h"
#include "workload/churn.h"

namespace bench {

class ChunkProbe {
 public:
  void start() {
    resident_.start();
    qdosResetPeakChunkBytes();
    base_ = qdosLiveChunkBytes();
  }
  void sample() { resident_.sample(); }
  void report(benchmark::State& state) const {
    resident_.report(state);
    state.counters["chunk_growth_bytes"] = static_cast<double>(qdosPeakChunkBytes() - base_);
    state.counters["chunk_base_bytes"] = static_cast<double>(base_);
  }

 private:
  ResidentProbe resident_;
  uint64_t base_ = 0;
};

// All chunk bytes of the process at the end of the timed loop, the
// workspace's and the common pools' included: what the global pool keeps
// for the blocks live then and what it kept after they were released.
// Reported as "held_chunk_bytes" by one thread.
struct HeldChunkBytes {
  void report(benchmark::State& state) const {
    state.counters["held_chunk_bytes"] = static_cast<double>(qdosLiveChunkBytes());
  }
};

}  // namespace bench
