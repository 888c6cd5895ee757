// The C interface of qdhost (qdhost/qdhost.h): a thin layer over
// qdhost::Host that keeps what C callers cannot hold themselves (the event
// log snapshot, the last error text) and turns exceptions into answers.
// Every call checks the host it is given before it looks into it: NULL, a
// host qdhStop has stopped, or any address qdhStart did not answer gets the
// call's error answer, with the reason in qdhLastError, and changes nothing.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "qdhost/host.h"
#include "qdhost/qdhost.h"
#include "qdos/qdos.h"

struct QdhHost {
  std::unique_ptr<qdhost::Host> host;  // null once stopped
  std::vector<std::string> events;     // the snapshot qdhEvent reads
};

namespace {

// One text per thread: a failure is readable only on the thread that ran the failing qdhStart or
// qdhStop.
thread_local std::string t_lastError;

void fail(const std::string& why) { t_lastError = why; }

// The one host qdhStart answered and qdhStop has not stopped yet (one per
// process at a time): the only address the calls below look into.
std::atomic<QdhHost*> g_started{nullptr};

// Every host qdhStop stopped, kept as an empty record until the process
// ends, so that no later qdhStart answers the same address: a call with a
// stopped host is told apart from one with the host started after it.
// Written by qdhStart and qdhStop only.
std::mutex g_stoppedLock;
std::vector<std::unique_ptr<QdhHost>> g_stopped;

// The started host behind h, or null (the reason in qdhLastError) when h is
// NULL or not the started host; h is not looked into then.
QdhHost* started(const QdhHost* h, const char* call) {
  if (h == nullptr) {
    fail(std::string(call) + ": no host (NULL)");
    return nullptr;
  }
  QdhHost* live = g_started.load(std::memory_order_acquire);
  if (h != live) {
    fail(std::string(call) + ": not a started host (stopped by qdhStop, or never answered by qdhStart)");
    return nullptr;
  }
  return live;
}

// The default for a C host that set no handler: an exception cannot cross
// its frames, so the signal ends the program with a line that names it.
void abortOnSignal(const QdhSignal* s, void*) {
  if (s->noMemory != 0) {
    std::fprintf(stderr, "qdhost: %s no-memory signal %u and no signal handler (qdhOnSignal)\n",
                 s->direct != 0 ? "direct" : "workspace", s->value);
  } else {
    std::fprintf(stderr, "qdhost: %s error %s and no signal handler (qdhOnSignal)\n",
                 s->direct != 0 ? "direct" : "workspace", s->code);
  }
  std::abort();
}

// QDMM_MODULE_PATH when set, else the module installed beside this library.
std::string defaultModulePath() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("QDMM_MODULE_PATH"); env != nullptr && *env != '\0') return env;
  Dl_info info{};
  // dladdr finds the library that contains qdhStart; when it cannot, the bare file name is used.
  if (dladdr(reinterpret_cast<void*>(&qdhStart), &info) == 0 || info.dli_fname == nullptr) return "libqdmemmgr.so";
  // A library at /opt/q/libqdhost.so gives /opt/q/libqdmemmgr.so.
  return (std::filesystem::path(info.dli_fname).parent_path() / "libqdmemmgr.so").string();
}

}  // namespace

