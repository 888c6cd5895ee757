// The steps in which the host drives the module, and their outcome.
//
// Server order: modMain, modResolve, modListExports, modCheckImports,
// modConstruct, FSBTREESIZE (slot 17 of the module's FsInterface), then
// workspaces come and go, then modDestruct. Host::start and Host::stop run
// the sequence and stop at the first failing step; each step also runs alone.
// Every step is entered in the call log (op "modMain", "modResolve", ...,
// "FSBTREESIZE", "wsConstruct", "wsDestruct") once the module has answered,
// so the services' calls made during a step come before it.
#pragma once

#include <cstdint>
#include <string>

#include "qdmm/abi.h"

namespace qdhost {

enum class Step {
  None,
  ModMain,
  ModResolve,
  ModListExports,
  ModCheckImports,
  ModConstruct,
  BtreeSize,
  DestroyWorkspaces,
  ModDestruct,
};

// "modMain", "modResolve", ..., "FSBTREESIZE", "destroy workspaces".
const char* stepName(Step step);

struct StepResult {
  Step step = Step::None;  // the failing step, or the last one run
  bool ok = true;
  QdStatus status = 0;     // the module's answer at that step
  std::string message;     // empty when ok: "modResolve answered 1", ...

  explicit operator bool() const { return ok; }
};

}  // namespace qdhost
