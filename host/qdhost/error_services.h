// Both error services: WorkspaceErrors (signalError, signalNoMemory, with the
// workspace handle) and DirectErrors (raiseError, raiseNoMemory, without).
//
// None of the four returns: each records its call, keeps a copy of the
// Signal, and throws it. Nothing is locked while the exception leaves.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qdhost/signal.h"
#include "qdmm/services.h"

namespace qdhost {

class ErrorServices {
 public:
  ErrorServices();
  ErrorServices(const ErrorServices&) = delete;
  ErrorServices& operator=(const ErrorServices&) = delete;

  const QdWorkspaceErrors* workspaceTable() const { return &workspaceTable_; }
  const QdDirectErrors* directTable() const { return &directTable_; }

  // Every signal thrown so far, in order.
  std::vector<Signal> raised() const;
  void clear();

  // The operations behind the tables; each throws a Signal.
  [[noreturn]] void signalError(QdHandle workspace, const char* code);
  [[noreturn]] void signalNoMemory(QdHandle workspace, std::uint32_t value);
  [[noreturn]] void raiseError(const char* code, std::uint32_t zero);
  [[noreturn]] void raiseNoMemory(std::uint32_t value);

 private:
  [[noreturn]] void raise(Signal signal);

  QdWorkspaceErrors workspaceTable_{};
  QdDirectErrors directTable_{};
  mutable std::mutex mutex_;
  std::vector<Signal> raised_;
};

}  // namespace qdhost
