/*
 * Routes an error code to one of two services, chosen by the direct flag, or just logs it in soft
 * mode. The abort after each service call also keeps the noreturn promise, since returning from
 * such a function is undefined.
 */
#include "services/errors.h"

#include <cstdio>
#include <cstdlib>

#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

namespace {

[[noreturn]] void raiseDirectErrorFor(QdHandle h, const char* code) {
  leaveBeforeSignal(h);
  directErrors()->raiseError(code, 0);
  std::abort();
}

}  // namespace

void signalWorkspaceError(QdHandle h, const char* code) {
  leaveBeforeSignal(h);
  workspaceErrors()->signalError(h, code);
  std::abort();
}

void signalQueryError(QdHandle h, const char* code) {
  workspaceErrors()->signalError(h, code);
  std::abort();
}

void raiseDirectError(const char* code) { raiseDirectErrorFor(nullptr, code); }

// Needs no else: raiseDirectErrorFor does not return.
void signalRoutedError(QdHandle h, bool direct, const char* code) {
  if (direct) raiseDirectErrorFor(h, code);
  signalWorkspaceError(h, code);
}

void signalRoutedNoMemory(QdHandle h, bool direct, uint32_t value) {
  leaveBeforeSignal(h);
  if (direct) {
    directErrors()->raiseNoMemory(value);
  } else {
    workspaceErrors()->signalNoMemory(h, value);
  }
  std::abort();
}

void logSystemError(const char* code) { logEventf("system error %s", code); }

std::nullptr_t softOrSignal(QdHandle h, bool direct, bool soft, const char* code) {
  // Does not return when soft is false, so the log line and the null are reached only in soft
  // mode.
  if (!soft) signalRoutedError(h, direct, code);
  logSystemError(code);
  return nullptr;
}

}  // namespace qdmm
