#include "server_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/command.h"
#include "common/report_dir.h"
#include "common/settings_table.h"
#include "event_tap.h"
#include "exchange.h"
#include "interrupt.h"
#include "progress.h"
#include "qdhost/host.h"
#include "qdos/qdos.h"
#include "run_page.h"
#include "sessions.h"
#include "summary.h"
#include "timeline.h"
#include "worker.h"

namespace qdmm::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Modules of the server that own global-pool blocks.
constexpr const char* kOwnerModules[] = {"Sql Engine", "Cube Loader", "Query Cache"};
constexpr std::size_t kExchangeSlots = 256;
// Report requests each worker spreads over its run.
constexpr unsigned kReportsPerWorker = 3;

RunOutcome setupError(int code, std::string error) { return {std::nullopt, code, std::move(error)}; }

// Where the module writes its reports: --report-dir, else the configuration's
// path, else the default. Empty when reports are off (the reason in *off).
std::string chooseReportDir(const RunOptions& o, const EffectiveSettings& settings, std::string* off) {
  std::string dir = o.reportDir;
  if (dir.empty()) dir = settings.reportPathKey.empty() ? kDefaultReportDir : settings.reportPath;
  if (dir.empty()) {
    *off = "the configuration's " + settings.reportPathKey + " is empty";
    return dir;
  }
  if (std::optional<std::string> why = prepareReportDir(dir)) {
    *off = "cannot use " + dir + ": " + *why;
    std::fprintf(stderr, "qdmm: warning: reports disabled: cannot use report directory %s: %s\n", dir.c_str(),
                 why->c_str());
    return "";
  }
  return dir;
}

std::vector<std::unique_ptr<Worker>> makeWorkers(const RunOptions& o, WorkloadShared& shared,
                                                 const std::vector<uint32_t>& workspaces) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < o.threads; ++t) {
    WorkerPlan plan;
    plan.ops = o.ops / o.threads + (t < o.ops % o.threads ? 1 : 0);
    plan.timed = o.seconds > 0;
    plan.start = start;
    plan.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    plan.reports = kReportsPerWorker;
    std::vector<uint32_t> mine;  // workspaces t, t + threads, ...
    for (std::size_t i = t; i < workspaces.size(); i += o.threads) mine.push_back(workspaces[i]);
    workers.push_back(std::make_unique<Worker>(shared, t, o.seed * 1000003u + t, plan, std::move(mine)));
  }
  return workers;
}

// Pool levels over all reports that show them; the level at the end from
// the last full report.
void poolLevels(Summary& s) {
  for (int k = 0; k < 2; ++k) {
    PoolLevels& p = s.pools[k];
    for (const ReportFile& r : s.reports) {
      const std::optional<uint32_t>& v = k == 0 ? r.permChunks : r.tempChunks;
      if (!v) continue;
      p.lowest = p.lowest ? std::min(*p.lowest, *v) : *v;
      p.highest = p.highest ? std::max(*p.highest, *v) : *v;
      if (r.kind == "full") p.atEnd = v;
    }
  }
  for (const ReportFile& r : s.reports)
    if (r.kind == "full") s.bigGlobalChunksAtEnd = r.bigGlobalChunks;
}

// Lost reports fail the run: a run that promises reports must not pass
// over missing or cut-off ones.
void warnAboutReports(const Summary& s) {
  if (s.reportsNotWritten() != 0)
    std::fprintf(stderr, "qdmm: warning: %llu report files could not be written and were removed (event log: %s)\n",
                 static_cast<unsigned long long>(s.reportsNotWritten()), s.events.firstReportWriteFailure.c_str());
  if (s.reportsTruncated() != 0)
    std::fprintf(stderr, "qdmm: warning: %llu report files in %s are truncated\n",
                 static_cast<unsigned long long>(s.reportsTruncated()), s.reportDir.c_str());
}

void judge(Summary& s, const RunStats& stats, const std::vector<std::string>& teardown) {
  if (stats.corruptions) s.failures.push_back(std::to_string(stats.corruptions) + " stamp or model checks failed");
  if (stats.errorSignals) s.failures.push_back(std::to_string(stats.errorSignals) + " error signals");
  // The first fault in words; the summary lists the others.
  if (!stats.problems.empty()) s.failures.push_back("first: " + stats.problems.front());
  for (const std::string& t : teardown) s.failures.push_back(t);
  if (!s.memoryReturned()) s.failures.push_back("memory was left behind");
  if (const uint64_t n = s.reportsNotWritten()) s.failures.push_back(std::to_string(n) + " report files not written");
  if (const uint64_t n = s.reportsTruncated()) s.failures.push_back(std::to_string(n) + " report files truncated");
}

