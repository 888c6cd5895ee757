/*
 * Registers a benchmark that times creating and destroying a workspace; the lambda keeps a
 * reference, so host must outlive the benchmark run.
 */
#include "workspace_cycle.h"

#include <benchmark/benchmark.h>

#include <cstdint>

#include "qdhost/host.h"

namespace bench {

void registerWorkspaceCycle(qdhost::Host& host) {
  benchmark::RegisterBenchmark("P6/workspace_cycle", [&host](benchmark::State& state) {
    for (auto _ : state) {
      const uint32_t id = host.createWorkspace();
      // SkipWithError does not leave the loop by itself, hence the break.
      if (id == qdhost::Host::kNoWorkspace) {
        state.SkipWithError("wsConstruct answered no workspace");
        break;
      }
      host.destroyWorkspace(id);
    }
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();
}

}  // namespace bench
