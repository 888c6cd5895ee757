#include "server_run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/command.h"
#include "common/memory_asks.h"
#include "common/report_dir.h"
#include "common/settings_table.h"
#include "common/text_format.h"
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

RunOutcome setupError(int code, std::string error) {
  RunOutcome failed;
  failed.exitCode = code;
  failed.error = std::move(error);
  return failed;
}

// Whether the system refused the module a chunk or a big chunk: its
// "OS memory allocation of N bytes failed in ..." lines.
bool systemRefusedMemory(const std::vector<std::string>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const std::string& e) { return e.starts_with("OS memory allocation of "); });
}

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
    std::fprintf(stderr, "qdmm: warning: reports disabled: cannot use report directory %s: %s\n",
                 printable(dir).c_str(), printable(*why).c_str());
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
                 static_cast<unsigned long long>(s.reportsNotWritten()),
                 printable(s.events.firstReportWriteFailure).c_str());
  if (s.reportsTruncated() != 0)
    std::fprintf(stderr, "qdmm: warning: %llu report files in %s are truncated\n",
                 static_cast<unsigned long long>(s.reportsTruncated()), printable(s.reportDir).c_str());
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

// One run, step by step: set-up, the sessions, the workload, tear-down, the
// accounting and the pictures, each a step of its own over the state the
// steps hand on. A step that ends the run early answers its outcome. The
// members are made in the order the steps need them and go in the reverse
// order: the event tap outlives the host, whose event log writes into it to
// the end, and the interrupt guard, made for the workload, holds Ctrl-C
// back until the run has finished.
class ServerRun {
 public:
  // phase names the step under way, for an std::bad_alloc that ends it;
  // memoryNote gets the settings that ask for much of what the process may
  // map, made while memory is still there to make it.
  ServerRun(const RunOptions& o, const std::string& modulePath, const char*& phase, std::string& memoryNote)
      : o_(o), modulePath_(modulePath), phase_(phase), memoryNote_(memoryNote) {}
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  // The steps in order; the summary, or the outcome of the step that ended
  // the run.
  RunOutcome perform();

 private:
  // The host around the module, its event log tapped and the configuration
  // read and completed with the run's report directory; the module is not
  // loaded yet.
  std::optional<RunOutcome> setUp();
  // The configuration read, checked as the module's set-up would check it,
  // and given the report directory and the leak report.
  std::optional<RunOutcome> configure();

  // The module loaded and started as the server starts it, holding its
  // chunks in qdmm's own libqdos.
  std::optional<RunOutcome> startModule();

  // The owner modules' global handles and one workspace per user session,
  // each with its session records.
  std::optional<RunOutcome> openSessions();

  // The workers on their threads until their plans are done, the run is
  // stopped or one of them runs out of memory; the progress line, the
  // sampling and Ctrl-C meanwhile.
  std::optional<RunOutcome> runWorkload();

  // Returns once every worker thread has ended and the progress line is gone.
  void driveWorkers(Clock::time_point t0);
  uint64_t operationsDone() const;
  // Every tick of the progress thread, and once when the workload ends.
  void tick(Clock::time_point t0);

  // A setting that explains a failed step: the error, with memoryNote_ when
  // the system refused the module memory before it.
  RunOutcome failedStep(std::string error);

  // A worker that ran out of memory ends the run here.
  std::optional<RunOutcome> stopAfterOutOfMemory();

  // The closing full report, while every workspace of the end is there;
  // then the sessions log off and what is in transit is checked and given
  // back.
  void closeSessions();

  // The server stops; what the host still holds for the module, the event
  // log and the report files are read before the module is unloaded.
  void stopServer();

  // What the OS stand-in gave and got back, and the run's verdict.
  void account();

  // The timeline's files and the run's page; either one missing is only a
  // warning.
  void writePictures();

  const RunOptions& o_;
  const std::string& modulePath_;
  const char*& phase_;
  std::string& memoryNote_;
  uint64_t attempts0_ = 0, heapAttempts0_ = 0;  // the OS stand-in's counts before set-up
  Summary sum_;
  EventTap events_;
  std::unique_ptr<qdhost::Host> host_;
  EffectiveSettings settings_;
  Exchange exchange_{kExchangeSlots};
  std::optional<WorkloadShared> shared_;
  std::vector<uint32_t> workspaces_;
  std::filesystem::file_time_type reportsSince_;  // the run's own report files are the ones written since
  std::vector<std::unique_ptr<Worker>> workers_;
  uint64_t attemptsAtLimit_ = 0;  // chunk requests when --os-chunk-limit took effect
  std::atomic<uint64_t> peakLive_{0};
  std::optional<Timeline> timeline_;
  std::optional<InterruptGuard> interrupt_;
  std::vector<std::string> teardown_;  // what the tear-down found wrong
};

