// qdhost::Host: the simulated server around one module.
//
// The host owns the module manager, the host object with its event log, the
// thirteen sibling services the module imports, and the record of every call
// they receive. The ABI's tables are plain function pointers without a
// context argument, so their entries find the services through the one live
// Host of the process: the constructor makes itself current, the destructor
// clears it, and constructing a second live Host throws std::logic_error.
//
// A typical end-to-end test:
//
//   qdhost::Host host;
//   host.config().set("MemoryManagement", "IncrementSizeForSessionPool", "2");
//   ASSERT_TRUE(host.loadModule(getenv("QDMM_MODULE_PATH"))) << host.lastError();
//   ASSERT_TRUE(host.start(100, 40));        // modMain ... modConstruct, FSBTREESIZE(100, 40)
//   uint32_t ws = host.createWorkspace();   // wsConstruct
//   QdHandle h = host.workspaceHandle(ws);
//   void* b = host.fs()->FSGET(h, 100, 7, 3);
//   EXPECT_THROW(host.fs()->FSGET(h, 1, 1, 1), qdhost::Signal);
//   host.destroyWorkspace(ws);              // wsDestruct, zone-zero storage freed
//   EXPECT_TRUE(host.stop(0));              // modDestruct(0)
//   EXPECT_THAT(host.events(), Contains("..."));
//
// Thread-safety: every service may be called from any number of threads at
// once, and so may createWorkspace, destroyWorkspace and the other workspace
// methods. No host lock is held while the host calls into the module. The
// lifecycle steps (start, stop and the single steps) are meant for one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qdhost/basic_services.h"
#include "qdhost/call_log.h"
#include "qdhost/config_service.h"
#include "qdhost/error_services.h"
#include "qdhost/event_log.h"
#include "qdhost/imports.h"
#include "qdhost/lifecycle.h"
#include "qdhost/module_directory.h"
#include "qdhost/module_manager.h"
#include "qdhost/perf_data_service.h"
#include "qdhost/session_directory.h"
#include "qdhost/signal.h"
#include "qdhost/storage_class_registry.h"
#include "qdhost/workspace_manager.h"
#include "qdhost/workspace_status.h"
#include "qdhost/zone_zero_storage.h"
#include "qdmm/qdmm.h"

namespace qdhost {

class Host {
 public:
  // The three values every wsConstruct receives after the workspace id; the
  // module stores them unchanged in its record's header.
  static constexpr std::uint32_t kWsConstructArgs[3] = {0xA1, 0xB2, 0xC3};
  // createWorkspace's answer when the workspace could not be made.
  static constexpr std::uint32_t kNoWorkspace = 0;

  Host();
  // A module that was constructed (modConstruct answered 0) and not yet
  // given modDestruct is torn down here the way stop(0) does it, so that its
  // chunks go back to the OS even when a test returns early. The destructor
  // never throws: a tear-down that fails or throws is written to stderr.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The live host; aborts with a message when there is none (a table entry
  // called after its host was destroyed).
  static Host& current();
  static Host* currentOrNull();

  // --- The module ---------------------------------------------------------

  // Loads a module from a shared library. False, with lastError(), when it
  // cannot. name: its name in the module directory; empty = the name in its
  // version record.
  bool loadModule(const std::string& path, const std::string& name = "");
  // The same; a null path (an unset environment variable) answers false.
  bool loadModule(const char* path, const std::string& name = "");
  // Takes a module linked into the program.
  bool useModule(QdModMainFn modMain, QdModverQueryFn modverQuery = nullptr,
                 const std::string& name = "");
  const std::string& lastError() const { return lastError_; }
  // The module's id (its module handle), 0 before loadModule/useModule.
  std::uint32_t moduleId() const { return modules_.subjectId(); }
  // A further module known by name, for global-pool owners and the module
  // directory ("Sql Engine" -> 2).
  std::uint32_t addModule(const std::string& name) { return modules_.addModule(name); }
  QdModverQueryFn versionQuery() const { return modules_.modverQuery(); }

  // The tables the module registered (null until its modMain registered them).
  const QdModuleInterface* moduleInterface() const;
  const QdWorkspaceInterface* workspaceInterface() const;
  const QdFsInterface* fs() const;
  const QdArInterface* ar() const;

  // --- Lifecycle ----------------------------------------------------------

