// What a run found, as the summary shows it to a person (summary_text.cpp)
// or to a script (summary_json.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/settings_table.h"
#include "event_counts.h"
#include "report_files.h"
#include "run_options.h"
#include "run_stats.h"

namespace qdmm::tool {

// Chunk memory as the OS stand-in (qdos, shared with the module) saw it.
struct OsAccount {
  uint64_t chunkAttempts = 0;      // fixed allocations asked for, set-up to tear-down
  uint64_t chunksTaken = 0;        // ... and given
  uint64_t chunksRefused = 0;      // ... and refused (the --os-chunk-limit budget was spent)
  uint64_t chunksReturned = 0;     // given back by the end
  uint64_t liveChunksAfterSetup = 0;
  uint64_t peakLiveChunks = 0;     // sampled a few times a second
  uint64_t peakChunkBytes = 0;
  uint64_t heapAttempts = 0;       // chunk descriptors
  uint64_t liveChunks = 0;         // at the end: 0 when everything came back
  uint64_t liveChunkBytes = 0;
  uint64_t liveHeapBlocks = 0;
};

// A common pool's level over the run, from the reports that show it.
struct PoolLevels {
  std::optional<uint32_t> atEnd, lowest, highest;
};

struct Summary {
  RunOptions options;
  std::string modulePath;
  unsigned workspaces = 0;       // at the start
  unsigned sessionRecords = 0;   // session-directory entries of those workspaces
  double seconds = 0;            // the workload, without set-up and tear-down
  bool interrupted = false;      // Ctrl-C ended the workload early: the figures are partial
  RunStats stats;
  OsAccount os;
  std::array<uint32_t, kClassCount> chunkBytes{};
  std::array<PoolLevels, 2> pools;  // Perm, Temp
  uint32_t bigGlobalChunksAtEnd = 0;
  EventCounts events;
  std::string reportDir;         // as given to the module; empty when reports are off
  std::string reportsOffReason;  // why they are off
  std::vector<ReportFile> reports;
  std::string pagePath;          // the run's index.html, empty when not written
  std::size_t timelineSamples = 0;  // --timeline: samples taken
  std::vector<std::string> leftBehind;  // what was not returned
  std::vector<std::string> failures;    // why the run did not pass

  bool memoryReturned() const { return leftBehind.empty(); }
  bool passed() const { return failures.empty(); }
  // Reports that did not reach their end: removed by the module after a
  // failed write (its event-log lines), or found cut short.
  uint64_t reportsNotWritten() const { return events.reportWriteFailures; }
  uint64_t reportsTruncated() const {
    uint64_t n = 0;
    for (const ReportFile& r : reports) n += !r.complete;
    return n;
  }
  uint64_t fullReports() const {
    uint64_t n = 0;
    for (const ReportFile& r : reports) n += r.kind == "full";
    return n;
  }
};

// The summary for a person, on several lines.
std::string summaryText(const Summary& s);
// The same as one JSON document.
std::string summaryJson(const Summary& s);

}  // namespace qdmm::tool
