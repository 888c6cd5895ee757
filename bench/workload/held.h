// What a threaded workload reports, once its timed loop has ended in every
// thread, of the memory the heap holds at that moment. malloc offers no such
// count, so the peers report nothing; the module reports the chunk bytes it
// holds from the operating system (chunk_probe.h).
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

struct NothingHeld {
  void report(benchmark::State&) const {}
};

}  // namespace bench
