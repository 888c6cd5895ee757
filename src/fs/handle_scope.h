// Scopes that every interface entry taking a free-storage handle uses:
// what the handle names, the owner's report section, and the workspace's
// error-route flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs/fs_errors.h"
#include "fs/workspace_memory.h"
#include "pools/locks.h"

namespace qdmm {

// What a free-storage handle names. A workspace handle names our record when
// its module slot holds a record tagged 288; a global handle names the global
// pool. Anything else, a null handle, an empty module slot (wsDestruct has
// taken the record, or wsConstruct never made one) or a slot holding a record
// of another kind, names nothing of ours and is refused: there is no
// workspace to signal against or to set a flag in.
struct HandleTarget {
  WorkspaceMemory* workspace;  // our record; null for a global or refused handle
  bool global;
  bool refused() const { return workspace == nullptr && !global; }
};

// Tells the handle apart with two well-predicted tests on the common path:
// the handle is not null and not global, and its module slot holds a record
// tagged 288.
[[gnu::always_inline]] inline HandleTarget resolveHandle(QdHandle h) {
  if (h == nullptr) [[unlikely]]
    return {nullptr, false};
  if (isGlobalHandle(h)) [[unlikely]]
    return {nullptr, true};
  auto* record = static_cast<WorkspaceMemory*>(h[g_moduleSlot]);
  if (record == nullptr || record->header.tag != kWorkspaceMemoryTag) [[unlikely]]
    return {nullptr, false};
  return {record, false};
}

// Our record for h, or null (a global handle, or one that names nothing of
// ours).
inline WorkspaceMemory* recordOf(QdHandle h) { return resolveHandle(h).workspace; }

// The answer to a handle that names nothing of ours, for an entry that needs
// the workspace: code on the DirectErrors route. Never returns.
[[noreturn]] [[gnu::cold]] inline void refuseHandle(const char* code) { raiseDirectError(code); }

// The report section of h's workspace for a scope (pools/locks.h). A
// signal leaves the section before the error service runs
// (leaveBeforeSignal); the destructor's leave is then a repeat, harmless
// since only this thread writes the word. A global
// handle has no workspace: the global pool locks for itself, and the entry
// only waits for a running full report. needed = false makes it a no-op.
// Given a refusal code, a handle that names nothing of ours is refused with
// it (refuseHandle) before anything else; without one the entry asks
// refused() and answers for itself.
class HandleSection {
 public:
  explicit HandleSection(QdHandle h, bool needed = true) : HandleSection(h, nullptr, needed) {}
  [[gnu::always_inline]] HandleSection(QdHandle h, const char* refusal, bool needed = true) {
    if (!needed) return;
    const HandleTarget target = resolveHandle(h);
    if (target.workspace == nullptr) [[unlikely]] {
      if (target.global) {
        waitForReport();
        return;
      }
      if (refusal != nullptr) refuseHandle(refusal);
      refused_ = true;
      return;
    }
    ws_ = target.workspace;
    Section(ws_->walkBusy).enter();
  }
  ~HandleSection() {
    if (ws_ != nullptr) Section(ws_->walkBusy).leave();
  }
  HandleSection(const HandleSection&) = delete;
  HandleSection& operator=(const HandleSection&) = delete;

  // The workspace whose section is held: null for a global handle, a refused
  // one, and when the section was not needed. Entries use it rather than look
  // at the handle again.
  WorkspaceMemory* workspace() const { return ws_; }
  // The handle names nothing of ours (only without a refusal code).
  bool refused() const { return refused_; }

 private:
  WorkspaceMemory* ws_ = nullptr;
  bool refused_ = false;
};

// Sets one of the workspace's 16-bit flags (directErrors, softFailure) to 1
// for a scope and to 0 when it ends (0, not an earlier value: the flag
// variants do not nest). A signal clears it before the error service runs
// (leaveBeforeSignal), so a service that longjmps out leaves it clear too. A global handle has no such
// flags: it always reports directly; nor has a handle that names nothing of
// ours, which the wrapped operation refuses on the direct route.
class WorkspaceFlagScope {
 public:
  WorkspaceFlagScope(WorkspaceMemory* ws, int16_t WorkspaceMemory::*flag)
      : flag_(ws != nullptr ? &(ws->*flag) : nullptr) {
    if (flag_ != nullptr) *flag_ = 1;
  }
  WorkspaceFlagScope(QdHandle h, int16_t WorkspaceMemory::*flag) : WorkspaceFlagScope(recordOf(h), flag) {}
  ~WorkspaceFlagScope() {
    if (flag_ != nullptr) *flag_ = 0;
  }
  WorkspaceFlagScope(const WorkspaceFlagScope&) = delete;
  WorkspaceFlagScope& operator=(const WorkspaceFlagScope&) = delete;

 private:
  int16_t* flag_;
};

}  // namespace qdmm
