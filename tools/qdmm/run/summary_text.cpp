// The run's summary for a person: one screen, the numbers that matter first.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "common/text_format.h"
#include "summary.h"

namespace qdmm::tool {
namespace {

// Event-log texts and report files shown; the JSON summary has all. Up to
// kReportsListed reports are all listed, more as the first and the last
// kReportsShown / 2.
constexpr std::size_t kEventTextsShown = 10;
// The shortest list that is cut has 17 reports: 12 are shown and 5 left out, so the "more" line
// never stands for just one or two files. Keep kReportsShown even, as it is halved for the two
// ends, and no larger than kReportsListed, or n - kReportsShown could wrap around.
constexpr std::size_t kReportsListed = 16;
constexpr std::size_t kReportsShown = 12;

// The summary line by line. Every line is one line of text, its outside
// parts (paths, event-log texts, the module's messages) among them: it is
// made printable whole.
class Out {
 public:
  // The format attribute counts the hidden this as argument 1, so the format is 2 and the values
  // start at 3. It lets the compiler check each call's arguments.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // At most 511 characters of a line are kept; vsnprintf cuts the rest and still ends the buffer
    // with a zero.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Cleaning comes after formatting, so it covers the arguments as well as the fixed words. The
    // line's own newline is added afterwards and does not pass through printable.
    text_ += printable(buffer);
    text_ += '\n';
  }
  void blank() { text_ += '\n'; }
  // Moves the text out, so this is the last call on an Out.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A dash marks a level that was never seen, as opposed to a pool that was at 0.
std::string level(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

void operations(Out& out, const Summary& s) {
  const double secs = s.seconds > 0 ? s.seconds : 1;
  // The title's spacing repeats the field widths of the rows below (2 + 22, then 12, 14 and 15,
  // with a space between); change them together.
  out.line("Operations                      count          per s   out of memory");
  for (std::size_t i = 0; i < kOpCount; ++i) {
    const uint64_t n = s.stats.done[i], oom = s.stats.outOfMemory[i];
    // An operation that only ran out of memory still gets its row: 0 done with 3 refusals is
    // shown, 0 and 0 is not.
    if (n == 0 && oom == 0) continue;
    // The temporary strings from grouped live until the end of the whole statement, so their c_str
    // pointers hold for the call. Storing such a pointer in a variable first would leave it
    // dangling.
    out.line("  %-22s %12s %14s %15s", kOpNames[i].label, grouped(n).c_str(),
             groupedRound(static_cast<double>(n) / secs).c_str(), oom ? grouped(oom).c_str() : "");
  }
  out.line("  %-22s %12s %14s", "all", grouped(s.stats.totalDone()).c_str(),
           groupedRound(static_cast<double>(s.stats.totalDone()) / secs).c_str());
}

void latencies(Out& out, const Summary& s) {
  out.line("Latency (ns)           calls       p50       p90       p99       max");
  for (std::size_t i = 0; i < kTimedCount; ++i) {
    const LatencyHistogram& h = s.stats.latency[i];
    // Timed operations without calls are left out here, so the table can be shorter than
    // kTimedCount.
    if (h.count() == 0) continue;
    out.line("  %-14s %12s %9s %9s %9s %9s", kTimedLabels[i], grouped(h.count()).c_str(),
             grouped(h.percentile(0.50)).c_str(), grouped(h.percentile(0.90)).c_str(),
             grouped(h.percentile(0.99)).c_str(), grouped(h.max()).c_str());
  }
}

void chunks(Out& out, const Summary& s) {
  const OsAccount& os = s.os;
  out.line("Chunks from the OS (qdos, shared with the module)");
  out.line("  taken %s of %s asked (%s refused), returned %s", grouped(os.chunksTaken).c_str(),
           grouped(os.chunkAttempts).c_str(), grouped(os.chunksRefused).c_str(), grouped(os.chunksReturned).c_str());
  out.line("  live after set-up %s, peak %s chunks, peak %s", grouped(os.liveChunksAfterSetup).c_str(),
           grouped(os.peakLiveChunks).c_str(), bytesText(os.peakChunkBytes).c_str());
  out.line("  chunk descriptors: %s allocated, %s left", grouped(os.heapAttempts).c_str(),
           grouped(os.liveHeapBlocks).c_str());
  out.blank();
  out.line("Chunk classes          chunk   low episodes   recovered   common pool at end (lowest-highest)");
  for (int k = 0; k < kClassCount; ++k) {
    std::string pool = "-";
    // s.pools covers classes 0 and 1 only, so the test of k has to come before the access. Levels
    // of 12 at the end, 8 lowest and 20 highest print as "12 (8-20)"; without a level at the end
    // the column stays "-".
    if (k < 2 && s.pools[k].atEnd)
      pool = level(s.pools[k].atEnd) + " (" + level(s.pools[k].lowest) + "-" + level(s.pools[k].highest) + ")";
    out.line("  %-12s %11s B %14s %11s   %s", kClassNames[k], grouped(s.chunkBytes[k]).c_str(),
             grouped(s.events.lowEntered[k]).c_str(), grouped(s.events.lowLeft[k]).c_str(), pool.c_str());
  }
  out.line("  big chunks: %s requests larger than a chunk; %s in the global pool at the end",
           grouped(s.stats.bigRequests).c_str(), grouped(s.bigGlobalChunksAtEnd).c_str());
}

void events(Out& out, const Summary& s) {
  out.line("Low-memory episodes: %s", grouped(s.events.episodes()).c_str());
  out.line("Event log: %s lines", grouped(s.events.lines).c_str());
  // Copied into a vector because the counts are to be sorted and byText is ordered by its own
  // rule. The stable sort leaves texts with equal counts in the order byText gave them.
  std::vector<std::pair<std::string, uint64_t>> texts(s.events.byText.begin(), s.events.byText.end());
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < texts.size() && i < kEventTextsShown; ++i)
    out.line("  %9s  %s", grouped(texts[i].second).c_str(), texts[i].first.c_str());
  // With 14 different texts, ten are listed and this line says 4 more.
  if (texts.size() > kEventTextsShown) out.line("  ... and %zu more texts", texts.size() - kEventTextsShown);
}

void reports(Out& out, const Summary& s) {
  if (s.reportDir.empty()) {
    out.line("Reports: none (%s)", s.reportsOffReason.c_str());
    return;
  }
  out.line("Reports: %zu in %s (%s full)", s.reports.size(), s.reportDir.c_str(), grouped(s.fullReports()).c_str());
  if (s.reportsNotWritten() != 0)
    out.line("  NOT WRITTEN: %s report files could not be written and were removed (%s)",
             grouped(s.reportsNotWritten()).c_str(), s.events.firstReportWriteFailure.c_str());
  const std::size_t n = s.reports.size();
  const bool cut = n > kReportsListed;
  for (std::size_t i = 0; i < n; ++i) {
    // The first and the last ones; the full report of the end is the last.
    if (cut && i == kReportsShown / 2) out.line("  ... %zu more", n - kReportsShown);
    // With 20 reports, 0 to 5 are listed, the "8 more" line is printed once at index 6, 6 to 13
    // are skipped and 14 to 19 are listed.
    if (cut && i >= kReportsShown / 2 && i < n - kReportsShown / 2) continue;
    const ReportFile& r = s.reports[i];
    std::string what = r.kind;
    if (r.workspaces) what += " (" + std::to_string(*r.workspaces) + " workspaces)";
    if (!r.complete) what += ", TRUNCATED";
    out.line("  %-48s %s", r.path.c_str(), what.c_str());
  }
  if (!s.pagePath.empty()) out.line("  page with the pictures: %s", s.pagePath.c_str());
  if (!s.options.timelineDir.empty())
    out.line("  timeline: %zu samples in %s/timeline.csv and timeline.svg", s.timelineSamples,
             s.options.timelineDir.c_str());
}

// The module's leak report: the workspaces that went with blocks still in
// them (as a session's end takes its workspace), in one line; what the
// owner modules left in the global pool at tear-down, line by line.
void leaks(Out& out, const Summary& s) {
  // One pass over the lines with a small state: a workspace line is added to the totals, the
  // global pool's heading opens its section, and the lines after it are kept until a workspace
  // line closes it. Detail lines outside that section are dropped.
  uint64_t workspaces = 0, blocks = 0, bytes = 0;
  std::vector<std::string> global;
  bool inGlobal = false;
  for (const std::string& l : s.events.leakReport) {
    unsigned id = 0, n = 0;
    unsigned long long b = 0;
    // All three conversions must succeed for the line to count. "Leak report for workspace 0X1F: 3
    // blocks, 96 bytes" adds 1 workspace, 3 blocks and 96 bytes; the id is read only to get past
    // it.
    if (std::sscanf(l.c_str(), "Leak report for workspace 0X%X: %u blocks, %llu bytes", &id, &n, &b) == 3) {
      ++workspaces;
      blocks += n;
      bytes += b;
      inGlobal = false;
    } else if (l.starts_with("Leak report for the global pool")) {
      inGlobal = true;
      // The heading itself is kept, so global is not empty once the section was seen, even if no
      // line follows.
      global.push_back(l);
    } else if (inGlobal) {
      global.push_back(l);
    }
  }
  if (workspaces == 0) {
    out.line("Leaks: no workspace went with blocks still allocated");
  } else {
    out.line("Leaks: %s workspaces went with %s blocks (%s) still allocated", grouped(workspaces).c_str(),
             grouped(blocks).c_str(), bytesText(bytes).c_str());
  }
  if (global.empty()) {
    out.line("  global pool: no block left at tear-down");
    return;
  }
  for (const std::string& l : global) out.line("  %s", l.c_str());
}

}  // namespace

std::string summaryText(const Summary& s) {
  Out out;
  const RunOptions& o = s.options;
  // A positive time wins over the operation count, the same choice the JSON options make.
  const std::string work = o.seconds > 0 ? secondsText(o.seconds) : grouped(o.ops) + " operations";
  out.line("qdmm run: %u workspaces (%u sessions) on %u threads, %s, seed %llu", s.workspaces, s.sessionRecords,
           o.threads, work.c_str(), static_cast<unsigned long long>(o.seed));
  out.line("  module %s", s.modulePath.c_str());
  if (!o.configFile.empty()) out.line("  configuration %s", o.configFile.c_str());
  // A negative limit means none was set; 0 is a limit and is shown.
  if (o.osChunkLimit >= 0) out.line("  OS chunk limit: %lld chunks after set-up", static_cast<long long>(o.osChunkLimit));
  if (s.interrupted)
    out.line("  INTERRUPTED (Ctrl-C) after %s operations: the workload was stopped, the module torn down; "
             "the figures below are partial", grouped(s.stats.totalDone()).c_str());
  out.line("  workload %s, %s operations/s", secondsText(s.seconds).c_str(),
           groupedRound(static_cast<double>(s.stats.totalDone()) / (s.seconds > 0 ? s.seconds : 1)).c_str());
  out.blank();
  operations(out, s);
  out.blank();
  latencies(out, s);
  out.blank();
  chunks(out, s);
  out.blank();
  events(out, s);
  out.blank();
  reports(out, s);
  out.blank();
  uint64_t oom = 0;
  // The total is not stored anywhere; it is summed from the counts per signal value, as the JSON
  // does for out_of_memory.
  for (const auto& [value, n] : s.stats.noMemoryByValue) oom += n;
  out.line("Stamps: %s verified, %s corruptions", grouped(s.stats.verified).c_str(),
           grouped(s.stats.corruptions).c_str());
  out.line("Signals: %s out of memory, %s errors", grouped(oom).c_str(), grouped(s.stats.errorSignals).c_str());
  if (s.memoryReturned()) {
    out.line("Memory: all memory returned");
  } else {
    std::string what;
    // The separator goes before each entry but the first, so two entries read "a; b".
    for (const std::string& l : s.leftBehind) what += (what.empty() ? "" : "; ") + l;
    out.line("Memory: NOT all returned: %s", what.c_str());
  }
  leaks(out, s);
  for (const std::string& p : s.stats.problems) out.line("  problem: %s", p.c_str());
  // The two facts are independent: an interrupted run can still read "passed (interrupted)".
  out.line("Result: %s%s", s.passed() ? "passed" : "FAILED", s.interrupted ? " (interrupted)" : "");
  return out.take();
}

}  // namespace qdmm::tool