extern "C" {

QdhHost* qdhStart(const QdhOptions* options) {
  t_lastError.clear();
  const QdhOptions none{};
  const QdhOptions& o = options != nullptr ? *options : none;
  if (o.settingCount > 0 && o.settings == nullptr) {
    fail("options.settings is NULL but options.settingCount is " + std::to_string(o.settingCount));
    return nullptr;
  }
  try {
    auto h = std::make_unique<QdhHost>();
    h->host = std::make_unique<qdhost::Host>();
    qdhost::Host& host = *h->host;
    host.errors().setHandler(abortOnSignal, nullptr);
    // A handle used after its workspace closed then names no record of the
    // module's (which refuses it) instead of freed memory.
    host.workspaces().keepClosedSlotArrays();
    if (o.echoEvents != nullptr) host.eventLog().echoTo(o.echoEvents);
    if (o.configFile != nullptr) {
      std::string error;
      if (!host.config().load(o.configFile, &error)) {
        fail("configuration file " + std::string(o.configFile) + ": " + error);
        return nullptr;
      }
    }
    for (size_t i = 0; i < o.settingCount; ++i) {
      const QdhSetting& s = o.settings[i];
      if (s.key == nullptr || s.value == nullptr) {
        fail("setting " + std::to_string(i) + " has no key or no value");
        return nullptr;
      }
      host.config().set(s.section != nullptr ? s.section : "MemoryManagement", s.key, s.value);
    }
    const std::string path = o.modulePath != nullptr ? o.modulePath : defaultModulePath();
    if (!host.loadModule(path)) {
      fail(host.lastError());
      return nullptr;
    }
    const qdhost::StepResult r = host.start(o.largeNodeSize != 0 ? o.largeNodeSize : 100,
                                            o.smallNodeSize != 0 ? o.smallNodeSize : 40);
    if (!r) {
      // The module's own lines say why its set-up failed.
      std::string why = r.message;
      for (const std::string& e : host.events()) why += "; " + e;
      fail(why);
      // A set-up that stopped half-way never reached wmAddMod: only a
      // forced tear-down gives back what it had taken.
      host.runModDestruct(QD_DESTRUCT_REASON_FORCE);
      return nullptr;
    }
    g_started.store(h.get(), std::memory_order_release);
    return h.release();
  } catch (const std::exception& e) {
    fail(e.what());
    return nullptr;
  }
}

// The pointer refers to this thread's text, which its next qdhStart or qdhStop changes.
const char* qdhLastError(void) { return t_lastError.c_str(); }

const QdFsInterface* qdhFs(const QdhHost* host) {
  QdhHost* h = started(host, "qdhFs");
  return h != nullptr ? h->host->fs() : nullptr;
}
const QdArInterface* qdhAr(const QdhHost* host) {
  QdhHost* h = started(host, "qdhAr");
  return h != nullptr ? h->host->ar() : nullptr;
}

uint32_t qdhOpenWorkspace(QdhHost* host) {
  QdhHost* h = started(host, "qdhOpenWorkspace");
  return h != nullptr ? h->host->createWorkspace() : qdhost::Host::kNoWorkspace;
}
QdHandle qdhWorkspaceHandle(const QdhHost* host, uint32_t workspace) {
  QdhHost* h = started(host, "qdhWorkspaceHandle");
  return h != nullptr ? h->host->workspaceHandle(workspace) : nullptr;
}
int qdhCloseWorkspace(QdhHost* host, uint32_t workspace) {
  QdhHost* h = started(host, "qdhCloseWorkspace");
  return h != nullptr ? h->host->destroyWorkspace(workspace) : 1;
}

uint32_t qdhAddModule(QdhHost* host, const char* name) {
  QdhHost* h = started(host, "qdhAddModule");
  return h != nullptr ? h->host->addModule(name != nullptr ? name : "") : 0;
}
QdHandle qdhGlobalHandle(QdhHost* host, uint32_t ownerModule) {
  QdhHost* h = started(host, "qdhGlobalHandle");
  return h != nullptr ? h->host->globalHandle(ownerModule) : nullptr;
}

size_t qdhEventCount(QdhHost* host) {
  QdhHost* h = started(host, "qdhEventCount");
  if (h == nullptr) return 0;
  h->events = h->host->events();
  return h->events.size();
}

const char* qdhEvent(const QdhHost* host, size_t index) {
  QdhHost* h = started(host, "qdhEvent");
  if (h == nullptr) return nullptr;
  return index < h->events.size() ? h->events[index].c_str() : nullptr;
}

void qdhOnSignal(QdhHost* host, QdhSignalHandler handler, void* user) {
  QdhHost* h = started(host, "qdhOnSignal");
  if (h == nullptr) return;
  h->host->errors().setHandler(handler != nullptr ? handler : abortOnSignal, handler != nullptr ? user : nullptr);
}

// Budgets and counts belong to qdos rather than to a host, so a budget can be set before qdhStart.
void qdhSetChunkBudget(int64_t n) { qdosSetChunkBudget(n); }
void qdhSetHeapBudget(int64_t n) { qdosSetHeapBudget(n); }
uint64_t qdhLiveChunks(void) { return qdosLiveChunks(); }
uint64_t qdhLiveHeapBlocks(void) { return qdosLiveHeapBlocks(); }

int qdhStop(QdhHost* host, char* why, size_t whySize) {
  t_lastError.clear();
  QdhHost* const h = started(host, "qdhStop");
  if (h == nullptr) {
    if (why != nullptr && whySize > 0) std::snprintf(why, whySize, "%s", t_lastError.c_str());
    return 0;
  }
  // From here on every other call with this host is refused.
  g_started.store(nullptr, std::memory_order_release);
  std::string problems;
  auto note = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
  qdosSetChunkBudget(-1);
  qdosSetHeapBudget(-1);
  try {
    const qdhost::StepResult r = h->host->stop(0);
    if (!r) note("tear-down: " + r.message);
    if (const std::size_t n = h->host->workspaces().liveAllocations())
      note(std::to_string(n) + " workspace records not given back");
    h->host.reset();  // unloads the module
  } catch (const std::exception& e) {
    note(std::string("tear-down: ") + e.what());
    h->host.reset();
  }
  h->events = {};
  {
    std::lock_guard lock(g_stoppedLock);
    g_stopped.emplace_back(h);
  }
  if (const uint64_t n = qdosLiveChunks()) note(std::to_string(n) + " chunks not returned to the OS");
  if (const uint64_t n = qdosLiveHeapBlocks()) note(std::to_string(n) + " descriptors not returned to the heap");
  if (problems.empty()) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    return 1;
  }
  fail(problems);
  if (why != nullptr && whySize > 0) std::snprintf(why, whySize, "%s", problems.c_str());
  return 0;
}

}  // extern "C"

qdhost::Host& qdhHost(QdhHost* host) {
  QdhHost* h = started(host, "qdhHost");
  if (h == nullptr) throw std::invalid_argument(t_lastError);
  return *h->host;
}
