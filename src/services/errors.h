// The error routes of the free-storage and array operations. The services
// behind them never return; should one return anyway, the process stops
// rather than complete an operation that was refused.
//
// A service leaves either by throwing or, from a C host, by longjmp, which
// runs none of the scopes' destructors. So every route first leaves what the
// failing call entered (leaveBeforeSignal) and only then calls the service:
// whichever way the service unwinds, the module is left as if the call had
// returned, and the service itself may call the module again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qdmm/abi.h"

namespace qdmm {

// Leaves the report section of the workspace h names and clears its
// directErrors and softFailure flags (nothing for a global handle, a handle
// that names nothing of ours, or null). Every route calls it before the
// service; the scopes that entered these states find them left when a
// thrown signal unwinds them, which they tolerate. No lock is held when a
// signal is raised: the checking build verifies it here. Defined by fs/,
// which owns the workspace's record.
void leaveBeforeSignal(QdHandle h);

// WorkspaceErrors.signalError(h, code), whatever the workspace's flags say.
[[noreturn]] void signalWorkspaceError(QdHandle h, const char* code);
// WorkspaceErrors.signalError(h, code) for a block query. The queries enter
// no section and set no flag, and any thread may call them, also while the
// thread serving h's workspace is inside a call of its own: this route
// leaves nothing.
[[noreturn]] void signalQueryError(QdHandle h, const char* code);
// DirectErrors.raiseError(code, 0).
[[noreturn]] void raiseDirectError(const char* code);
// DirectErrors.raiseError when direct (a workspace call inside a direct
// variant, or any call on the global pool), else WorkspaceErrors.signalError.
[[noreturn]] void signalRoutedError(QdHandle h, bool direct, const char* code);
// The same choice for the no-memory signal with the given value.
[[noreturn]] void signalRoutedNoMemory(QdHandle h, bool direct, uint32_t value);
// "system error " + code into the event log (the soft modes).
[[gnu::cold]] void logSystemError(const char* code);
// An error of an operation that has a soft mode: when soft, logged as
// "system error <code>" and answered with null; otherwise signalled on the
// route signalRoutedError chooses, never returning.
[[gnu::cold]] std::nullptr_t softOrSignal(QdHandle h, bool direct, bool soft, const char* code);

}  // namespace qdmm