// The threads of the workload, always joined, also when one of them could
// not be started.
class WorkerThreads {
 public:
  WorkerThreads(std::vector<std::unique_ptr<Worker>>& workers, WorkloadShared& shared) {
    threads_.reserve(workers.size());
    try {
      for (auto& w : workers) threads_.emplace_back([&w] { w->run(); });
    } catch (...) {
      shared.stopped.store(true, std::memory_order_relaxed);
      joinAll();
      throw;
    }
  }
  ~WorkerThreads() { joinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

 private:
  void joinAll() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<std::thread> threads_;
};

RunOutcome runSteps(const RunOptions& o, const std::string& modulePath, const char*& phase) {
  phase = "set-up";
  // The OS stand-in is shared with the module: its controls act on the
  // module's own chunk allocations.
  qdosSetSleepScale(o.reportPauseScale);
  qdosSetChunkBudget(-1);
  const uint64_t attempts0 = qdosChunkAllocAttempts();
  const uint64_t heapAttempts0 = qdosHeapAllocAttempts();

  Summary sum;
  sum.options = o;
  sum.modulePath = modulePath;
  // Outlives the host, whose event log writes into it to the end.
  EventTap events;
  if (!o.eventLogFile.empty()) {
    std::string error;
    if (!events.writeTo(o.eventLogFile, &error)) return setupError(kExitUsage, error);
  }
  auto host = std::make_unique<qdhost::Host>();
  host->calls().setRecording(false);  // a long run would keep every call
  if (events.stream() != nullptr) host->eventLog().echoTo(events.stream());

  if (!o.configFile.empty()) {
    std::string error;
    if (!host->config().load(o.configFile, &error)) return setupError(kExitUsage, error);
  }
  const EffectiveSettings settings = deriveSettings(host->config(), kLargeNodeSize, kSmallNodeSize);
  if (settings.invalid)
    return setupError(kExitUsage, "config file " + o.configFile + ": " + describeInvalid(settings.keys[*settings.invalid]) +
                                         "; the module's set-up would fail");
  for (int k = 0; k < kClassCount; ++k) sum.chunkBytes[k] = settings.classes[k].chunkBytes;
  sum.reportDir = chooseReportDir(o, settings, &sum.reportsOffReason);
  host->config().set(kIoSection, "FSReportPath", sum.reportDir);  // empty: no reports
  // Blocks the workload left allocated are named in the summary.
  host->config().set(kMemorySection, "LeakReport", "1");

  if (!host->loadModule(modulePath)) return setupError(kExitUsage, host->lastError());
  const qdhost::StepResult started = host->start(kLargeNodeSize, kSmallNodeSize);
  if (!started) {
    const std::vector<std::string> events = host->events();
    std::string why = "the module did not start: " + started.message;
    if (!events.empty()) why += " (event log: " + events.back() + ")";
    host->stop(0);
    return setupError(kExitFailure, why);
  }
  if (qdosLiveChunks() == 0) {
    host->stop(0);
    return setupError(kExitFailure, "the module holds no chunks of qdmm's libqdos: it loaded another copy of libqdos");
  }

  Exchange exchange(kExchangeSlots);
  WorkloadShared shared{*host, host->fs(), host->ar(), {}, exchange, settings, o.osChunkLimit >= 0};
  for (const char* name : kOwnerModules) shared.owners.push_back(host->globalHandle(host->addModule(name)));

  std::vector<uint32_t> workspaces;
  for (unsigned i = 0; i < o.sessions; ++i) {
    const std::vector<qdhost::SessionProfile> records = sessionsOfWorkspace(i);
    host->sessions().setTemplate(records);
    const uint32_t id = host->createWorkspace();
    if (id == qdhost::Host::kNoWorkspace) {
      host->stop(0);
      return setupError(kExitFailure, "wsConstruct answered null for workspace " + std::to_string(i + 1));
    }
    workspaces.push_back(id);
    sum.sessionRecords += static_cast<unsigned>(records.size());
  }
  sum.workspaces = o.sessions;
  // Workspaces made during the run get their session records from the workers.
  host->sessions().setTemplate(std::vector<qdhost::SessionProfile>{});
  shared.workspacesMade = o.sessions;
  sum.os.liveChunksAfterSetup = qdosLiveChunks();
  const auto reportsSince = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);

