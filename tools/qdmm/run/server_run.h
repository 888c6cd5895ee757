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
  // Not null when the run ended for lack of memory (std::bad_alloc, or a
  // thread that could not be started): the step it was in ("set-up", "the
  // workload", ...). After the workload the server is still stopped, so the
  // module gives its memory back; in any other step the run is abandoned
  // where it stands.
  const char* outOfMemoryDuring = nullptr;
  const char* threadError = nullptr;  // the thread's error ("Resource temporarily unavailable"); null: std::bad_alloc
  bool serverStopped = false;   // ... and the server was stopped after it
  bool memoryReturned = false;  // ... and every chunk came back then
  // The settings that ask for a good part of what the process may map at
  // once, and its limit (oversizedAsks), when the run failed for lack of
  // memory; empty otherwise or when no setting explains it. A summary
  // carries it among its failures instead.
  std::string memoryNote;
};

// Warnings (an unusable report directory, report files that could not be
// written) go to stderr as they happen.
RunOutcome performRun(const RunOptions& options, const std::string& modulePath);

}  // namespace qdmm::tool