RunOutcome ServerRun::perform() {
  if (std::optional<RunOutcome> failed = setUp()) return std::move(*failed);
  if (std::optional<RunOutcome> failed = startModule()) return std::move(*failed);
  if (std::optional<RunOutcome> failed = openSessions()) return std::move(*failed);
  if (std::optional<RunOutcome> stopped = runWorkload()) return std::move(*stopped);
  closeSessions();
  stopServer();
  account();
  writePictures();
  RunOutcome done;
  done.summary = std::move(sum_);
  return done;
}

std::optional<RunOutcome> ServerRun::setUp() {
  phase_ = "set-up";
  // The OS stand-in is shared with the module: its controls act on the
  // module's own chunk allocations.
  qdosSetSleepScale(o_.reportPauseScale);
  qdosSetChunkBudget(-1);
  attempts0_ = qdosChunkAllocAttempts();
  heapAttempts0_ = qdosHeapAllocAttempts();
  sum_.options = o_;
  sum_.modulePath = modulePath_;
  if (!o_.eventLogFile.empty()) {
    std::string error;
    if (!events_.writeTo(o_.eventLogFile, &error)) return setupError(kExitUsage, error);
  }
  host_ = std::make_unique<qdhost::Host>();
  host_->calls().setRecording(false);  // a long run would keep every call
  if (events_.stream() != nullptr) host_->eventLog().echoTo(events_.stream());
  return configure();
}

std::optional<RunOutcome> ServerRun::configure() {
  if (!o_.configFile.empty()) {
    std::string error;
    if (!host_->config().load(o_.configFile, &error)) return setupError(kExitUsage, error);
  }
  settings_ = deriveSettings(host_->config(), kLargeNodeSize, kSmallNodeSize);
  if (settings_.invalid)
    return setupError(kExitUsage, "config file " + o_.configFile + ": " +
                                      describeInvalid(settings_.keys[*settings_.invalid]) +
                                      "; the module's set-up would fail");
  memoryNote_ = oversizedAsks(settings_);
  for (int k = 0; k < kClassCount; ++k) sum_.chunkBytes[k] = settings_.classes[k].chunkBytes;
  sum_.reportDir = chooseReportDir(o_, settings_, &sum_.reportsOffReason);
  host_->config().set(kIoSection, "FSReportPath", sum_.reportDir);  // empty: no reports
  // Blocks the workload left allocated are named in the summary.
  host_->config().set(kMemorySection, "LeakReport", "1");
  return std::nullopt;
}

std::optional<RunOutcome> ServerRun::startModule() {
  if (!host_->loadModule(modulePath_)) return setupError(kExitUsage, host_->lastError());
  const qdhost::StepResult started = host_->start(kLargeNodeSize, kSmallNodeSize);
  if (!started) {
    const std::vector<std::string> events = host_->events();
    std::string why = "the module did not start: " + started.message;
    if (!events.empty()) why += " (event log: " + events.back() + ")";
    return failedStep(why);
  }
  if (qdosLiveChunks() == 0) {
    host_->stop(0);
    return setupError(kExitFailure,
                      "the module holds no chunks of qdmm's libqdos: it loaded another copy of libqdos");
  }
  return std::nullopt;
}

std::optional<RunOutcome> ServerRun::openSessions() {
  shared_.emplace(*host_, host_->fs(), host_->ar(), std::vector<QdHandle>{}, exchange_, settings_,
                  o_.osChunkLimit >= 0);
  for (const char* name : kOwnerModules) shared_->owners.push_back(host_->globalHandle(host_->addModule(name)));
  for (unsigned i = 0; i < o_.sessions; ++i) {
    const std::vector<qdhost::SessionProfile> records = sessionsOfWorkspace(i);
    host_->sessions().setTemplate(records);
    const uint32_t id = host_->createWorkspace();
    if (id == qdhost::Host::kNoWorkspace)
      return failedStep("wsConstruct answered null for workspace " + std::to_string(i + 1));
    workspaces_.push_back(id);
    sum_.sessionRecords += static_cast<unsigned>(records.size());
  }
  sum_.workspaces = o_.sessions;
  // Workspaces made during the run get their session records from the workers.
  host_->sessions().setTemplate(std::vector<qdhost::SessionProfile>{});
  shared_->workspacesMade = o_.sessions;
  sum_.os.liveChunksAfterSetup = qdosLiveChunks();
  reportsSince_ = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
  return std::nullopt;
}

