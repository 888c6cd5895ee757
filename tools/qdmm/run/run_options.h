// The options of `qdmm run` and their built-in defaults (the defaults that
// `qdmm config` shows too are in common/run_defaults.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/run_defaults.h"

namespace qdmm::tool {

struct RunOptions {
  std::string configFile;     // --config; empty: built-in defaults
  unsigned sessions = 8;      // user sessions, one workspace each
  unsigned threads = 4;       // server threads; each serves its own workspaces
  uint64_t ops = 28'000'000;  // operations in all, shared out among the threads
  double seconds = 0;         // > 0: run this long instead of a number of operations
  uint64_t seed = 20261222;
  std::string reportDir;      // --report-dir; empty: the configuration's, else the default
  int64_t osChunkLimit = -1;  // >= 0: chunks the OS still gives after set-up
  double reportPauseScale = 0;  // scale of the full report's 5000 ms pause
  std::string eventLogFile;   // --event-log: every event-log line with its time
  std::string timelineDir;    // --timeline: where timeline.csv and timeline.svg go
  bool json = false;
};

}  // namespace qdmm::tool
