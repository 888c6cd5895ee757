/*
 * Holds the one host a process may have and registers it in g_current, because the C entries it
 * hands the module carry no host argument and must find it again through Host::current().
 * Construction pairs each service table with an import GUID, and the module's own tables are
 * looked up in the same registry. A workspace is opened on the host side before wsConstruct sees
 * it, and stays stored, though unlisted, while wsDestruct runs. A failed wsConstruct, and
 * wsDestruct whatever its outcome, lead to discardWorkspace, which drops the host's side.
 */
#include "qdhost/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "placeholders.h"
#include "record.h"

namespace qdhost {
namespace {

std::atomic<Host*> g_current{nullptr};

void cLogEvent(uint32_t first, const char* text, uint32_t third, const char* source) {
  Host::current().eventLog().append(
      {first, detail::textOf(text), third, detail::textOf(source)});
}

}  // namespace

void detail::recordCall(Call call) {
  if (Host* host = g_current.load(std::memory_order_acquire)) host->calls().record(std::move(call));
}

Host::Host() {
  Host* expected = nullptr;
  // Claims the slot in one atomic step, so of two hosts built at once only one succeeds. The loser
  // throws from its constructor, so its destructor does not run and the winner's registration
  // stays.
  if (!g_current.compare_exchange_strong(expected, this))
    throw std::logic_error("qdhost::Host: another Host is live in this process");
  hostTable_.logEvent = cLogEvent;
  detail::fillPlaceholders(hostTable_, detail::TableId::HostServices);

  const auto& guids = importGuids();
  // Paired with importGuids() by position: tables[i] is provided under guids[i]. Moving an entry
  // here without moving its GUID would hand the module the wrong table.
  const void* tables[QD_IMPORT_COUNT] = {
      workspaces_.table(),      basics_.import1(),     basics_.identity(),
      basics_.memory(),         zoneZero_.table(),     config_.table(),
      errors_.workspaceTable(), directory_.table(),    errors_.directTable(),
      status_.table(),          sessions_.table(),     storageClasses_.table(),
      perf_.table(),
  };
  for (int i = 0; i < QD_IMPORT_COUNT; ++i) modules_.provide(guids[i], tables[i]);
}

Host::~Host() {
  // A module left constructed gets the tear-down stop(0) gives it; without
  // it unloading would keep every chunk the module holds from the OS.
  if (constructed_) {
    // An exception leaving a destructor would end the program, so failures are printed to stderr
    // instead.
    try {
      const StepResult r = stop(0);
      if (!r) std::fprintf(stderr, "qdhost: tear-down of the module at host destruction: %s\n", r.message.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qdhost: tear-down of the module at host destruction threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "qdhost: tear-down of the module at host destruction threw\n");
    }
  }
  // The module goes first, while its tables can still reach this host.
  modules_.unload();
  // The module is unloaded by now, so these workspaces get no wsDestruct; only what the host holds
  // for them is released.
  for (std::uint32_t id : workspaces_.activeIds()) discardWorkspace(id);
  g_current.store(nullptr, std::memory_order_release);
}

Host& Host::current() {
  Host* host = g_current.load(std::memory_order_acquire);
  if (!host) {
    std::fprintf(stderr, "qdhost: a host service was called while no Host is live\n");
    std::abort();
  }
  return *host;
}

Host* Host::currentOrNull() { return g_current.load(std::memory_order_acquire); }

bool Host::loadModule(const std::string& path, const std::string& name) {
  lastError_.clear();
  return modules_.load(path, name, &lastError_);
}

bool Host::loadModule(const char* path, const std::string& name) {
  // Null is caught here because a std::string cannot be built from a null pointer.
  if (path) return loadModule(std::string(path), name);
  lastError_ = "no module path given";
  return false;
}

bool Host::useModule(QdModMainFn modMain, QdModverQueryFn modverQuery, const std::string& name) {
  lastError_.clear();
  if (modules_.use(modMain, modverQuery, name)) return true;
  lastError_ = "a module is already loaded";
  return false;
}

template <class Table>
const Table* Host::subjectTable(const QdGuid& guid) const {
  const auto r = modules_.find(guid, 1);
  // Another provider may have registered a table under the same GUID; only the one from the loaded
  // module counts.
  if (!r || r->moduleId != modules_.subjectId()) return nullptr;
  return static_cast<const Table*>(r->table);
}

const QdModuleInterface* Host::moduleInterface() const {
  return subjectTable<QdModuleInterface>(QD_GUID_MODULE_INTERFACE);
}
const QdWorkspaceInterface* Host::workspaceInterface() const {
  return subjectTable<QdWorkspaceInterface>(QD_GUID_WORKSPACE_INTERFACE);
}
const QdFsInterface* Host::fs() const { return subjectTable<QdFsInterface>(QD_GUID_FS_INTERFACE); }
const QdArInterface* Host::ar() const { return subjectTable<QdArInterface>(QD_GUID_AR_INTERFACE); }

void Host::refuseImport(int importIndex, QdStatus answer) {
  if (importIndex < 0 || importIndex >= QD_IMPORT_COUNT)
    throw std::out_of_range("qdhost::Host::refuseImport: no import " + std::to_string(importIndex));
  modules_.refuseImport(importGuids()[importIndex], answer);
}

// Reads the module's record straight from the workspace's slot array. Null means that the module
// has no slot, that the id is not stored, or that the slot itself is empty.
void* Host::moduleRecord(std::uint32_t id) const {
  const auto slot = workspaces_.moduleSlot(moduleId());
  const QdHandle handle = workspaces_.handle(id);
  return slot && handle ? handle[*slot] : nullptr;
}

std::uint32_t Host::createWorkspace() {
  const std::uint32_t id = workspaces_.open();
  sessions_.populate(id);
  const QdWorkspaceInterface* wi = workspaceInterface();
  // With no workspace interface registered, the workspace exists on the host side alone and still
  // counts as created.
  if (!wi) return id;
  const auto [a, b, c] = kWsConstructArgs;
  void* record = nullptr;
  try {
    record = wi->wsConstruct(id, a, b, c);
  } catch (...) {
    calls_.record({"wsConstruct", {id, a, b, c}, {}, 0});
    workspaces_.beginClose(id);
    discardWorkspace(id);
    throw;
  }
  calls_.record({"wsConstruct", {id, a, b, c}, {}, detail::addressOf(record)});
  if (record) return id;
  // A null record means the module refused the workspace, so it is unlisted and dropped without a
  // wsDestruct call, and the caller gets kNoWorkspace.
  workspaces_.beginClose(id);
  discardWorkspace(id);
  return kNoWorkspace;
}

QdStatus Host::destroyWorkspace(std::uint32_t id) {
  // An unknown id, or one whose close has already begun, answers 1, so wsDestruct is not run twice
  // for one workspace.
  if (!workspaces_.beginClose(id)) return 1;
  const QdWorkspaceInterface* wi = workspaceInterface();
  QdStatus status = 0;
  if (wi) {
    try {
      status = wi->wsDestruct(id);
    } catch (...) {
      calls_.record({"wsDestruct", {id}, {}, 0});
      discardWorkspace(id);
      throw;
    }
    calls_.record({"wsDestruct", {id}, {}, status});
  }
  discardWorkspace(id);
  return status;
}

void Host::discardWorkspace(std::uint32_t id) {
  // Needs the handle as its key, so it must come before close(), after which handle(id) is null
  // and the blocks could not be found.
  zoneZero_.releaseFor(workspaces_.handle(id));
  sessions_.remove(id);
  workspaces_.close(id);
}

QdStatus Host::validateWorkspace(std::uint32_t id) {
  const QdWorkspaceInterface* wi = workspaceInterface();
  if (!wi) return 1;
  const QdStatus status = wi->wsValidate(id);
  calls_.record({"wsValidate", {id}, {}, status});
  return status;
}

}  // namespace qdhost
