// The options of the benchmark programs beyond Google Benchmark's own.
#pragma once

#include <string>

namespace bench {

struct Options {
  // Where the allocation traces are: --traces=DIR, else $QDMM_TRACES, else
  // the shared folder beside the checkout.
  std::string traceDir;
};

// Reads what benchmark::Initialize left in argv. Prints the usage and
// answers false on anything else.
bool parseOptions(int argc, char** argv, Options& out);

}  // namespace bench
