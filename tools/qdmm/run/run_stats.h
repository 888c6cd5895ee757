// What one worker thread counted; the run adds the threads' counts up once
// they have ended, so nothing here is shared while the workload runs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "latency.h"
#include "op_kinds.h"

namespace qdmm::tool {

// The latencies the summary shows.
enum class Timed : unsigned { FsGet, FsRls, GlobalGet, GlobalRls, Count_ };
constexpr std::size_t kTimedCount = static_cast<std::size_t>(Timed::Count_);
constexpr const char* kTimedLabels[kTimedCount] = {"FSGET", "FSRLS", "global FSGET", "global FSRLS"};
constexpr const char* kTimedKeys[kTimedCount] = {"fsget", "fsrls", "global_fsget", "global_fsrls"};

struct RunStats {
  std::array<uint64_t, kOpCount> done{};         // operations that returned
  std::array<uint64_t, kOpCount> outOfMemory{};  // ended by a no-memory signal or a null answer
  std::array<LatencyHistogram, kTimedCount> latency;
  uint64_t bigRequests = 0;            // requests larger than a chunk (workspace and global)
  uint64_t verified = 0;               // stamp or model checks that passed
  uint64_t corruptions = 0;            // checks that failed
  std::map<uint32_t, uint64_t> noMemoryByValue;  // signal value -> count
  uint64_t errorSignals = 0;           // error signals (a fault of the module or of the run)
  uint64_t workspaceRefusals = 0;      // a workspace could not be made (low memory)
  std::vector<std::string> problems;   // the first few faults, described

  void noteProblem(std::string what);
  void merge(const RunStats& other);
  uint64_t totalDone() const;
};

}  // namespace qdmm::tool
