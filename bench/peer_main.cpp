// peer_bench: the module's workloads written against malloc, free and
// realloc. Run as it is it measures glibc's allocator; compare.sh runs it
// again under LD_PRELOAD of each other allocator. The benchmark names are
// those of module_bench (P7 without the /workspace or /global suffix), so
// the two programs' results pair up by name.
#include <benchmark/benchmark.h>

#include "malloc_heap.h"
#include "workload/churn.h"
#include "workload/handoff.h"
#include "workload/lifo.h"
#include "workload/options.h"
#include "workload/replay.h"
#include "workload/search.h"
#include "workload/server_mix.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Options options;
  if (!bench::parseOptions(argc, argv, options)) return 2;

  const bench::MallocHeap heap;
  bench::registerLifo(heap);
  bench::registerChurn(heap);
  bench::registerSearch(heap);
  bench::registerThreadedLifo(heap);
  bench::registerHandoff(heap);
  bench::registerServerMix(heap);
  bench::registerReplays(heap, options.traceDir, "");

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
