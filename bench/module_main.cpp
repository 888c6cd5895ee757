// module_bench: every workload against the module, linked in and started by
// the host the way the server starts it (default settings, B-tree node sizes
// 100 and 40). P1, P2, P3 and P7/<trace>/workspace run in one workspace;
// P4, P8, P9 and P7/<trace>/global on a global handle of a second module
// (P4 and P9 also report the chunk bytes held when their timed loop ends);
// P6 makes and unmakes workspaces. peer_bench runs the same workloads on
// malloc.
#include <benchmark/benchmark.h>

#include "chunk_probe.h"
#include "module_heap.h"
#include "seams/bench.h"
#include "started_module.h"
#include "workload/churn.h"
#include "workload/handoff.h"
#include "workload/lifo.h"
#include "workload/options.h"
#include "workload/replay.h"
#include "workload/search.h"
#include "workload/server_mix.h"
#include "workspace_cycle.h"

// P3's shape (workload/search.h) in the module's workspace block format.
static_assert(bench::kWorkspaceOverhead == qdmm::block::kWorkspaceLayout.overhead &&
                  32 % qdmm::block::kGranule == 0,
              "P3's requests take blocks of exactly the sizes it is drawn in");

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Options options;
  if (!bench::parseOptions(argc, argv, options)) return 2;

  bench::StartedModule module("module_bench");
  if (!module.ok()) return 1;
  qdhost::Host& host = module.host();
  const bench::ModuleHeap workspace{host.fs(), module.workspace()};
  const bench::ModuleHeap global{host.fs(), host.globalHandle(host.addModule("Benchmarks"))};

  bench::registerLifo(workspace);
  bench::registerChurn(workspace, bench::ChunkProbe{});
  bench::registerSearch(workspace);
  bench::registerThreadedLifo(global, bench::HeldChunkBytes{});
  bench::registerHandoff(global);
  bench::registerServerMix(global, bench::HeldChunkBytes{});
  bench::registerWorkspaceCycle(host);
  bench::registerReplays(workspace, options.traceDir, "/workspace");
  bench::registerReplays(global, options.traceDir, "/global");

  benchmark::RunSpecifiedBenchmarks();
  const bool clean = module.finish();
  benchmark::Shutdown();
  return clean ? 0 : 1;
}
