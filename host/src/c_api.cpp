// The C interface of qdhost (qdhost/qdhost.h): a thin layer over
// qdhost::Host that keeps what C callers cannot hold themselves (the event
// log snapshot, the last error text) and turns exceptions into answers.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qdhost/host.h"
#include "qdhost/qdhost.h"
#include "qdos/qdos.h"

// The C caller holds this from qdhStart until qdhStop deletes it. The strings in events back the
// pointers qdhEvent returns, so replacing the vector ends their life.
struct QdhHost {
  std::unique_ptr<qdhost::Host> host;
  std::vector<std::string> events;  // the snapshot qdhEvent reads
};

namespace {

// One text per thread: a failure is readable only on the thread that ran the failing qdhStart or
// qdhStop.
thread_local std::string t_lastError;

void fail(const std::string& why) { t_lastError = why; }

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
  // Null options behave like an all-zero structure, so every default applies.
  const QdhOptions none{};
  const QdhOptions& o = options != nullptr ? *options : none;
  try {
    auto h = std::make_unique<QdhHost>();
    h->host = std::make_unique<qdhost::Host>();
    qdhost::Host& host = *h->host;
    // The handler is set before the module is loaded and started, so a signal during start-up
    // already finds it.
    host.errors().setHandler(abortOnSignal, nullptr);
    if (o.echoEvents != nullptr) host.eventLog().echoTo(o.echoEvents);
    if (o.configFile != nullptr) {
      std::string error;
      if (!host.config().load(o.configFile, &error)) {
        fail("configuration file " + std::string(o.configFile) + ": " + error);
        return nullptr;
      }
    }
    // With settingCount 0 the settings pointer is never read and may be null.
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
    // Each size falls back on its own: 0 and 64 start the module with 100 and 64.
    const qdhost::StepResult r = host.start(o.largeNodeSize != 0 ? o.largeNodeSize : 100,
                                            o.smallNodeSize != 0 ? o.smallNodeSize : 40);
    if (!r) {
      // The module's own lines say why its set-up failed.
      std::string why = r.message;
      // The events are read before the forced tear-down below, so the reason holds only lines from
      // the start-up.
      for (const std::string& e : host.events()) why += "; " + e;
      fail(why);
      // A set-up that stopped half-way never reached wmAddMod: only a
      // forced tear-down gives back what it had taken.
      host.runModDestruct(QD_DESTRUCT_REASON_FORCE);
      return nullptr;
    }
    // Ownership passes to the caller only here; on every earlier return the unique_ptr destroys
    // the host.
    return h.release();
  } catch (const std::exception& e) {
    fail(e.what());
    return nullptr;
  }
}

// The pointer refers to this thread's text, which its next qdhStart or qdhStop changes.
const char* qdhLastError(void) { return t_lastError.c_str(); }

const QdFsInterface* qdhFs(const QdhHost* host) { return host->host->fs(); }
const QdArInterface* qdhAr(const QdhHost* host) { return host->host->ar(); }

uint32_t qdhOpenWorkspace(QdhHost* host) { return host->host->createWorkspace(); }
QdHandle qdhWorkspaceHandle(const QdhHost* host, uint32_t workspace) { return host->host->workspaceHandle(workspace); }
int qdhCloseWorkspace(QdhHost* host, uint32_t workspace) { return host->host->destroyWorkspace(workspace); }

uint32_t qdhAddModule(QdhHost* host, const char* name) { return host->host->addModule(name != nullptr ? name : ""); }
QdHandle qdhGlobalHandle(QdhHost* host, uint32_t ownerModule) { return host->host->globalHandle(ownerModule); }

size_t qdhEventCount(QdhHost* host) {
  // Copying the log keeps indexes and texts steady while new lines arrive.
  host->events = host->host->events();
  return host->events.size();
}

const char* qdhEvent(const QdhHost* host, size_t index) {
  return index < host->events.size() ? host->events[index].c_str() : nullptr;
}

void qdhOnSignal(QdhHost* host, QdhSignalHandler handler, void* user) {
  // The default handler takes no user pointer, so a null handler drops user as well.
  host->host->errors().setHandler(handler != nullptr ? handler : abortOnSignal, handler != nullptr ? user : nullptr);
}

// Budgets and counts belong to qdos rather than to a host, so a budget can be set before qdhStart.
void qdhSetChunkBudget(int64_t n) { qdosSetChunkBudget(n); }
void qdhSetHeapBudget(int64_t n) { qdosSetHeapBudget(n); }
uint64_t qdhLiveChunks(void) { return qdosLiveChunks(); }
uint64_t qdhLiveHeapBlocks(void) { return qdosLiveHeapBlocks(); }

int qdhStop(QdhHost* host, char* why, size_t whySize) {
  t_lastError.clear();
  std::string problems;
  // Collects every problem instead of stopping at the first; two are joined as "a; b".
  auto note = [&](const std::string& p) { problems += (problems.empty() ? "" : "; ") + p; };
  // Lifts any limit a test left behind, so the tear-down does not fail on it.
  qdosSetChunkBudget(-1);
  qdosSetHeapBudget(-1);
  try {
    const qdhost::StepResult r = host->host->stop(0);
    if (!r) note("tear-down: " + r.message);
    // Must be read before the reset below, which destroys the workspace manager that keeps this
    // count.
    if (const std::size_t n = host->host->workspaces().liveAllocations())
      note(std::to_string(n) + " workspace records not given back");
    host->host.reset();  // unloads the module
  } catch (const std::exception& e) {
    note(std::string("tear-down: ") + e.what());
  }
  // Usually the inner host is already gone; if stop threw, it is destroyed here. The qdos counts
  // follow, so they include whatever that destruction gave back.
  delete host;
  if (const uint64_t n = qdosLiveChunks()) note(std::to_string(n) + " chunks not returned to the OS");
  if (const uint64_t n = qdosLiveHeapBlocks()) note(std::to_string(n) + " descriptors not returned to the heap");
  if (problems.empty()) {
    if (why != nullptr && whySize > 0) why[0] = '\0';
    return 1;
  }
  fail(problems);
  // Cuts the text to fit: a whySize of 8 keeps 7 characters and the terminator, while qdhLastError
  // has it whole.
  if (why != nullptr && whySize > 0) std::snprintf(why, whySize, "%s", problems.c_str());
  return 0;
}

}  // extern "C"

// The reference is valid until qdhStop; the QdhHost keeps ownership.
qdhost::Host& qdhHost(QdhHost* host) { return *host->host; }
