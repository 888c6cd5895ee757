// Scopes that every interface entry taking a free-storage handle uses:
// the owner's report section, and the workspace's error-route flags.
#pragma once

#include <atomic>

#include "fs/ws.h"
#include "pools/locks.h"

namespace qdmm {

// The report section of h's workspace for a scope (pools/locks.h). A global
// handle has no workspace: the global pool locks for itself, and the entry
// only waits for a running full report. needed = false makes it a no-op.
class HandleSection {
 public:
  explicit HandleSection(QdHandle h, bool needed = true) {
    if (!needed) return;
    if (isGlobalHandle(h)) [[unlikely]] {
      waitForReport();
      return;
    }
    ws_ = workspaceOf(h);
    Section(ws_->walkBusy).enter();
  }
  ~HandleSection() {
    if (ws_ != nullptr) Section(ws_->walkBusy).leave();
  }
  HandleSection(const HandleSection&) = delete;
  HandleSection& operator=(const HandleSection&) = delete;

  // The workspace whose section is held: null for a global handle (and when
  // the section was not needed). Entries use it rather than look at the
  // handle again.
  WorkspaceMemory* workspace() const { return ws_; }

 private:
  WorkspaceMemory* ws_ = nullptr;
};

// Sets one of the workspace's 16-bit flags (directErrors, softFailure) to 1
// for a scope and to 0 when it ends, also when a signal ends it (0, not an
// earlier value: the flag variants do not nest). A global handle has no such
// flags: it always reports directly.
class WorkspaceFlagScope {
 public:
  WorkspaceFlagScope(QdHandle h, int16_t WorkspaceMemory::*flag)
      : flag_(isGlobalHandle(h) ? nullptr : &(workspaceOf(h)->*flag)) {
    if (flag_ != nullptr) *flag_ = 1;
  }
  ~WorkspaceFlagScope() {
    if (flag_ != nullptr) *flag_ = 0;
  }
  WorkspaceFlagScope(const WorkspaceFlagScope&) = delete;
  WorkspaceFlagScope& operator=(const WorkspaceFlagScope&) = delete;

 private:
  int16_t* flag_;
};

}  // namespace qdmm