  // modMain, modResolve, modListExports, modCheckImports(own id),
  // modConstruct; stops at the first step that fails.
  StepResult start();
  // The same, then FSBTREESIZE(largeNodeSize, smallNodeSize).
  StepResult start(std::uint32_t largeNodeSize, std::uint32_t smallNodeSize);
  // Destroys every workspace still there (wsDestruct each; a failure is
  // reported but the others are still destroyed), then modDestruct(reason).
  StepResult stop(std::uint32_t reason = 0);
  // True from a modConstruct that answered 0 until the next modDestruct.
  bool moduleConstructed() const { return constructed_; }

  // The steps one by one. Each answers ok when the module answered 0.
  StepResult runModMain();
  StepResult runModResolve();
  StepResult runModListExports();
  StepResult runModCheckImports(std::uint32_t moduleHandle);
  StepResult runModCheckImports() { return runModCheckImports(moduleId()); }
  StepResult runModConstruct();
  StepResult runBtreeSize(std::uint32_t largeNodeSize, std::uint32_t smallNodeSize);
  StepResult runModDestruct(std::uint32_t reason);

  // --- Workspaces ---------------------------------------------------------

  // Makes a workspace (id, slot array, sessions from the session template)
  // and calls the module's wsConstruct(id, kWsConstructArgs...). Answers the
  // id, or kNoWorkspace when wsConstruct answered null (the workspace is then
  // gone again). Without a registered WorkspaceInterface the workspace is made
  // without a module constructor (for tests of the services alone).
  std::uint32_t createWorkspace();
  // wsDestruct(id) (when the module registered a WorkspaceInterface), then the
  // workspace's zone-zero storage, sessions and slot array go. Answers
  // wsDestruct's status; 1 for an unknown id, without calling the module.
  QdStatus destroyWorkspace(std::uint32_t id);
  // The module's wsValidate(id); 1 without a WorkspaceInterface.
  QdStatus validateWorkspace(std::uint32_t id);
  // The workspace's handle (its slot array), or null.
  QdHandle workspaceHandle(std::uint32_t id) const { return workspaces_.handle(id); }
  // What the module keeps in the workspace's slot (for the memory manager: its
  // WorkspaceMemory), or null.
  void* moduleRecord(std::uint32_t id) const;
  // Ids of the workspaces there now, in creation order.
  std::vector<std::uint32_t> workspaceIds() const { return workspaces_.activeIds(); }
  // A host-owned global handle (kind 2) for an owner module.
  QdHandle globalHandle(std::uint32_t ownerModuleId) { return workspaces_.globalHandle(ownerModuleId); }

  // --- Faults -------------------------------------------------------------

  // resolveImport refuses the import with this index (0..12) with `answer`;
  // this is also how the optional services 11 and 12 are made absent.
  void refuseImport(int importIndex, QdStatus answer = 1);

  // --- Logs and services --------------------------------------------------

  // The texts of every event-log line, in order.
  std::vector<std::string> events() const { return events_.texts(); }
  EventLog& eventLog() { return events_; }
  CallLog& calls() { return calls_; }
  // The host object handed to modMain.
  const QdHostServices* hostServices() const { return &hostTable_; }

  ModuleManager& modules() { return modules_; }
  WorkspaceManager& workspaces() { return workspaces_; }
  BasicServices& basics() { return basics_; }
  ZoneZeroStorage& zoneZero() { return zoneZero_; }
  ConfigService& config() { return config_; }
  ErrorServices& errors() { return errors_; }
  ModuleDirectory& directory() { return directory_; }
  WorkspaceStatus& status() { return status_; }
  SessionDirectory& sessions() { return sessions_; }
  StorageClassRegistry& storageClasses() { return storageClasses_; }
  PerfDataService& perf() { return perf_; }

 private:
  template <class Table>
  const Table* subjectTable(const QdGuid& guid) const;
  StepResult checked(Step step, QdStatus status);
  StepResult missing(Step step, const char* what);
  // Gives back what the host holds for a workspace and forgets it.
  void discardWorkspace(std::uint32_t id);

  // Declared first, destroyed last: every other part records into it.
  CallLog calls_;
  EventLog events_;
  ModuleManager modules_;
  WorkspaceManager workspaces_;
  BasicServices basics_;
  ZoneZeroStorage zoneZero_;
  ConfigService config_;
  ErrorServices errors_;
  ModuleDirectory directory_;
  WorkspaceStatus status_;
  SessionDirectory sessions_;
  StorageClassRegistry storageClasses_;
  PerfDataService perf_;
  QdHostServices hostTable_{};
  std::string lastError_;
  bool constructed_ = false;  // see moduleConstructed()
};

}  // namespace qdhost
