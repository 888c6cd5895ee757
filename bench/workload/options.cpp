/*
 * Picks the trace folder in two passes: the environment or built-in default first, then the
 * arguments, so the last --traces= wins.
 */
#include "workload/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

bool parseOptions(int argc, char** argv, Options& out) {
  const char* env = std::getenv("QDMM_TRACES");
  out.traceDir = env != nullptr && *env != '\0' ? env : QDMM_DEFAULT_TRACE_DIR;
  constexpr const char kTraces[] = "--traces=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kTraces, sizeof kTraces - 1) == 0) {
      // sizeof counts the terminator, hence the minus 1: "--traces=/t" skips 9 characters and
      // leaves "/t".
      out.traceDir = argv[i] + sizeof kTraces - 1;
      continue;
    }
    std::fprintf(stderr, "%s: unknown argument %s\nusage: %s [--traces=DIR] [--benchmark_...]\n", argv[0],
                 argv[i], argv[0]);
    return false;
  }
  return true;
}

}  // namespace bench
