#include "event_counts.h"

#include <string_view>

namespace qdmm::tool {
namespace {

// The module's low-memory notices, by class.
constexpr const char* kLowText[kClassCount] = {
    "Permanent memory is low", "Temporary memory is low", "Large BTREE memory is low", "Small BTREE memory is low"};
constexpr const char* kNoLongerLowText[kClassCount] = {
    "Permanent memory is no longer low", "Temporary memory is no longer low", "Large BTREE memory is no longer low",
    "Small BTREE memory is no longer low"};

// The module's line for a report file it could not write to the end.
constexpr std::string_view kReportWritePrefix = "Write of report file ";
constexpr std::string_view kReportWriteSuffix = " failed in FSREPORT()";

bool isReportWriteFailure(const std::string& t) {
  return t.size() > kReportWritePrefix.size() + kReportWriteSuffix.size() && t.starts_with(kReportWritePrefix) &&
         t.ends_with(kReportWriteSuffix);
}

}  // namespace

uint64_t EventCounts::episodes() const {
  uint64_t n = 0;
  for (uint64_t e : lowEntered) n += e;
  return n;
}

EventCounts countEvents(const std::vector<std::string>& texts) {
  EventCounts c;
  c.lines = texts.size();
  bool inLeakReport = false;
  for (const std::string& t : texts) {
    if (t.starts_with("Leak report for ")) inLeakReport = true;
    else if (!t.starts_with("  ")) inLeakReport = false;
    if (inLeakReport) {
      // Shown in a section of its own; one line per owner and type would
      // crowd out every other text.
      c.leakReport.push_back(t);
      continue;
    }
    ++c.byText[t];
    if (isReportWriteFailure(t) && c.reportWriteFailures++ == 0) c.firstReportWriteFailure = t;
  }
  for (int k = 0; k < kClassCount; ++k) {
    if (auto it = c.byText.find(kLowText[k]); it != c.byText.end()) c.lowEntered[k] = it->second;
    if (auto it = c.byText.find(kNoLongerLowText[k]); it != c.byText.end()) c.lowLeft[k] = it->second;
  }
  return c;
}

}  // namespace qdmm::tool
