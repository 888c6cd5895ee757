// FSGET + FSRLS beside malloc + free on one pattern: batches of 64 blocks of
// 32 bytes to 4 KiB (sizes from a fixed pseudo-random sequence), allocated
// in order and released last first. Each block's first byte is written, as
// a caller would. Items are single calls (an allocation or a release), so
// the ratio of the items-per-second figures is the cost of the module's
// call relative to the C library's, for a workspace (no lock) and for the
// global pool (globalPoolLock on every call).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qdhost/host.h"
#include "qdmm/fs.h"
#include "qdos/qdos.h"
#include "seams/bench.h"

namespace {

constexpr int kBatch = 64;
constexpr uint16_t kZone = 3;
constexpr uint16_t kType = 7;

std::array<uint32_t, kBatch> makeSizes() {
  std::array<uint32_t, kBatch> sizes{};
  uint32_t x = 12345;
  for (uint32_t& s : sizes) {
    x = x * 1103515245u + 12345u;
    s = 32 + (x >> 8) % (4096 - 32 + 1);
  }
  return sizes;
}
const std::array<uint32_t, kBatch> kSizes = makeSizes();

struct Target {
  const QdFsInterface* fs = nullptr;
  QdHandle workspace = nullptr;
  QdHandle global = nullptr;
};
Target g_target;

void runModule(benchmark::State& state, QdHandle h) {
  const QdFsInterface* fs = g_target.fs;
  std::array<void*, kBatch> blocks{};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      blocks[i] = fs->FSGET(h, kSizes[i], kType, kZone);
      *static_cast<volatile char*>(blocks[i]) = 1;
    }
    for (int i = kBatch - 1; i >= 0; --i) fs->FSRLS(h, blocks[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}

void BM_WorkspaceFsgetFsrls(benchmark::State& state) { runModule(state, g_target.workspace); }
void BM_GlobalFsgetFsrls(benchmark::State& state) { runModule(state, g_target.global); }

void BM_MallocFree(benchmark::State& state) {
  std::array<void*, kBatch> blocks{};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      blocks[i] = std::malloc(kSizes[i]);
      *static_cast<volatile char*>(blocks[i]) = 1;
    }
    for (int i = kBatch - 1; i >= 0; --i) std::free(blocks[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kBatch);
}

BENCHMARK(BM_WorkspaceFsgetFsrls);
BENCHMARK(BM_GlobalFsgetFsrls);
BENCHMARK(BM_MallocFree);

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
      std::fprintf(stderr, "fs_bench: %s\n", host.lastError().c_str());
      return 1;
    }
    if (const qdhost::StepResult r = host.start(100, 40); !r) {
      std::fprintf(stderr, "fs_bench: start failed: %s\n", r.message.c_str());
      return 1;
    }
    const uint32_t ws = host.createWorkspace();
    if (ws == qdhost::Host::kNoWorkspace) {
      std::fprintf(stderr, "fs_bench: no workspace\n");
      return 1;
    }
    g_target = {host.fs(), host.workspaceHandle(ws), host.globalHandle(host.addModule("Bench Owner"))};

    benchmark::RunSpecifiedBenchmarks();

    host.destroyWorkspace(ws);
    if (!host.stop(0)) status = 1;
  }
  if (qdosLiveChunks() != 0 || qdosLiveHeapBlocks() != 0) {
    std::fprintf(stderr, "fs_bench: memory left behind: %llu chunks, %llu heap blocks\n",
                 static_cast<unsigned long long>(qdosLiveChunks()),
                 static_cast<unsigned long long>(qdosLiveHeapBlocks()));
    status = 1;
  }
  benchmark::Shutdown();
  return status;
}
