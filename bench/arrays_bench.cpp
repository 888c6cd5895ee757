// Appending 10 million 32-bit elements one at a time: through ARGROW on an
// array of step 8 in a workspace of the linked-in module, and through
// std::vector<int32_t>::push_back, in one program so that both run against
// the same machine state. The ratio of the two times is the cost of the
// table call per element plus that of the block reallocations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qdmm/ar.h"
#include "started_module.h"

namespace {

constexpr int32_t kElements = 10'000'000;
constexpr uint16_t kZone = 3;

struct Workspace {
  const QdArInterface* ar = nullptr;
  QdHandle handle = nullptr;
};
Workspace g_workspace;

void BM_ArGrowAppend(benchmark::State& state) {
  const QdArInterface* ar = g_workspace.ar;
  QdHandle h = g_workspace.handle;
  for (auto _ : state) {
    void* data = ar->ARCREATE(h, sizeof(int32_t), 0, 8, kZone);
    for (int32_t i = 0; i < kElements; ++i) *static_cast<int32_t*>(ar->ARGROW(h, &data, 1)) = i;
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
    ar->ARFREE(h, &data);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < kElements; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

// Wall time, as every figure of bench/compare.sh (which runs the vector
// benchmark again under each preloaded allocator).
BENCHMARK(BM_ArGrowAppend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  bench::StartedModule module("arrays_bench");
  if (!module.ok()) return 1;
  g_workspace = {module.host().ar(), module.workspace()};

  benchmark::RunSpecifiedBenchmarks();
  const bool clean = module.finish();
  benchmark::Shutdown();
  return clean ? 0 : 1;
}
