// Scopes that every interface entry taking a free-storage handle uses:
// what the handle names, the owner's report section, and the workspace's
// error-route flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs/fs_errors.h"
#include "fs/ws.h"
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

namespace handle_detail {

// Read in place of what is not there, so that telling a handle apart costs
// the common path loads, selects and the one test of the record's tag: a
// null handle reads as a global header (whose rare path tells it apart), an
// empty module slot as a record with tag 0.
inline const QdHandleHeader kNoHeader{0, 0, nullptr, QD_HANDLE_KIND_GLOBAL, {}};
inline const QdHandleHeader kNoRecord{};
inline void* const kNoHandle[1] = {const_cast<QdHandleHeader*>(&kNoHeader)};

// p, or the stand-in when p is null: computed without a branch and hidden
// from the optimiser, which would otherwise split the paths again on the
// stand-in's known contents and add a test to the common one.
[[gnu::always_inline]] inline uintptr_t orStandIn(const void* p, const void* standIn) {
  const auto bits = reinterpret_cast<uintptr_t>(p);
  uintptr_t chosen = bits | (reinterpret_cast<uintptr_t>(standIn) & (uintptr_t{0} - (bits == 0)));
  asm("" : "+r"(chosen));
  return chosen;
}

}  // namespace handle_detail

[[gnu::always_inline]] inline HandleTarget resolveHandle(QdHandle h) {
  const auto probe = reinterpret_cast<QdHandle>(handle_detail::orStandIn(h, handle_detail::kNoHandle));
  if (isGlobalHandle(probe)) [[unlikely]]
    return {nullptr, h != nullptr};
  void* slot = probe[g_moduleSlot];
  const auto* record =
      reinterpret_cast<const QdHandleHeader*>(handle_detail::orStandIn(slot, &handle_detail::kNoRecord));
  if (record->tag != kWorkspaceMemoryTag) [[unlikely]]
    return {nullptr, false};
  // The stand-in's tag is 0: a record that passed is the slot's, never null.
  if (slot == nullptr) __builtin_unreachable();
  return {static_cast<WorkspaceMemory*>(slot), false};
}

// Our record for h, or null (a global handle, or one that names nothing of
// ours).
inline WorkspaceMemory* recordOf(QdHandle h) { return resolveHandle(h).workspace; }

// The answer to a handle that names nothing of ours, for an entry that needs
// the workspace: code on the DirectErrors route. Never returns.
[[noreturn]] [[gnu::cold]] inline void refuseHandle(const char* code) { raiseDirectError(code); }

// The report section of h's workspace for a scope (pools/locks.h). A global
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
// for a scope and to 0 when it ends, also when a signal ends it (0, not an
// earlier value: the flag variants do not nest). A global handle has no such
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
