// The event-log lines of a run, counted by text, and the low-memory episodes
// of each chunk class they show.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/settings_table.h"

namespace qdmm::tool {

struct EventCounts {
  uint64_t lines = 0;
  std::map<std::string, uint64_t> byText;
  std::array<uint64_t, kClassCount> lowEntered{};  // "... memory is low"
  std::array<uint64_t, kClassCount> lowLeft{};     // "... memory is no longer low"
  // "Write of report file <path> failed in FSREPORT()": reports the module
  // could not write to the end and removed.
  uint64_t reportWriteFailures = 0;
  std::string firstReportWriteFailure;
  // The module's leak report (LeakReport, which a run turns on): each
  // "Leak report for ..." line and the lines under it, in order. They are
  // counted in `lines`, not in `byText`.
  std::vector<std::string> leakReport;

  uint64_t episodes() const;
};

EventCounts countEvents(const std::vector<std::string>& texts);

}  // namespace qdmm::tool
