// Both error services: WorkspaceErrors (signalError, signalNoMemory, with the
// workspace handle) and DirectErrors (raiseError, raiseNoMemory, without).
//
// None of the four returns: each records its call, keeps a copy of the
// Signal, and throws it. Nothing is locked while the exception leaves.
// With a handler set (setHandler, for C hosts) the signal goes to the
// handler instead, which leaves by longjmp: it is called from the table's
// entry itself, whose frame holds nothing that needs a destructor.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qdhost/qdhost.h"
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

  // A handler that every later signal goes to instead of the throw; null:
  // throw again. It must not return.
  void setHandler(QdhSignalHandler handler, void* user);

  // Where a signal goes when a handler is set: the table entry calls
  // handler(signal, user). The signal lives in storage of the signalling
  // thread until its next signal.
  struct Delivery {
    QdhSignalHandler handler;
    const QdhSignal* signal;
    void* user;
  };

  // The operations behind the tables: each records the call and the Signal
  // and throws it, or, with a handler set, answers where it goes.
  Delivery signalError(QdHandle workspace, const char* code);
  Delivery signalNoMemory(QdHandle workspace, std::uint32_t value);
  Delivery raiseError(const char* code, std::uint32_t zero);
  Delivery raiseNoMemory(std::uint32_t value);

 private:
  Delivery raise(Signal signal);

  QdWorkspaceErrors workspaceTable_{};
  QdDirectErrors directTable_{};
  mutable std::mutex mutex_;
  std::vector<Signal> raised_;
  QdhSignalHandler handler_ = nullptr;
  void* handlerUser_ = nullptr;
};

}  // namespace qdhost
