// The run's summary for scripts: the same facts as the text, as one JSON
// document with stable keys.
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "summary.h"

namespace qdmm::tool {
namespace {

using json = nlohmann::ordered_json;

// Gives null for a missing value, so a script can tell "not known" from a real 0. Both branches
// are wrapped in json because the conditional operator needs one common type.
json optional(const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); }

// Each operation gets an entry, even with a count of 0, so a script can look up a key without
// first testing for it. kOpNames, stats.done and stats.outOfMemory are read with the same index
// and must keep the same order.
json operations(const Summary& s) {
  json ops = json::object();
  // Guards the division below: with no measured time the rate equals the count, so 500 operations
  // in 0 s give per_s 500.
  const double secs = s.seconds > 0 ? s.seconds : 1;
  for (std::size_t i = 0; i < kOpCount; ++i)
    ops[kOpNames[i].key] = {{"label", kOpNames[i].label},
                            {"count", s.stats.done[i]},
                            {"per_s", static_cast<double>(s.stats.done[i]) / secs},
                            {"out_of_memory", s.stats.outOfMemory[i]}};
  return ops;
}

// Histograms without calls are kept too; look at count before reading anything into the
// percentiles.
json latencies(const Summary& s) {
  json lat = json::object();
  for (std::size_t i = 0; i < kTimedCount; ++i) {
    const LatencyHistogram& h = s.stats.latency[i];
    lat[kTimedKeys[i]] = {{"count", h.count()},
                          {"p50", h.percentile(0.50)},
                          {"p90", h.percentile(0.90)},
                          {"p99", h.percentile(0.99)},
                          {"max", h.max()}};
  }
  return lat;
}

json classes(const Summary& s) {
  json cls = json::object();
  for (int k = 0; k < kClassCount; ++k) {
    json c = {{"chunk_bytes", s.chunkBytes[k]},
              {"low_episodes", s.events.lowEntered[k]},
              {"recoveries", s.events.lowLeft[k]}};
    // Only classes 0 and 1 have an entry in s.pools. The others get no common_pool key at all,
    // while a level missing within a pool is null.
    if (k < 2)
      c["common_pool"] = {{"at_end", optional(s.pools[k].atEnd)},
                          {"lowest", optional(s.pools[k].lowest)},
                          {"highest", optional(s.pools[k].highest)}};
    cls[kClassNames[k]] = c;
  }
  return cls;
}

json reports(const Summary& s) {
  // Made an array explicitly: a default json value is null, and a run without reports should give
  // [] here.
  json files = json::array();
  for (const ReportFile& r : s.reports)
    files.push_back({{"path", r.path},
                     {"number", r.number},
                     {"kind", r.kind},
                     {"workspaces", optional(r.workspaces)},
                     {"complete", r.complete}});
  return {{"enabled", !s.reportDir.empty()},
          {"directory", s.reportDir.empty() ? json(nullptr) : json(s.reportDir)},
          {"disabled_because", s.reportsOffReason.empty() ? json(nullptr) : json(s.reportsOffReason)},
          {"files", files},
          {"full", s.fullReports()},
          {"not_written", s.reportsNotWritten()},
          {"truncated", s.reportsTruncated()}};
}

// The length of the run is given either as time or as operations, and the other key is null:
// seconds 30 gives "ops": null, seconds 0 with ops 1000 gives "seconds": null. A negative OS chunk
// limit means none and becomes null, while 0 is a real limit and stays 0.
json options(const RunOptions& o) {
  return {{"config", o.configFile.empty() ? json(nullptr) : json(o.configFile)},
          {"sessions", o.sessions},
          {"threads", o.threads},
          {"ops", o.seconds > 0 ? json(nullptr) : json(o.ops)},
          {"seconds", o.seconds > 0 ? json(o.seconds) : json(nullptr)},
          {"seed", o.seed},
          {"os_chunk_limit", o.osChunkLimit >= 0 ? json(o.osChunkLimit) : json(nullptr)},
          {"report_pause_scale", o.reportPauseScale}};
}

// The keys are the contract with scripts and differ from some field names (descriptor_attempts
// comes from heapAttempts), so a field can be renamed but its key should stay.
json osAccount(const OsAccount& os) {
  return {{"chunk_attempts", os.chunkAttempts},
          {"chunks_taken", os.chunksTaken},
          {"chunks_refused", os.chunksRefused},
          {"chunks_returned", os.chunksReturned},
          {"live_chunks_after_setup", os.liveChunksAfterSetup},
          {"peak_live_chunks", os.peakLiveChunks},
          {"peak_chunk_bytes", os.peakChunkBytes},
          {"descriptor_attempts", os.heapAttempts},
          {"live_chunks", os.liveChunks},
          {"live_chunk_bytes", os.liveChunkBytes},
          {"live_descriptors", os.liveHeapBlocks}};
}

// The out-of-memory signals in all and by signal value, and the error signals.
json signals(const RunStats& stats) {
  uint64_t oom = 0;
  json byValue = json::object();
  // JSON keys are strings, hence to_string. Counts of 2 for value 3 and 1 for value 7 give {"3":
  // 2, "7": 1} and a total of 3.
  for (const auto& [value, n] : stats.noMemoryByValue) {
    byValue[std::to_string(value)] = n;
    oom += n;
  }
  return {{"out_of_memory", oom}, {"out_of_memory_by_value", byValue}, {"errors", stats.errorSignals}};
}

}  // namespace

std::string summaryJson(const Summary& s) {
  // The list becomes an object only because each element is a pair that starts with a string; one
  // element of another shape would turn the whole document into an array. ordered_json keeps the
  // keys in the order written here.
  json doc = {
      {"command", "run"},
      {"module", s.modulePath},
      {"options", options(s.options)},
      {"workspaces", s.workspaces},
      {"session_records", s.sessionRecords},
      {"seconds", s.seconds},
      {"operations_total", s.stats.totalDone()},
      {"operations_per_s", static_cast<double>(s.stats.totalDone()) / (s.seconds > 0 ? s.seconds : 1)},
      {"operations", operations(s)},
      {"latency_ns", latencies(s)},
      {"os", osAccount(s.os)},
      {"classes", classes(s)},
      {"big_chunks", {{"requests", s.stats.bigRequests}, {"global_at_end", s.bigGlobalChunksAtEnd}}},
      {"low_memory_episodes", s.events.episodes()},
      {"event_log", {{"lines", s.events.lines}, {"by_text", s.events.byText}}},
      {"reports", reports(s)},
      {"stamps", {{"verified", s.stats.verified}, {"corruptions", s.stats.corruptions}}},
      {"signals", signals(s.stats)},
      {"workspace_refusals", s.stats.workspaceRefusals},
      {"memory_returned", s.memoryReturned()},
      {"leak_report", s.events.leakReport},
      {"left_behind", s.leftBehind},
      {"problems", s.stats.problems},
      {"failures", s.failures},
      {"passed", s.passed()},
      {"interrupted", s.interrupted},
      {"page", s.pagePath.empty() ? json(nullptr) : json(s.pagePath)},
      {"timeline", s.options.timelineDir.empty() ? json(nullptr)
                                                 : json{{"directory", s.options.timelineDir}, {"samples", s.timelineSamples}}},
  };
  return jsonText(doc) + "\n";
}

}  // namespace qdmm::tool
