/*
 * Brings a host up in the constructor and takes it down in finish(), which the destructor also
 * calls. The two share host_: fail() drops it, so a null pointer means either a failed start or a
 * finished teardown, and finish() then does nothing but answer false.
 */
#include "started_module.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qdos/qdos.h"
#include "seams/bench.h"

namespace bench {

StartedModule::StartedModule(const char* program) : program_(program) {
  qdosSetSleepScale(0);
  host_ = std::make_unique<qdhost::Host>();
  host_->calls().setRecording(false);
  // QDMM_BENCH_SETTINGS="Key=Value,Key=Value": values of the MemoryManagement
  // section for this run (e.g. GlobalSubPools=1), to compare settings on
  // one build.
  if (const char* settings = std::getenv("QDMM_BENCH_SETTINGS")) {
    std::string rest = settings;
    while (!rest.empty()) {
      const std::string pair = rest.substr(0, rest.find(','));
      // "A=1,B=2" gives the pair "A=1" and leaves "B=2"; the last pair is as long as rest, which
      // ends the loop. A pair without '=' is skipped.
      rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : "";
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) host_->config().set("MemoryManagement", pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  if (!host_->useModule(modMain, modverQuery)) {
    fail(host_->lastError());
    return;
  }
  if (const qdhost::StepResult r = host_->start(100, 40); !r) {
    fail("start failed: " + r.message);
    return;
  }
  workspace_ = host_->createWorkspace();
  if (workspace_ == qdhost::Host::kNoWorkspace) fail("wsConstruct answered no workspace");
}

StartedModule::~StartedModule() { finish(); }

bool StartedModule::finish() {
  if (host_ == nullptr) return false;
  bool ok = true;
  if (workspace_ != qdhost::Host::kNoWorkspace) host_->destroyWorkspace(workspace_);
  workspace_ = qdhost::Host::kNoWorkspace;
  // A failed stop has already dropped the host through fail(); the reset below is then harmless,
  // and the leak check still runs.
  if (const qdhost::StepResult r = host_->stop(0); !r) ok = fail("stop failed: " + r.message);
  host_.reset();
  // Counted only once the host is gone, so that nothing it still held counts as left behind.
  if (qdosLiveChunks() != 0 || qdosLiveHeapBlocks() != 0) {
    std::fprintf(stderr, "%s: memory left behind: %llu chunks, %llu heap blocks\n", program_.c_str(),
                 static_cast<unsigned long long>(qdosLiveChunks()),
                 static_cast<unsigned long long>(qdosLiveHeapBlocks()));
    ok = false;
  }
  return ok;
}

bool StartedModule::fail(const std::string& why) {
  // Printed before the reset, since why may refer to a string the host owns.
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
  host_.reset();
  return false;
}

}  // namespace bench
