// The exception the host's error services throw.
//
// signalError, signalNoMemory, raiseError and raiseNoMemory never return to
// the module: the host ends the call by throwing a Signal, which unwinds
// through the module (built with exceptions, catching nothing it does not
// own) back to whoever called into it, usually a test.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "qdmm/abi.h"

namespace qdhost {

// Which service raised it: WorkspaceErrors (with the workspace handle) or
// DirectErrors (without one).
enum class Route { Workspace, Direct };
// signalError / raiseError, or signalNoMemory / raiseNoMemory.
enum class SignalKind { Error, NoMemory };

class Signal : public std::exception {
 public:
  Signal(Route route, SignalKind kind, std::string code, std::uint32_t value, QdHandle handle);

  Route route() const { return route_; }
  SignalKind kind() const { return kind_; }
  // The error code text ("FSGET01"); empty for a no-memory signal.
  const std::string& code() const { return code_; }
  // signalNoMemory / raiseNoMemory: the byte count (256, 65536, 4096, ...);
  // raiseError: its second argument (0 from the module); signalError: 0.
  std::uint32_t value() const { return value_; }
  // The workspace handle for the Workspace route, null for Direct.
  QdHandle handle() const { return handle_; }

  // "workspace error FSGET01", "direct no-memory 256", ...
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Route route_;
  SignalKind kind_;
  std::string code_;
  std::uint32_t value_;
  QdHandle handle_;
  std::string what_;
};

}  // namespace qdhost