  // The workload.
  std::vector<std::unique_ptr<Worker>> workers = makeWorkers(o, shared, workspaces);
  phase = "the workload";
  uint64_t attemptsAtLimit = 0;
  if (o.osChunkLimit >= 0) {
    attemptsAtLimit = qdosChunkAllocAttempts();
    qdosSetChunkBudget(o.osChunkLimit);
  }
  std::atomic<uint64_t> peakLive{qdosLiveChunks()};
  std::optional<Timeline> timeline;
  if (!o.timelineDir.empty())
    timeline.emplace(host->fs(), host->globalHandle(host->addModule("qdmm timeline")), events, sum.reportDir,
                     qdosProcessId(),
                     std::array<uint64_t, 2>{settings.classes[2].chunkBytes, settings.classes[3].chunkBytes});
  // From here on Ctrl-C stops the workers; the tear-down and the accounting
  // still run. Made before the progress and worker threads, which inherit
  // its signal mask.
  InterruptGuard interrupt;
  const auto t0 = Clock::now();
  {
    Progress progress(
        {o.ops, o.seconds},
        [&] {
          uint64_t n = 0;
          for (const auto& w : workers) n += w->progress();
          return n;
        },
        [&] {
          peakLive = std::max<uint64_t>(peakLive, qdosLiveChunks());
          host->errors().clear();  // the run counts its signals itself
          if (interrupt.poll()) shared.stopped.store(true, std::memory_order_relaxed);
          if (timeline) {
            uint64_t done = 0;
            for (const auto& w : workers) done += w->progress();
            timeline->sample(std::chrono::duration<double>(Clock::now() - t0).count(), done,
                             host->workspaces().activeIds().size());
          }
        },
        isatty(STDERR_FILENO) != 0);
    WorkerThreads threads(workers, shared);
  }
  for (const auto& w : workers) {
    if (!w->ranOutOfMemory()) continue;
    // The module itself was left whole: the workspaces go with everything
    // in them, and the module's memory goes back to the OS.
    host->stop(0);
    host.reset();
    RunOutcome stopped;
    stopped.exitCode = kExitFailure;
    stopped.outOfMemoryDuring = phase;
    stopped.serverStopped = true;
    stopped.memoryReturned = qdosLiveChunks() == 0 && qdosLiveHeapBlocks() == 0;
    return stopped;
  }
  sum.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sum.interrupted = interrupt.interrupted();
  if (o.osChunkLimit >= 0) {
    const uint64_t asked = qdosChunkAllocAttempts() - attemptsAtLimit;
    const auto limit = static_cast<uint64_t>(o.osChunkLimit);
    sum.os.chunksRefused = asked > limit ? asked - limit : 0;
    qdosSetChunkBudget(-1);
  }

  // The closing full report, while every workspace of the end is there;
  // then the sessions log off and the server stops.
  phase = "tear-down";
  for (auto& w : workers)
    if (w->fullReport()) break;
  for (auto& w : workers) w->finish();
  workers.front()->releaseInTransit(exchange.drain());
  for (const auto& w : workers) sum.stats.merge(w->stats());

  std::vector<std::string> teardown;
  if (const qdhost::StepResult stopped = host->stop(0); !stopped) teardown.push_back("tear-down: " + stopped.message);
  if (const std::size_t n = host->workspaces().liveAllocations())
    sum.leftBehind.push_back(std::to_string(n) + " workspace records from wmAlloc");
  if (const int64_t n = host->workspaces().outstandingSlotUses())
    teardown.push_back(std::to_string(n) + " wmGetSlots without wmReleaseSlots");
  if (const std::size_t n = host->perf().liveResources().size() + host->perf().liveCharts().size())
    teardown.push_back(std::to_string(n) + " performance registrations left");
  sum.events = countEvents(host->events());
  if (!sum.reportDir.empty()) sum.reports = findReports(sum.reportDir, qdosProcessId(), reportsSince);
  poolLevels(sum);
  host.reset();  // unloads the module
  phase = "the accounting";

  OsAccount& os = sum.os;
  os.chunkAttempts = qdosChunkAllocAttempts() - attempts0;
  os.chunksTaken = os.chunkAttempts - os.chunksRefused;
  os.liveChunks = qdosLiveChunks();
  os.liveChunkBytes = qdosLiveChunkBytes();
  os.liveHeapBlocks = qdosLiveHeapBlocks();
  os.chunksReturned = os.chunksTaken >= os.liveChunks ? os.chunksTaken - os.liveChunks : 0;
  os.peakLiveChunks = peakLive;
  os.peakChunkBytes = qdosPeakChunkBytes();
  os.heapAttempts = qdosHeapAllocAttempts() - heapAttempts0;
  if (os.liveChunks)
    sum.leftBehind.push_back(std::to_string(os.liveChunks) + " chunks (" + std::to_string(os.liveChunkBytes) +
                             " bytes) not returned to the OS");
  if (os.liveHeapBlocks) sum.leftBehind.push_back(std::to_string(os.liveHeapBlocks) + " chunk descriptors not freed");
  judge(sum, sum.stats, teardown);
  warnAboutReports(sum);
  if (timeline) {
    sum.timelineSamples = timeline->samples().size();
    if (std::optional<std::string> why = timeline->write(o.timelineDir))
      std::fprintf(stderr, "qdmm: warning: timeline not written: %s\n", why->c_str());
  }
  if (!sum.reportDir.empty()) {
    sum.pagePath = (std::filesystem::path(sum.reportDir) / "index.html").string();
    if (std::optional<std::string> why = writeRunPage(sum.reportDir, sum, timeline ? &*timeline : nullptr)) {
      std::fprintf(stderr, "qdmm: warning: run page not written: %s\n", why->c_str());
      sum.pagePath.clear();
    }
  }
  return {std::move(sum), kExitOk, ""};
}

}  // namespace

RunOutcome performRun(const RunOptions& o, const std::string& modulePath) {
  const char* phase = "set-up";
  try {
    return runSteps(o, modulePath, phase);
  } catch (const std::bad_alloc&) {
    // Nothing here may allocate: memory is what ran out.
    RunOutcome abandoned;
    abandoned.exitCode = kExitFailure;
    abandoned.outOfMemoryDuring = phase;
    return abandoned;
  }
}

}  // namespace qdmm::tool