std::optional<RunOutcome> ServerRun::runWorkload() {
  workers_ = makeWorkers(o_, *shared_, workspaces_);
  phase_ = "the workload";
  if (o_.osChunkLimit >= 0) {
    attemptsAtLimit_ = qdosChunkAllocAttempts();
    qdosSetChunkBudget(o_.osChunkLimit);
  }
  peakLive_ = qdosLiveChunks();
  if (!o_.timelineDir.empty())
    timeline_.emplace(host_->fs(), host_->globalHandle(host_->addModule("qdmm timeline")), events_, sum_.reportDir,
                      qdosProcessId(),
                      std::array<uint64_t, 2>{settings_.classes[2].chunkBytes, settings_.classes[3].chunkBytes});
  // From here on Ctrl-C stops the workers; the tear-down and the accounting
  // still run. Made before the progress and worker threads, which inherit
  // its signal mask.
  interrupt_.emplace();
  const auto t0 = Clock::now();
  driveWorkers(t0);
  if (std::optional<RunOutcome> stopped = stopAfterOutOfMemory()) return stopped;
  sum_.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sum_.interrupted = interrupt_->interrupted();
  if (o_.osChunkLimit >= 0) {
    const uint64_t asked = qdosChunkAllocAttempts() - attemptsAtLimit_;
    const auto limit = static_cast<uint64_t>(o_.osChunkLimit);
    sum_.os.chunksRefused = asked > limit ? asked - limit : 0;
    qdosSetChunkBudget(-1);
  }
  return std::nullopt;
}

void ServerRun::driveWorkers(Clock::time_point t0) {
  Progress progress({o_.ops, o_.seconds}, [this] { return operationsDone(); }, [this, t0] { tick(t0); },
                    isatty(STDERR_FILENO) != 0);
  WorkerThreads threads(workers_, *shared_);
}

uint64_t ServerRun::operationsDone() const {
  uint64_t n = 0;
  for (const auto& w : workers_) n += w->progress();
  return n;
}

void ServerRun::tick(Clock::time_point t0) {
  peakLive_ = std::max<uint64_t>(peakLive_, qdosLiveChunks());
  host_->errors().clear();  // the run counts its signals itself
  if (interrupt_->poll()) shared_->stopped.store(true, std::memory_order_relaxed);
  if (timeline_) {
    const uint64_t done = operationsDone();
    timeline_->sample(std::chrono::duration<double>(Clock::now() - t0).count(), done,
                      host_->workspaces().activeIds().size());
  }
}

RunOutcome ServerRun::failedStep(std::string error) {
  RunOutcome failed = setupError(kExitFailure, std::move(error));
  if (systemRefusedMemory(host_->events())) failed.memoryNote = memoryNote_;
  host_->stop(0);
  return failed;
}

std::optional<RunOutcome> ServerRun::stopAfterOutOfMemory() {
  const auto ranOut = [](const std::unique_ptr<Worker>& w) { return w->ranOutOfMemory(); };
  if (std::none_of(workers_.begin(), workers_.end(), ranOut)) return std::nullopt;
  // The module itself was left whole: the workspaces go with everything
  // in them, and the module's memory goes back to the OS.
  host_->stop(0);
  host_.reset();
  RunOutcome stopped;
  stopped.exitCode = kExitFailure;
  stopped.outOfMemoryDuring = phase_;
  stopped.serverStopped = true;
  stopped.memoryReturned = qdosLiveChunks() == 0 && qdosLiveHeapBlocks() == 0;
  stopped.memoryNote = memoryNote_;
  return stopped;
}

void ServerRun::closeSessions() {
  phase_ = "tear-down";
  for (auto& w : workers_)
    if (w->fullReport()) break;
  for (auto& w : workers_) w->finish();
  workers_.front()->releaseInTransit(exchange_.drain());
  for (const auto& w : workers_) sum_.stats.merge(w->stats());
}

