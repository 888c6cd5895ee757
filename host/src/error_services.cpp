/*
 * Receives error signals through two C tables, one for workspace signals and one for direct ones,
 * and keeps control from going back to the code that raised them. Each C entry calls its service
 * method, which logs the call and passes a Signal to raise(). With no handler set, raise() throws
 * the Signal as a C++ exception; otherwise it returns a Delivery, and deliver() runs the handler.
 */
#include "qdhost/error_services.h"

#include <cstdio>
#include <cstdlib>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

ErrorServices& service() { return Host::current().errors(); }

// Each entry hands the signal on and never returns. It holds nothing that
// needs a destructor, so a handler may longjmp out of it.
[[noreturn]] void deliver(const ErrorServices::Delivery& d) {
  // The service's mutex is already released here, so the handler may call back into the service.
  d.handler(d.signal, d.user);
  std::fprintf(stderr, "qdhost: a signal handler returned\n");
  // Returning from a [[noreturn]] function is undefined, so a handler that comes back ends the
  // process.
  std::abort();
}

void cSignalError(QdHandle workspace, const char* code) { deliver(service().signalError(workspace, code)); }
void cSignalNoMemory(QdHandle workspace, uint32_t value) { deliver(service().signalNoMemory(workspace, value)); }
void cRaiseError(const char* code, uint32_t zero) { deliver(service().raiseError(code, zero)); }
void cRaiseNoMemory(uint32_t value) { deliver(service().raiseNoMemory(value)); }

// The signal a handler receives, per thread.
thread_local QdhSignal t_signal;
// Being outside the stack, the text stays readable after a longjmp, until the next signal on the
// same thread overwrites it.
thread_local char t_code[64];

}  // namespace

using detail::addressOf;
using detail::recordCall;
using detail::textOf;

ErrorServices::ErrorServices() {
  workspaceTable_.signalNoMemory = cSignalNoMemory;
  workspaceTable_.signalError = cSignalError;
  detail::fillPlaceholders(workspaceTable_, detail::TableId::WorkspaceErrors);
  directTable_.raiseError = cRaiseError;
  directTable_.raiseNoMemory = cRaiseNoMemory;
  detail::fillPlaceholders(directTable_, detail::TableId::DirectErrors);
}

std::vector<Signal> ErrorServices::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

// Forgets the stored signals but keeps the handler.
void ErrorServices::clear() {
  std::lock_guard lock(mutex_);
  raised_.clear();
}

void ErrorServices::setHandler(QdhSignalHandler handler, void* user) {
  std::lock_guard lock(mutex_);
  handler_ = handler;
  handlerUser_ = user;
}

ErrorServices::Delivery ErrorServices::raise(Signal signal) {
  Delivery d{};
  {
    // The block ends before the throw and before the handler runs; a longjmp with the mutex held
    // would leave it locked. Handler and user pointer are copied together so that they match.
    std::lock_guard lock(mutex_);
    raised_.push_back(signal);
    d.handler = handler_;
    d.user = handlerUser_;
  }
  if (d.handler == nullptr) throw signal;
  // The handler sees at most 63 characters of the code, while the stored Signal keeps it whole.
  std::snprintf(t_code, sizeof t_code, "%s", signal.code().c_str());
  t_signal = QdhSignal{signal.route() == Route::Direct ? 1 : 0, signal.kind() == SignalKind::NoMemory ? 1 : 0, t_code,
                       signal.value(), signal.handle()};
  d.signal = &t_signal;
  return d;
}

ErrorServices::Delivery ErrorServices::signalError(QdHandle workspace, const char* code) {
  recordCall({"signalError", {addressOf(workspace)}, {textOf(code)}, 0});
  return raise(Signal(Route::Workspace, SignalKind::Error, textOf(code), 0, workspace));
}

ErrorServices::Delivery ErrorServices::signalNoMemory(QdHandle workspace, std::uint32_t value) {
  recordCall({"signalNoMemory", {addressOf(workspace), value}, {}, 0});
  return raise(Signal(Route::Workspace, SignalKind::NoMemory, "", value, workspace));
}

ErrorServices::Delivery ErrorServices::raiseError(const char* code, std::uint32_t zero) {
  recordCall({"raiseError", {zero}, {textOf(code)}, 0});
  return raise(Signal(Route::Direct, SignalKind::Error, textOf(code), zero, nullptr));
}

ErrorServices::Delivery ErrorServices::raiseNoMemory(std::uint32_t value) {
  recordCall({"raiseNoMemory", {value}, {}, 0});
  return raise(Signal(Route::Direct, SignalKind::NoMemory, "", value, nullptr));
}

}  // namespace qdhost
