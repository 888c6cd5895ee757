#include "fs/fs_errors.h"

#include <cstdio>
#include <cstdlib>

#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

void signalWorkspaceError(QdHandle h, const char* code) {
  workspaceErrors()->signalError(h, code);
  std::abort();
}

void raiseDirectError(const char* code) {
  directErrors()->raiseError(code, 0);
  std::abort();
}

void signalRoutedError(QdHandle h, const WorkspaceMemory* ws, const char* code) {
  // A global handle has no workspace to signal against: its errors, like all
  // of the global pool's, go to DirectErrors.
  if (ws == nullptr || ws->directErrors != 0) raiseDirectError(code);
  signalWorkspaceError(h, code);
}

void signalRoutedNoMemory(QdHandle h, const WorkspaceMemory* ws, uint32_t value) {
  if (ws == nullptr || ws->directErrors != 0) {
    directErrors()->raiseNoMemory(value);
  } else {
    workspaceErrors()->signalNoMemory(h, value);
  }
  std::abort();
}

void logSystemError(const char* code) { logEventf("system error %s", code); }

std::nullptr_t softOrSignal(QdHandle h, const WorkspaceMemory* ws, bool soft, const char* code) {
  if (!soft) signalRoutedError(h, ws, code);
  logSystemError(code);
  return nullptr;
}

}  // namespace qdmm
