// Appending 10 million 32-bit elements one at a time: through ARGROW on an
// array of step 8 in a workspace of the linked-in module, and through
// std::vector<int32_t>::push_back, in one program so that both run against
// the same machine state. The ratio of the two times is the cost of the
// table call per element plus that of the block reallocations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "module/entry.h"
#include "module/version_query.h"
#include "qdhost/host.h"
#include "qdmm/ar.h"
#include "qdos/qdos.h"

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

BENCHMARK(BM_ArGrowAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  qdosSetSleepScale(0);
  int status = 0;
  {
    qdhost::Host host;
    host.calls().setRecording(false);
    if (!host.useModule(modMain, modverQuery)) {
      std::fprintf(stderr, "arrays_bench: %s\n", host.lastError().c_str());
      return 1;
    }
    if (const qdhost::StepResult r = host.start(100, 40); !r) {
      std::fprintf(stderr, "arrays_bench: start failed: %s\n", r.message.c_str());
      return 1;
    }
    const uint32_t ws = host.createWorkspace();
    if (ws == qdhost::Host::kNoWorkspace) {
      std::fprintf(stderr, "arrays_bench: no workspace\n");
      return 1;
    }
    g_workspace = {host.ar(), host.workspaceHandle(ws)};

    benchmark::RunSpecifiedBenchmarks();

    host.destroyWorkspace(ws);
    if (!host.stop(0)) status = 1;
  }
  if (qdosLiveChunks() != 0 || qdosLiveHeapBlocks() != 0) {
    std::fprintf(stderr, "arrays_bench: memory left behind: %llu chunks, %llu heap blocks\n",
                 static_cast<unsigned long long>(qdosLiveChunks()),
                 static_cast<unsigned long long>(qdosLiveHeapBlocks()));
    status = 1;
  }
  benchmark::Shutdown();
  return status;
}
