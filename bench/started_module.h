// The module linked into a benchmark program and started by the host the way
// the server starts it (default settings, B-tree node sizes 100 and 40, call
// recording off), with one workspace. finish() tears it all down and checks
// that the OS stand-in holds no chunk and no descriptor any more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qdhost/host.h"

namespace bench {

class StartedModule {
 public:
  // Starts the module; on failure prints the reason, prefixed with program,
  // and ok() answers false.
  explicit StartedModule(const char* program);
  ~StartedModule();
  StartedModule(const StartedModule&) = delete;
  StartedModule& operator=(const StartedModule&) = delete;

  bool ok() const { return host_ != nullptr; }
  qdhost::Host& host() { return *host_; }
  QdHandle workspace() const { return host_->workspaceHandle(workspace_); }

  // Destroys the workspace, stops the module and checks that no memory was
  // left behind; false (with a message) when any step fails.
  bool finish();

 private:
  bool fail(const std::string& why);

  std::string program_;
  std::unique_ptr<qdhost::Host> host_;
  uint32_t workspace_ = qdhost::Host::kNoWorkspace;
};

}  // namespace bench