void ServerRun::stopServer() {
  if (const qdhost::StepResult stopped = host_->stop(0); !stopped)
    teardown_.push_back("tear-down: " + stopped.message);
  if (const std::size_t n = host_->workspaces().liveAllocations())
    sum_.leftBehind.push_back(std::to_string(n) + " workspace records from wmAlloc");
  if (const int64_t n = host_->workspaces().outstandingSlotUses())
    teardown_.push_back(std::to_string(n) + " wmGetSlots without wmReleaseSlots");
  if (const std::size_t n = host_->perf().liveResources().size() + host_->perf().liveCharts().size())
    teardown_.push_back(std::to_string(n) + " performance registrations left");
  sum_.events = countEvents(host_->events());
  if (!sum_.reportDir.empty()) sum_.reports = findReports(sum_.reportDir, qdosProcessId(), reportsSince_);
  poolLevels(sum_);
  host_.reset();  // unloads the module
}

void ServerRun::account() {
  phase_ = "the accounting";
  OsAccount& os = sum_.os;
  os.chunkAttempts = qdosChunkAllocAttempts() - attempts0_;
  os.chunksTaken = os.chunkAttempts - os.chunksRefused;
  os.liveChunks = qdosLiveChunks();
  os.liveChunkBytes = qdosLiveChunkBytes();
  os.liveHeapBlocks = qdosLiveHeapBlocks();
  os.chunksReturned = os.chunksTaken >= os.liveChunks ? os.chunksTaken - os.liveChunks : 0;
  os.peakLiveChunks = peakLive_;
  os.peakChunkBytes = qdosPeakChunkBytes();
  os.heapAttempts = qdosHeapAllocAttempts() - heapAttempts0_;
  if (os.liveChunks)
    sum_.leftBehind.push_back(std::to_string(os.liveChunks) + " chunks (" + std::to_string(os.liveChunkBytes) +
                              " bytes) not returned to the OS");
  if (os.liveHeapBlocks)
    sum_.leftBehind.push_back(std::to_string(os.liveHeapBlocks) + " chunk descriptors not freed");
  judge(sum_, sum_.stats, teardown_);
  // Under --os-chunk-limit the refusals are the run's own budget, which no
  // setting's size gets past.
  if (!sum_.passed() && !memoryNote_.empty() && o_.osChunkLimit < 0) {
    bool refused = false;
    for (const auto& [text, n] : sum_.events.byText) refused |= text.starts_with("OS memory allocation of ");
    if (refused) sum_.failures.push_back(memoryNote_);
  }
  warnAboutReports(sum_);
}

void ServerRun::writePictures() {
  if (timeline_) {
    sum_.timelineSamples = timeline_->samples().size();
    if (std::optional<std::string> why = timeline_->write(o_.timelineDir))
      std::fprintf(stderr, "qdmm: warning: timeline not written: %s\n", printable(*why).c_str());
  }
  if (!sum_.reportDir.empty()) {
    sum_.pagePath = (std::filesystem::path(sum_.reportDir) / "index.html").string();
    if (std::optional<std::string> why = writeRunPage(sum_.reportDir, sum_, timeline_ ? &*timeline_ : nullptr)) {
      std::fprintf(stderr, "qdmm: warning: run page not written: %s\n", printable(*why).c_str());
      sum_.pagePath.clear();
    }
  }
}

}  // namespace

RunOutcome performRun(const RunOptions& o, const std::string& modulePath) {
  const char* phase = "set-up";
  std::string memoryNote;
  // Nothing in the handlers may allocate: memory is what ran out (the note
  // is moved, not copied).
  RunOutcome abandoned;
  abandoned.exitCode = kExitFailure;
  try {
    return ServerRun(o, modulePath, phase, memoryNote).perform();
  } catch (const std::bad_alloc&) {
    abandoned.outOfMemoryDuring = phase;
  } catch (const std::system_error& e) {
    // A thread's stack is mapped memory too: std::thread answers EAGAIN
    // when it cannot be had.
    if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory) throw;
    abandoned.outOfMemoryDuring = phase;
    abandoned.threadError = std::strerror(e.code().value());
  }
  abandoned.memoryNote = std::move(memoryNote);
  return abandoned;
}

}  // namespace qdmm::tool
