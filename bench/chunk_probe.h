// The module's footprint in P2, measured two ways: the growth of the
// resident set, as for every other allocator, and the growth of the chunk
// bytes the module holds from the operating system (qdos counts every chunk
// and big chunk; its peak is reset when the run starts).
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

}  // namespace bench
