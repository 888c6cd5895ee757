#include "run_stats.h"

namespace qdmm::tool {

namespace {
// A fault repeats itself thousands of times once it happens; the first few
// different ones say what it is.
constexpr std::size_t kProblemsKept = 8;
}  // namespace

void RunStats::noteProblem(std::string what) {
  if (problems.size() >= kProblemsKept) return;
  for (const std::string& p : problems)
    if (p == what) return;
  problems.push_back(std::move(what));
}

void RunStats::merge(const RunStats& o) {
  for (std::size_t i = 0; i < kOpCount; ++i) {
    done[i] += o.done[i];
    outOfMemory[i] += o.outOfMemory[i];
  }
  for (std::size_t i = 0; i < kTimedCount; ++i) latency[i].merge(o.latency[i]);
  bigRequests += o.bigRequests;
  verified += o.verified;
  corruptions += o.corruptions;
  for (const auto& [value, n] : o.noMemoryByValue) noMemoryByValue[value] += n;
  errorSignals += o.errorSignals;
  workspaceRefusals += o.workspaceRefusals;
  for (const std::string& p : o.problems) noteProblem(p);
}

uint64_t RunStats::totalDone() const {
  uint64_t n = 0;
  for (uint64_t d : done) n += d;
  return n;
}

}  // namespace qdmm::tool
