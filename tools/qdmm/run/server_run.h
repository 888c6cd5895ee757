// One run of the simulated server around the module: set-up as the server
// does it, the multi-session workload, the closing full report, tear-down,
// and the accounting of what came back.
#pragma once

#include <optional>
#include <string>

#include "run_options.h"
#include "summary.h"

namespace qdmm::tool {

struct RunOutcome {
  std::optional<Summary> summary;  // none when the run could not be set up
  int exitCode = 0;                // for a run that could not be set up
  std::string error;               // ... and why, as one line
  // Not null when the run ended for lack of memory (std::bad_alloc): the
  // step it was in ("set-up", "the workload", ...). After the workload the
  // server is still stopped, so the module gives its memory back; in any
  // other step the run is abandoned where it stands.
  const char* outOfMemoryDuring = nullptr;
  bool serverStopped = false;   // ... and the server was stopped after it
  bool memoryReturned = false;  // ... and every chunk came back then
};

// Warnings (an unusable report directory, report files that could not be
// written) go to stderr as they happen.
RunOutcome performRun(const RunOptions& options, const std::string& modulePath);

}  // namespace qdmm::tool
