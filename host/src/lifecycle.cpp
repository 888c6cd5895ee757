// The lifecycle steps of Host: each calls one entry of the module and turns
// its answer into a StepResult; start and stop chain them in server order.
#include <string>

#include "qdhost/host.h"
#include "record.h"

namespace qdhost {

// The names end up in StepResult messages. The final return covers a value that matches no case.
const char* stepName(Step step) {
  switch (step) {
    case Step::None: return "none";
    case Step::ModMain: return "modMain";
    case Step::ModResolve: return "modResolve";
    case Step::ModListExports: return "modListExports";
    case Step::ModCheckImports: return "modCheckImports";
    case Step::ModConstruct: return "modConstruct";
    case Step::BtreeSize: return "FSBTREESIZE";
    case Step::DestroyWorkspaces: return "destroy workspaces";
    case Step::ModDestruct: return "modDestruct";
  }
  return "?";
}

// Status 0 is the one success. For example, modResolve answering 3 gives ok = false, status 3 and
// the message "modResolve answered 3"; a success leaves the message empty.
StepResult Host::checked(Step step, QdStatus status) {
  StepResult result{step, status == 0, status, ""};
  if (!result.ok) result.message = std::string(stepName(step)) + " answered " + std::to_string(status);
  return result;
}

// For a step that could not be called, or whose required result is absent. The status stays 0
// because there is no failing answer to report, so callers must test ok and not the status.
StepResult Host::missing(Step step, const char* what) {
  return {step, false, 0, std::string(stepName(step)) + ": " + what};
}

StepResult Host::runModMain() {
  const QdModMainFn modMain = modules_.modMain();
  if (!modMain) return missing(Step::ModMain, "no module loaded");
  const std::uint32_t id = moduleId();
  const QdStatus status = modMain(id, modules_.bootstrap(), &hostTable_);
  calls_.record({"modMain", {id, detail::addressOf(modules_.bootstrap()), detail::addressOf(&hostTable_)},
                 {}, status});
  StepResult result = checked(Step::ModMain, status);
  // A 0 answer is not enough: the later module steps look up ModuleInterface first, so its absence
  // is reported here, at the step that should have registered it.
  if (result.ok && !moduleInterface()) return missing(Step::ModMain, "the module registered no ModuleInterface");
  return result;
}

StepResult Host::runModResolve() {
  const QdModuleInterface* mi = moduleInterface();
  if (!mi) return missing(Step::ModResolve, "no ModuleInterface registered");
  const QdStatus status = mi->modResolve(modules_.resolver());
  calls_.record({"modResolve", {detail::addressOf(modules_.resolver())}, {}, status});
  return checked(Step::ModResolve, status);
}

StepResult Host::runModListExports() {
  const QdModuleInterface* mi = moduleInterface();
  if (!mi) return missing(Step::ModListExports, "no ModuleInterface registered");
  const QdStatus status = mi->modListExports(modules_.lister());
  calls_.record({"modListExports", {detail::addressOf(modules_.lister())}, {}, status});
  return checked(Step::ModListExports, status);
}

StepResult Host::runModCheckImports(std::uint32_t moduleHandle) {
  const QdModuleInterface* mi = moduleInterface();
  if (!mi) return missing(Step::ModCheckImports, "no ModuleInterface registered");
  const QdStatus status = mi->modCheckImports(moduleHandle);
  calls_.record({"modCheckImports", {moduleHandle}, {}, status});
  return checked(Step::ModCheckImports, status);
}

StepResult Host::runModConstruct() {
  const QdModuleInterface* mi = moduleInterface();
  if (!mi) return missing(Step::ModConstruct, "no ModuleInterface registered");
  const QdStatus status = mi->modConstruct();
  // Set on success only, and before the call is logged, so that ~Host tears the module down even
  // if the logging throws.
  if (status == 0) constructed_ = true;
  calls_.record({"modConstruct", {}, {}, status});
  return checked(Step::ModConstruct, status);
}

StepResult Host::runBtreeSize(std::uint32_t largeNodeSize, std::uint32_t smallNodeSize) {
  // Goes through the module's FsInterface, unlike the other steps, which use modMain or
  // ModuleInterface.
  const QdFsInterface* table = fs();
  if (!table) return missing(Step::BtreeSize, "no FsInterface registered");
  const QdStatus status = table->FSBTREESIZE(largeNodeSize, smallNodeSize);
  calls_.record({"FSBTREESIZE", {largeNodeSize, smallNodeSize}, {}, status});
  return checked(Step::BtreeSize, status);
}

// Does not look at constructed_, so it also serves a set-up that stopped half-way: qdhStart calls
// it with the force reason after a failed start.
StepResult Host::runModDestruct(std::uint32_t reason) {
  const QdModuleInterface* mi = moduleInterface();
  if (!mi) return missing(Step::ModDestruct, "no ModuleInterface registered");
  // Whatever it answers, the module has had its tear-down: the destructor
  // does not run it a second time.
  constructed_ = false;
  const QdStatus status = mi->modDestruct(reason);
  calls_.record({"modDestruct", {reason}, {}, status});
  return checked(Step::ModDestruct, status);
}

// Each step runs only if the one before it succeeded, so the result is that of the last step run
// and its step field names the failure. If modResolve answers 2, for example, modListExports and
// the steps after it are not called and the caller sees ModResolve with status 2. Nothing is
// undone here; the tear-down is left to the caller or to ~Host.
StepResult Host::start() {
  StepResult result = runModMain();
  if (result) result = runModResolve();
  if (result) result = runModListExports();
  if (result) result = runModCheckImports();
  if (result) result = runModConstruct();
  return result;
}

StepResult Host::start(std::uint32_t largeNodeSize, std::uint32_t smallNodeSize) {
  StepResult result = start();
  // Comes after modConstruct, so a failure here leaves constructed_ set and the module still due
  // its tear-down.
  if (result) result = runBtreeSize(largeNodeSize, smallNodeSize);
  return result;
}

StepResult Host::stop(std::uint32_t reason) {
  StepResult first{Step::DestroyWorkspaces, true, 0, ""};
  // activeIds() returns a copy, so destroyWorkspace can erase entries while the loop runs.
  for (std::uint32_t id : workspaces_.activeIds()) {
    const QdStatus status = destroyWorkspace(id);
    // Keeps the first failure only, and the loop goes on. If workspaces 4 and 6 answer 1 and 2 in
    // that order, both are destroyed and the result reports 4 with status 1.
    if (status != 0 && first.ok)
      first = {Step::DestroyWorkspaces, false, status,
               "wsDestruct of workspace " + std::to_string(id) + " answered " + std::to_string(status)};
  }
  // Runs after the workspaces are gone and even if one of them failed, so that the module still
  // gets its tear-down. A workspace failure takes precedence over this result.
  StepResult destruct = runModDestruct(reason);
  return first.ok ? destruct : first;
}

}  // namespace qdhost
