#include "qdhost/error_services.h"

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

ErrorServices& service() { return Host::current().errors(); }

void cSignalError(QdHandle workspace, const char* code) { service().signalError(workspace, code); }
void cSignalNoMemory(QdHandle workspace, uint32_t value) {
  service().signalNoMemory(workspace, value);
}
void cRaiseError(const char* code, uint32_t zero) { service().raiseError(code, zero); }
void cRaiseNoMemory(uint32_t value) { service().raiseNoMemory(value); }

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

void ErrorServices::clear() {
  std::lock_guard lock(mutex_);
  raised_.clear();
}

void ErrorServices::raise(Signal signal) {
  {
    std::lock_guard lock(mutex_);
    raised_.push_back(signal);
  }
  throw signal;
}

void ErrorServices::signalError(QdHandle workspace, const char* code) {
  recordCall({"signalError", {addressOf(workspace)}, {textOf(code)}, 0});
  raise(Signal(Route::Workspace, SignalKind::Error, textOf(code), 0, workspace));
}

void ErrorServices::signalNoMemory(QdHandle workspace, std::uint32_t value) {
  recordCall({"signalNoMemory", {addressOf(workspace), value}, {}, 0});
  raise(Signal(Route::Workspace, SignalKind::NoMemory, "", value, workspace));
}

void ErrorServices::raiseError(const char* code, std::uint32_t zero) {
  recordCall({"raiseError", {zero}, {textOf(code)}, 0});
  raise(Signal(Route::Direct, SignalKind::Error, textOf(code), zero, nullptr));
}

void ErrorServices::raiseNoMemory(std::uint32_t value) {
  recordCall({"raiseNoMemory", {value}, {}, 0});
  raise(Signal(Route::Direct, SignalKind::NoMemory, "", value, nullptr));
}

}  // namespace qdhost
